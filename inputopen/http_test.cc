/*
 * Tests HTTP input end to end against a small server running in the test process. Each test gets a
 * fresh Http fixture, whose HttpServer listens on a loopback port and answers from a table of raw
 * responses on its own thread. Tests fetch through openAll and check the decoded output, the exact
 * error text or the requests the server recorded. The routes cover plain bodies, redirects, error
 * statuses, compressed data and a body that is cut short.
 */
#include "inputopen/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "inputopen/inputopen.h"
#include "inputopen/testutil.h"
#include "testing/testing.h"

namespace tolvasp::inputopen {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::kvLines;
using testutil::openAll;
using testutil::shell;

// Each entry in headers must bring its own "\r\n", as it is placed right before the blank line
// that ends the header block.
std::string response(const std::string& status, const std::string& body,
                     const std::string& headers = "") {
  return "HTTP/1.1 " + status +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

// A small HTTP server on 127.0.0.1 serving fixed raw responses by path, one
// connection at a time, until it is destroyed.
class HttpServer {
 public:
  explicit HttpServer(std::map<std::string, std::string> routes)
      : routes_(std::move(routes)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port is left at 0 so that the system picks a free one; getsockname then reads it back
    // for url().
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("http test server: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    // Started last, once the socket listens and port_ is set. A client may connect before the loop
    // runs, as the connection waits in the listen queue.
    thread_ = std::thread([this] { loop(); });
  }
  ~HttpServer() {
    // The order matters: the loop must see stop_ and be joined before fd_ is closed, or it could
    // poll a closed descriptor.
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() {
    // The server thread may be appending, so callers get a copy made under the lock.
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop recheck stop_ when no client connects, which keeps the
      // destructor from hanging.
      if (poll(&p, 1, 20) <= 0) {
        continue;
      }
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        serve(c);
        close(c);
      }
    }
  }

  void serve(int c) {
    std::string req;
    char buf[4096];
    // A request may arrive in several pieces; the blank line marks its end, since a GET carries no
    // body.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        return;
      }
      req.append(buf, static_cast<size_t>(n));
    }
    // In "GET /kv HTTP/1.1" the spaces are at 3 and 7, so the path is the 3 characters from
    // position 4, "/kv".
    size_t sp1 = req.find(' ');
    size_t sp2 = req.find(' ', sp1 + 1);
    std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      // Recorded before the answer is sent, so a client that has its response will find the
      // request in requests().
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }
    auto it = routes_.find(path);
    std::string resp = it != routes_.end()
                           ? it->second
                           : response("404 Not Found", "no such page\n");
    size_t sent = 0;
    while (sent < resp.size()) {
      // send may take only part of a large body, hence the loop. MSG_NOSIGNAL turns a client that
      // hung up into an error return instead of a SIGPIPE that would kill the test.
      ssize_t n = send(c, resp.data() + sent, resp.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      sent += static_cast<size_t>(n);
    }
    // Ends the stream towards the client; for "/short" this is what cuts the body at 10 of the
    // promised 100 bytes.
    shutdown(c, SHUT_WR);
  }

  std::map<std::string, std::string> routes_;
  int fd_ = -1;
  int port_ = 0;
  // Set by the destroying thread while the server thread reads it, so it has to be atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

class Http : public ::testing::Test {
 protected:
  static std::string bigText() { return kvLines(80000); }

  // "/older" leads to "/old" and then "/kv", while "/loop" points at itself. "/short" is written
  // out by hand because response() would state the true length.
  Http()
      : server_({
            {"/kv", response("200 OK", "a\tb\n")},
            {"/old", response("302 Found", "moved\n", "Location: /kv\r\n")},
            {"/older",
             response("301 Moved Permanently", "", "Location: /old\r\n")},
            {"/loop", response("302 Found", "", "Location: /loop\r\n")},
            {"/file",
             response("302 Found", "", "Location: file:///etc/passwd\r\n")},
            {"/boom", response("500 Internal Server Error", "oops\n")},
            {"/empty", response("200 OK", "")},
            {"/bare", response("403", "")},  // no reason phrase
            {"/big.xz", response("200 OK", shell("xz -0 -c", bigText()))},
            {"/short",
             "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n"
             "Connection: close\r\n\r\nonly ten b"},
        }) {}

  HttpServer server_;
};

TEST_F(Http, StatusOkBodyIsTheInput) {
  std::string out;
  ASSERT_OK(openAll(server_.url("/kv"), &out));
  EXPECT_EQ(out, "a\tb\n");
  // No credentials of any kind go out.
  for (const std::string& req : server_.requests()) {
    EXPECT_THAT(req, Not(HasSubstr("Authorization")));
  }
}

TEST_F(Http, RedirectsAreFollowed) {
  std::string out;
  ASSERT_OK(openAll(server_.url("/older"), &out));
  EXPECT_EQ(out, "a\tb\n");  // not the body of a redirect
  // One request each for "/older", "/old" and "/kv".
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(Http, OtherStatusIsAnError) {
  std::string out;
  // "/missing" is not in the table, so the server gives its default 404.
  Status s = openAll(server_.url("/missing"), &out);
  EXPECT_EQ(s.message(), "http error downloading " + server_.url("/missing") +
                             ". status: 404 Not Found");
  EXPECT_TRUE(s.isNotFound());
  s = openAll(server_.url("/boom"), &out);
  EXPECT_EQ(s.message(), "http error downloading " + server_.url("/boom") +
                             ". status: 500 Internal Server Error");
  // The server sends just "403"; the client adds "Forbidden" from its own table.
  s = openAll(server_.url("/bare"), &out);
  EXPECT_EQ(s.message(), "http error downloading " + server_.url("/bare") +
                             ". status: 403 Forbidden");
}

TEST_F(Http, CompressedBodyIsStreamedAndDecoded) {
  std::string out;
  ASSERT_OK(openAll(server_.url("/big.xz"), &out));
  // Compared inside EXPECT_TRUE so that a mismatch prints a size and not the whole text.
  EXPECT_TRUE(out == bigText()) << "got " << out.size() << " bytes";
}

TEST_F(Http, EmptyBodyIsNoContent) {
  std::string out;
  EXPECT_TRUE(openAll(server_.url("/empty"), &out).isNoContent());
}

TEST_F(Http, CutBodyIsAnError) {
  std::string out;
  // The bytes that did arrive may have been handed out already; what counts
  // is that the read ends in an error, never as a complete input.
  Status s = openAll(server_.url("/short"), &out);
  EXPECT_FALSE(s.ok());
  // The break may show up while opening or in a later read; both build the message the same way.
  EXPECT_THAT(s.message(), StartsWith("get \"" + server_.url("/short") + "\""));
}

TEST_F(Http, TransportFailuresAreErrors) {
  std::string out;
  // The redirect never reaches a final page, so the client gives up at its limit of ten and
  // reports a failed transfer, not a status.
  Status s = openAll(server_.url("/loop"), &out);
  EXPECT_THAT(s.message(), StartsWith("get \"" + server_.url("/loop") + "\""));
  // A redirect may not lead out of HTTP.
  s = openAll(server_.url("/file"), &out);
  EXPECT_FALSE(s.ok());
  // "root:" would show that the local password file had been read through the redirect.
  EXPECT_THAT(out, Not(HasSubstr("root:")));

  // A port nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 reserves a free port and getsockname tells which. Closing the socket without
  // ever listening leaves an address that should refuse the connection.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);
  std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/kv";
  s = openAll(url, &out);
  EXPECT_THAT(s.message(), StartsWith("get \"" + url + "\": "));
}

}  // namespace
}  // namespace tolvasp::inputopen
