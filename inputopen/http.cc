/*
 * Turns an HTTP or HTTPS GET into a Source whose body is fetched as the caller reads.
 * HttpSource::open sets up an easy handle inside its own multi handle and pumps until body bytes
 * arrive or the transfer ends, then accepts status 200 alone. Later reads call the same pump,
 * which makes libcurl run onData and onHeader on the calling thread; these fill pending_ and
 * status_. done_ and result_ record how the transfer ended, and release frees both handles on
 * Close or destruction.
 */
#include "inputopen/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "inputopen/curlapi.h"

namespace tolvasp::inputopen {
namespace {

// The usual reason phrases, for status lines that carry none (HTTP/2).
constexpr std::pair<long, std::string_view> kReasons[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {410, "Gone"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

// Returns an empty view for a code outside the table, in which case onHeader leaves the bare
// number.
std::string_view reasonPhrase(long code) {
  for (const auto& [c, text] : kReasons) {
    if (c == code) {
      return text;
    }
  }
  return "";
}

// A response body, pulled from libcurl's multi interface as the reader asks
// for it; only the bytes of one transfer step are held in memory.
class HttpSource : public Source {
 public:
  static Status open(std::string_view url, std::unique_ptr<Source>* out);
  ~HttpSource() override { release(); }

  Status Read(char* buf, size_t n, size_t* got) override {
    *got = 0;
    if (n == 0) {
      return Status();
    }
    // After Close, done_ is set and pending_ is empty, so pump returns without touching the freed
    // handles.
    Status s = pump();
    if (!s.ok()) {
      return s;
    }
    if (pos_ < pending_.size()) {
      *got = std::min(n, pending_.size() - pos_);
      std::memcpy(buf, pending_.data() + pos_, *got);
      pos_ += *got;
      return Status();
    }
    // The outcome counts only once all pending bytes are handed out, so a broken transfer still
    // delivers what arrived. With CURLE_OK, *got stays 0 and marks the end.
    return result_ == CURLE_OK ? Status() : transferError();
  }

  Status Close() override {
    release();
    return Status();
  }

 private:
  HttpSource(const CurlApi* curl, std::string_view url)
      : curl_(curl), url_(url) {}

  // Runs from Close and again from the destructor, and also when open fails halfway, so each
  // handle is tested and then nulled. The easy handle leaves the multi handle before either is
  // cleaned up, as libcurl requires.
  void release() {
    if (multi_ != nullptr && easy_ != nullptr) {
      curl_->multi_remove_handle(multi_, easy_);
    }
    if (easy_ != nullptr) {
      curl_->easy_cleanup(easy_);
      easy_ = nullptr;
    }
    if (multi_ != nullptr) {
      curl_->multi_cleanup(multi_);
      multi_ = nullptr;
    }
    done_ = true;
    pending_.clear();
    pos_ = 0;
  }

  // Drives the transfer until body bytes are pending or it has finished.
  Status pump() {
    // The buffer is emptied only when fully read, because onData appends. With 10 bytes pending
    // and pos_ at 4, the other 6 stay and the loop below is skipped.
    if (pos_ == pending_.size()) {
      pending_.clear();
      pos_ = 0;
    }
    while (pending_.empty() && !done_) {
      int running = 0;
      CURLMcode mc = curl_->multi_perform(multi_, &running);
      if (mc == CURLM_OK) {
        int left = 0;
        // One multi_perform may both deliver the last bytes and finish the transfer, so messages
        // are drained before deciding whether to wait. The result is copied since the message does
        // not outlive the handle.
        while (CURLMsg* m = curl_->multi_info_read(multi_, &left)) {
          if (m->msg == CURLMSG_DONE) {
            done_ = true;
            result_ = m->data.result;
          }
        }
        if (!pending_.empty() || done_) {
          break;
        }
        // Sleeps until the connection has activity or 1000 ms pass; a timeout is no error and just
        // leads to another multi_perform.
        mc = curl_->multi_poll(multi_, nullptr, 0, 1000, nullptr);
      }
      // Catches a failure of either multi_perform or multi_poll, as both store their code in mc.
      if (mc != CURLM_OK) {
        return Status::error(
            ErrorKind::kIOError,
            "get \"" + url_ + "\": " + curl_->multi_strerror(mc));
      }
    }
    return Status();
  }

  Status transferError() const {
    // libcurl's error buffer is more specific than the generic text for the code, but it can be
    // empty.
    std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_)
                                            : curl_->easy_strerror(result_);
    return Status::error(ErrorKind::kIOError,
                         "get \"" + url_ + "\": " + detail);
  }

  static size_t onData(char* p, size_t size, size_t nmemb, void* self) {
    // libcurl aborts the transfer unless the callback reports the full byte count, so all of it is
    // appended whatever the reader asked for.
    static_cast<HttpSource*>(self)->pending_.append(p, size * nmemb);
    return size * nmemb;
  }

  // Keeps the text of the latest status line ("404 Not Found"); redirects
  // bring several.
  static size_t onHeader(char* p, size_t size, size_t nmemb, void* self) {
    // libcurl passes one complete header line per call, without a terminating NUL but with its
    // line ending.
    std::string_view line(p, size * nmemb);
    if (line.starts_with("HTTP/")) {
      size_t sp = line.find(' ');
      std::string_view text =
          sp == std::string_view::npos ? "" : line.substr(sp + 1);
      // Trailing spaces must go too, or the check for a reason phrase would be misled: "HTTP/2 403
      // \r\n" becomes "403" here and "403 Forbidden" below.
      while (!text.empty() && (text.back() == '\r' || text.back() == '\n' ||
                               text.back() == ' ')) {
        text.remove_suffix(1);
      }
      auto* src = static_cast<HttpSource*>(self);
      src->status_ = text;
      // HTTP/2 has no reason phrase.
      if (text.find(' ') == std::string_view::npos) {
        // atol needs a terminated string, so it reads the copy in status_, not the view.
        std::string_view reason = reasonPhrase(std::atol(src->status_.c_str()));
        if (!reason.empty()) {
          src->status_ += ' ';
          src->status_ += reason;
        }
      }
    }
    return size * nmemb;
  }

  const CurlApi* curl_;
  std::string url_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  std::string pending_;  // body bytes not yet read
  size_t pos_ = 0;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::string status_;
  // libcurl writes here during the transfer, so the buffer must live as long as the easy handle.
  char errbuf_[CURL_ERROR_SIZE] = {};
};

Status HttpSource::open(std::string_view url, std::unique_ptr<Source>* out) {
  const CurlApi* curl = nullptr;
  Status loaded = curlApi(&curl);
  if (!loaded.ok()) {
    return Status::wrap(loaded, "get \"" + std::string(url) + "\"");
  }
  static std::once_flag init_once;
  static CURLcode init_result = CURLE_OK;
  // Global setup runs once per process, and its result is kept: if it fails, each later open
  // reports the same error without trying again.
  std::call_once(init_once, [curl] {
    init_result = curl->global_init(CURL_GLOBAL_DEFAULT);
  });
  if (init_result != CURLE_OK) {
    return Status::error(
        ErrorKind::kIOError,
        std::string("http client: ") + curl->easy_strerror(init_result));
  }
  // The callbacks get this object's raw address. It stays valid when ownership moves to *out, as
  // only the pointer moves. On each error return below, the destructor frees the handles.
  std::unique_ptr<HttpSource> src(new HttpSource(curl, url));
  src->easy_ = curl->easy_init();
  src->multi_ = curl->multi_init();
  if (src->easy_ == nullptr || src->multi_ == nullptr) {
    return Status::error(ErrorKind::kIOError,
                         "http client: cannot create a transfer");
  }
  CURL* e = src->easy_;
  // The options go through a variadic C call with no conversion, so numbers must be passed as
  // long, hence 1L and the cast.
  auto set = curl->easy_setopt;
  // No credentials of our own and the library's certificate checks as they
  // are; only HTTP and HTTPS, also after a redirect.
  bool ok =
      set(e, CURLOPT_URL, src->url_.c_str()) == CURLE_OK &&
      set(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      set(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      set(e, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
      set(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      set(e, CURLOPT_BUFFERSIZE, static_cast<long>(kBufferSize)) == CURLE_OK &&
      set(e, CURLOPT_ERRORBUFFER, src->errbuf_) == CURLE_OK &&
      set(e, CURLOPT_WRITEFUNCTION, &HttpSource::onData) == CURLE_OK &&
      set(e, CURLOPT_WRITEDATA, src.get()) == CURLE_OK &&
      set(e, CURLOPT_HEADERFUNCTION, &HttpSource::onHeader) == CURLE_OK &&
      set(e, CURLOPT_HEADERDATA, src.get()) == CURLE_OK &&
      curl->multi_add_handle(src->multi_, e) == CURLM_OK;
  if (!ok) {
    return Status::error(ErrorKind::kIOError,
                         "http client: cannot set up the transfer");
  }
  // The status is known once the first body bytes arrive or the transfer
  // ends; redirect bodies are never handed over.
  Status s = src->pump();
  if (!s.ok()) {
    return s;
  }
  // A transfer that has already failed by now fails the open, even if some body bytes arrived.
  if (src->done_ && src->result_ != CURLE_OK) {
    return src->transferError();
  }
  long code = 0;
  curl->easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  // Other success codes such as 204 and 206 are refused too, since only 200 stands for the whole
  // document.
  if (code != 200) {
    std::string status = src->status_;
    // Without a recorded status line the message falls back to the bare number.
    if (status.empty()) {
      status = std::to_string(code);
    }
    return Status::error(
        code == 404 ? ErrorKind::kNotFound : ErrorKind::kIOError,
        "http error downloading " + std::string(url) + ". status: " + status);
  }
  *out = std::move(src);
  return Status();
}

}  // namespace

Status openHttp(std::string_view url, std::unique_ptr<Source>* out) {
  return HttpSource::open(url, out);
}

}  // namespace tolvasp::inputopen
