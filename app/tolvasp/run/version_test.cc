// The version report against release pages served by a real HTTP server on
// the loopback interface, through the libcurl client.
#include "app/tolvasp/run/version.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What reportVersion writes before it asks anything, so a failed check leaves exactly this text.
// The number must equal kVersion; when that changes, the v2.15.0 tags in the cases below have to
// change with it.
constexpr char kHead[] = "tolvasp v2.15.0\n\nChecking new version...\n";
constexpr char kLatestPath[] = "/quarmodex4/tolvasp/releases/latest";
// Spelled out rather than taken from the code under test, so a change to basePath makes these
// tests fail.
constexpr char kTagPath[] = "/quarmodex4/tolvasp/releases/tag/";

// What the server sends for one request.
struct Reply {
  std::string bytes;
  std::chrono::milliseconds delay{0};  // before sending
  bool hold = false;  // after sending, keep the connection until the peer
                      // closes it
};

// Each line in headers must bring its own "\r\n", since the fixed headers follow directly.
// Content-Length is counted from body, and "Connection: close" matches a server that answers one
// request per connection.
Reply response(int status, const std::string& headers,
               const std::string& body) {
  return {"HTTP/1.1 " + std::to_string(status) + " Status\r\n" + headers +
          "Content-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body};
}

// location is sent as given, so it may be a whole URL or just a path, which libcurl resolves
// against the URL it asked.
Reply redirect(const std::string& location) {
  // A body as real services send one; the client must skip it.
  return response(302, "Location: " + location + "\r\n",
                  "<a href=\"" + location + "\">moved</a>\n");
}

// The default body is not empty, so the client's write callback runs and cuts the transfer short;
// with "" the exchange ends normally instead.
Reply page(int status, const std::string& body = "<html>release</html>\n") {
  return response(status, "Content-Type: text/html\r\n", body);
}

// Reads errno, so the call being checked must be the last one made before this.
void check(bool ok, const char* what) {
  if (!ok) {
    throw std::system_error(errno, std::generic_category(), what);
  }
}

// A loopback HTTP server: one thread answers the connections one by one
// with the reply its handler gives for the request's path, then closes them.
class LocalServer {
 public:
  using Handler = std::function<Reply(const std::string& path)>;

  // Listens on 127.0.0.1 at a free port; answers nothing before start().
  LocalServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listen_fd_ >= 0, "socket");
    // The port stays 0, which lets the kernel pick a free one; getsockname below tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
        "bind");
    // Listening starts here, before the thread exists, so a client connecting ahead of start()
    // waits in the queue instead of being refused.
    check(listen(listen_fd_, 16) == 0, "listen");
    socklen_t len = sizeof addr;
    check(
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
        "getsockname");
    port_ = ntohs(addr.sin_port);
    // The destructor writes one byte into this pipe and nobody reads it, so the read end stays
    // readable and ends each later wait as well.
    check(pipe2(stop_, O_CLOEXEC) == 0, "pipe2");
  }

  // The handler is stored before the thread starts, so the thread finds it in place. Call this at
  // most once: assigning over a running std::thread ends the program. The handler runs on the
  // server's thread.
  void start(Handler handler) {
    handler_ = std::move(handler);
    thread_ = std::thread([this] { serve(); });
  }

  ~LocalServer() {
    // Without start() there is no thread to stop, only descriptors to close.
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    // Closed only after the join, because the thread polls and accepts on these descriptors until
    // it ends.
    close(listen_fd_);
    close(stop_[0]);
    close(stop_[1]);
  }

  int port() const { return port_; }
  std::string origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }
  // The request lines received so far.
  std::vector<std::string> requests() const {
    // The server thread may be adding a line at this moment, so the list is copied under the lock.
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // Waits until fd is readable; false when the server is stopping or the
  // wait ran out.
  bool waitReadable(int fd, int timeout_ms = -1) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // A stop request wins even when fd is ready too. A hang-up or error on fd also counts as
    // readable; the accept or recv that follows then reports it. A failing poll gives false, like
    // a time-out.
    return poll(fds, 2, timeout_ms) > 0 && fds[1].revents == 0 &&
           fds[0].revents != 0;
  }

  void serve() {
    while (waitReadable(listen_fd_)) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A connection that failed to be accepted is skipped, and the server goes on with the next.
      if (fd >= 0) {
        answer(fd);
        close(fd);
      }
    }
  }

  void answer(int fd) {
    std::string head;
    char buf[4096];
    // Reads up to the blank line that ends the request head. The size cap and the ten seconds
    // allowed for each wait keep a broken client from holding the server forever.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 &&
           waitReadable(fd, 10000)) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      // The peer closed or failed before its head was complete: nothing is recorded and nothing is
      // sent.
      if (n <= 0) {
        return;
      }
      head.append(buf, static_cast<size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      // Recorded before the reply goes out, so a client that has its response finds its request in
      // requests(). The block ends the lock before the handler runs.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(line);
    }
    // Takes the text between the first two spaces: in "GET /a HTTP/1.1" start is 4 and the next
    // space is at 6, which gives "/a". In an empty line find returns npos, start wraps to 0 and
    // the path is empty.
    const size_t start = line.find(' ') + 1;
    const Reply reply =
        handler_(line.substr(start, line.find(' ', start) - start));
    pollfd stop = {stop_[0], POLLIN, 0};
    // Waits on the stop pipe instead of sleeping, so the destructor need not sit out the delay.
    // Zero means the full delay has passed; any other result closes the connection unanswered.
    if (reply.delay > 0ms &&
        poll(&stop, 1, static_cast<int>(reply.delay.count())) != 0) {
      return;
    }
    // send may take only part of the bytes, hence the loop. The client drops bodies and may close
    // early; MSG_NOSIGNAL turns the SIGPIPE that would end the test program into an error return.
    for (size_t sent = 0; sent < reply.bytes.size();) {
      const ssize_t n = send(fd, reply.bytes.data() + sent,
                             reply.bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      sent += static_cast<size_t>(n);
    }
    // Whatever the peer still sends is thrown away; recv gives 0 once it closes, and a stopping
    // server ends the wait too.
    while (reply.hold && waitReadable(fd) && recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Read end first, write end second, as pipe2 fills them.
  int stop_[2] = {-1, -1};
  // Guards requests_; mutable so that the const requests() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A loopback port with nothing listening on it.
int closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The socket is bound to get a free port number but is not made to listen, so a connection to
  // that port is refused.
  check(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
        "bind");
  close(fd);
  return ntohs(addr.sin_port);
}

// The search goes on behind the inserted text, so a replacement containing from is not expanded
// again. from must not be empty, or the loop would not end.
void replaceAll(std::string* text, const std::string& from,
                const std::string& to) {
  for (size_t at = 0; (at = text->find(from, at)) != std::string::npos;
       at += to.size()) {
    text->replace(at, from.size(), to);
  }
}

// Runs the report against service through libcurl; *out gets what it wrote.
Status report(const std::string& service, std::string* out,
              std::chrono::milliseconds limit = 10s) {
  // The writer below cannot fail, so an error from here comes from the check itself. It appends to
  // *out without clearing it first.
  CurlHttpClient client(limit);
  return reportVersion(
      client,
      [out](std::string_view text) {
        out->append(text);
        return Status();
      },
      service);
}

TEST(ReportVersion, AnswersOfTheReleaseService) {
  // {self} is the service's origin, {port} its port, {other} the origin of
  // a second server on another port that answers 200 to everything.
  struct Case {
    const char* name;
    std::string location;  // where the latest path redirects; "" for none
    int status;            // status of every other page
    std::string result;    // the line after the head, or the error
  };
  const Case kCases[] = {
      {"latest", "{self}{tag}v2.15.0", 200,
       "You are using the latest version of tolvasp\n"},
      {"newer with a trailing slash", "{self}{tag}v2.16.0/", 200,
       "Latest release: tolvasp v2.16.0 at {self}{tag}v2.16.0/\n"},
      {"older", "{self}{tag}v2.14.9", 200,
       "Latest release: tolvasp v2.14.9 at {self}{tag}v2.14.9\n"},
      {"relative location", "{tag}v3.0.0-rc1", 200,
       "Latest release: tolvasp v3.0.0-rc1 at {self}{tag}v3.0.0-rc1\n"},
      {"query after the tag", "{self}{tag}v2.15.0?from=latest", 200,
       "You are using the latest version of tolvasp\n"},
      {"no redirect", "", 200, "unexpected release URL: {self}{latest}"},
      {"empty tag", "{self}{tag}", 200,
       "invalid release tag in URL: {self}{tag}"},
      {"further element", "{self}{tag}v2.16.0/notes", 200,
       "invalid release tag in URL: {self}{tag}v2.16.0/notes"},
      {"two trailing slashes", "{self}{tag}v2.16.0//", 200,
       "invalid release tag in URL: {self}{tag}v2.16.0//"},
      {"outside the tag pages", "{self}/quarmodex4/tolvasp/releases/tagged/v2",
       200,
       "unexpected release URL: {self}/quarmodex4/tolvasp/releases/tagged/v2"},
      {"another project", "{self}/quarmodex4/other/releases/tag/v2.15.0", 200,
       "unexpected release URL: {self}/quarmodex4/other/releases/tag/v2.15.0"},
      {"another host", "http://localhost:{port}{tag}v2.15.0", 200,
       "unexpected release URL: http://localhost:{port}{tag}v2.15.0"},
      {"another port", "{other}{tag}v2.15.0", 200,
       "unexpected release URL: {other}{tag}v2.15.0"},
      {"not found", "", 404, "check latest release: HTTP 404"},
      {"tag page not found", "{self}{tag}v2.16.0", 404,
       "check latest release: HTTP 404"},
      {"server error", "", 503, "check latest release: HTTP 503"},
  };
  LocalServer other;
  other.start([](const std::string&) { return page(200, ""); });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LocalServer server;
    std::string location = c.location;
    std::string result = c.result;
    // No replacement text contains another placeholder, so the order of these calls does not
    // matter.
    for (std::string* text : {&location, &result}) {
      replaceAll(text, "{self}", server.origin());
      replaceAll(text, "{port}", std::to_string(server.port()));
      replaceAll(text, "{other}", other.origin());
      replaceAll(text, "{tag}", kTagPath);
      replaceAll(text, "{latest}", kLatestPath);
    }
    server.start([&](const std::string& path) {
      if (path == kLatestPath && !location.empty()) {
        return redirect(location);
      }
      return page(c.status);
    });
    std::string out;
    const Status s = report(server.origin(), &out);
    // Report lines end in a newline and error messages do not, which tells the two kinds of
    // expected result apart.
    if (result.ends_with('\n')) {
      EXPECT_OK(s);
      EXPECT_EQ(out, kHead + result);
    } else {
      EXPECT_EQ(s.message(), result);
      EXPECT_EQ(out, kHead);
    }
  }
}

