// The version report of -V/--version: the program's name and version on
// standard output, then a question to the release service which release is
// the latest. Run by the driver in version mode; the HTTP client seam lets
// tests serve the release pages themselves. Main thread only; a client serves
// one thread.
#ifndef TOLVASP_APP_TOLVASP_RUN_VERSION_H_
#define TOLVASP_APP_TOLVASP_RUN_VERSION_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace tolvasp {

// Scheme and host name of the release service, fixed when building.
extern const char kReleaseService[];

// Limit for the whole update check, redirects included.
inline constexpr std::chrono::seconds kReleaseCheckTimeout{30};

// What is left of a GET once its body has been dropped.
struct HttpResponse {
  long status = 0;        // status code of the final response
  std::string final_url;  // URL of the final request, after redirects
};

// The one HTTP exchange the update check needs.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends a GET for url, following redirects, and fills *response. The
  // body is never read and always released. Fails (kIOError) when no final
  // response arrives: no connection, the time limit, too many redirects.
  virtual Status get(const std::string& url, HttpResponse* response) = 0;
};

// HttpClient over libcurl, loaded by the first get: at most ten redirects,
// one limit for the whole exchange, the platform's proxy and certificate
// settings. get also fails (kIOError) with "HTTP support unavailable: ..."
// when libcurl cannot be loaded.
class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(std::chrono::milliseconds timeout);
  Status get(const std::string& url, HttpResponse* response) override;

 private:
  std::chrono::milliseconds timeout_;
};

// Writes one piece of the report; a failure ends the report with it.
using Writer = std::function<Status(std::string_view text)>;

// Writes the name and version lines, asks service (scheme, host and
// optional port) for the latest release and writes whether this is it.
// Returns the first failure: a write error, "check latest release: ..." for
// a failed exchange, a status other than 200 or no libcurl to load (it also
// takes the addresses apart), "unexpected release URL: ..." when the final
// URL is not a tag page of service's host and port, "invalid release tag in
// URL: ..." for an empty tag or one holding a "/".
Status reportVersion(HttpClient& client, const Writer& write,
                     std::string_view service = kReleaseService);

// Writes the report on standard output, each piece flushed at once, asking
// the built-in release service with a time limit of kReleaseCheckTimeout.
// Returns reportVersion's result.
Status checkVersion();

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_RUN_VERSION_H_