TEST(ReportVersion, SendsOneGetForTheLatestReleasePath) {
  LocalServer server;
  server.start([](const std::string& path) {
    return path == kLatestPath ? redirect(std::string(kTagPath) + "v2.15.0")
                               : page(200);
  });
  std::string out;
  EXPECT_OK(report(server.origin(), &out));
  // The second request is libcurl following the redirect, whose location is a bare path here.
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{
                "GET /quarmodex4/tolvasp/releases/latest HTTP/1.1",
                "GET /quarmodex4/tolvasp/releases/tag/v2.15.0 HTTP/1.1"}));
}

TEST(ReportVersion, BodyOfTheTagPageIsNeverRead) {
  // The page promises far more than it sends and never ends: reading it
  // would wait for the limit.
  LocalServer server;
  server.start([](const std::string& path) {
    if (path == kLatestPath) {
      return redirect(std::string(kTagPath) + "v2.16.0");
    }
    // The body's size must match the text replaced below; with another size the header would stay
    // truthful and the test would prove nothing.
    Reply r = page(200, std::string(4096, 'x'));
    replaceAll(&r.bytes, "Content-Length: 4096", "Content-Length: 1000000000");
    r.hold = true;
    return r;
  });
  std::string out;
  EXPECT_OK(report(server.origin(), &out));
  EXPECT_EQ(out, kHead + std::string("Latest release: tolvasp v2.16.0 at ") +
                     server.origin() + kTagPath + "v2.16.0\n");
}

TEST(ReportVersion, FollowsAtMostTenRedirects) {
  // The client's redirect limit and one more.
  for (int redirects : {10, 11}) {
    SCOPED_TRACE(redirects);
    // latest -> /hop/1 -> ... -> /hop/(redirects-1) -> the tag page.
    LocalServer server;
    server.start([redirects](const std::string& path) {
      // Skips the five characters of "/hop/". With 10 redirects, /hop/9 is the last hop, as 9 + 1
      // is not below 10, and its answer is the tenth redirect. With 11, /hop/10 sends one too
      // many.
      const int hop = path == kLatestPath ? 0 : std::atoi(path.c_str() + 5);
      if (path == kLatestPath || path.starts_with("/hop/")) {
        return redirect(hop + 1 < redirects
                            ? "/hop/" + std::to_string(hop + 1)
                            : std::string(kTagPath) + "v2.15.0");
      }
      return page(200);
    });
    std::string out;
    const Status s = report(server.origin(), &out);
    EXPECT_EQ(out, redirects <= 10
                       ? kHead + std::string("You are using the latest "
                                             "version of tolvasp\n")
                       : kHead);
    if (redirects <= 10) {
      EXPECT_OK(s);
    } else {
      EXPECT_THAT(s.message(), StartsWith("check latest release: "));
      // The rest of the message is libcurl's own wording, so only one word of it is checked.
      EXPECT_THAT(s.message(), HasSubstr("redirect"));
    }
  }
}

TEST(ReportVersion, LimitCoversTheWholeExchange) {
  // Each hop is well inside the limit, all of them together are not.
  LocalServer server;
  server.start([](const std::string& path) {
    // The latest path, /hop/1 to /hop/6 and the tag page make eight requests of 200 ms, at least
    // 1600 ms against a limit of 700. The seven redirects stay below the allowed ten, so only time
    // can end the exchange.
    const int hop = path == kLatestPath ? 0 : std::atoi(path.c_str() + 5);
    Reply r = hop < 6 ? redirect("/hop/" + std::to_string(hop + 1))
                      : redirect(std::string(kTagPath) + "v2.15.0");
    if (path.starts_with(kTagPath)) {
      r = page(200);
    }
    r.delay = 200ms;
    return r;
  });
  std::string out;
  const Status s = report(server.origin(), &out, 700ms);
  EXPECT_THAT(s.message(), StartsWith("check latest release: "));
  EXPECT_EQ(out, kHead);
}

TEST(ReportVersion, RefusedConnection) {
  std::string out;
  const Status s =
      report("http://127.0.0.1:" + std::to_string(closedPort()), &out);
  EXPECT_THAT(s.message(), StartsWith("check latest release: "));
  // Some cause must follow the prefix.
  EXPECT_GT(s.message().size(), std::string("check latest release: ").size());
  EXPECT_EQ(out, kHead);
}

// Answers every request with a fixed response and remembers the URLs.
class FakeClient : public HttpClient {
 public:
  Status get(const std::string& url, HttpResponse* response) override {
    urls.push_back(url);
    response->status = 200;
    // Built on the compiled-in address, so the report's comparison of hosts succeeds.
    response->final_url = std::string(kReleaseService) + kTagPath + "v9";
    return Status();
  }
  std::vector<std::string> urls;
};

TEST(ReportVersion, AsksTheBuiltInReleaseService) {
  // The service argument is left out, so the default applies. libcurl must still load, since
  // reportVersion uses it to split the URLs.
  FakeClient client;
  std::string out;
  EXPECT_OK(reportVersion(client, [&](std::string_view text) {
    out.append(text);
    return Status();
  }));
  EXPECT_EQ(client.urls, std::vector<std::string>{kReleaseService +
                                                  std::string(kLatestPath)});
  EXPECT_EQ(out, kHead + std::string("Latest release: tolvasp v9 at ") +
                     kReleaseService + kTagPath + "v9\n");
}

TEST(ReportVersion, WriteFailuresAreReturned) {
  // The first write is the head, the second the result line.
  for (int failing : {1, 2}) {
    SCOPED_TRACE(failing);
    FakeClient client;
    int calls = 0;
    const Status s = reportVersion(client, [&](std::string_view) {
      return ++calls == failing ? Status::fromErrno("write standard output", 28)
                                : Status();
    });
    // Write errors come back as they are, without the "check latest release: " prefix.
    EXPECT_EQ(s.message(), "write standard output: No space left on device");
    EXPECT_EQ(calls, failing);
    // A failed first write ends the report before any request.
    EXPECT_EQ(client.urls.size(), failing == 1 ? 0u : 1u);
  }
}

}  // namespace
}  // namespace tolvasp
