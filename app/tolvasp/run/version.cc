#include "app/tolvasp/run/version.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "app/tolvasp/search/options.h"
#include "inputopen/curlapi.h"

#ifndef TOLVASP_RELEASE_SERVICE
#error "TOLVASP_RELEASE_SERVICE must give the release service address"
#endif

namespace tolvasp {

const char kReleaseService[] = TOLVASP_RELEASE_SERVICE;

namespace {

constexpr char kProgramName[] = "tolvasp";
constexpr long kMaxRedirects = 10;

std::string basePath() {
  return fmt::format("/quarmodex4/{}/releases/", kProgramName);
}

using inputopen::CurlApi;

void initCurlOnce(const CurlApi& curl) {
  static std::once_flag once;
  // A failure here shows up as a failing curl_easy_init.
  std::call_once(once, [&curl] { curl.global_init(CURL_GLOBAL_DEFAULT); });
}

// The first piece of a body stops the transfer: the body is never read, and
// the aborted transfer still counts as a complete exchange.
size_t dropBody(char*, size_t size, size_t count, void* dropped) {
  if (size * count == 0) {
    return 0;
  }
  *static_cast<bool*>(dropped) = true;
  return 0;
}

// One part of a parsed URL; false when the URL does not have it.
bool urlPart(const CurlApi& curl, CURLU* url, CURLUPart what,
             std::string* out) {
  char* raw = nullptr;
  if (curl.url_get(url, what, &raw, 0) != CURLUE_OK) {
    return false;
  }
  std::unique_ptr<char, decltype(curl.free)> part(raw, curl.free);
  *out = part.get();
  return true;
}

// The host with ":port" when the URL names a port, and the path, both as
// written (not decoded). False when text is not a URL with a host.
bool splitUrl(const CurlApi& curl, const std::string& text, std::string* host,
              std::string* path) {
  std::unique_ptr<CURLU, decltype(curl.url_cleanup)> url(curl.url(),
                                                         curl.url_cleanup);
  if (!url ||
      curl.url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  std::string port;
  if (!urlPart(curl, url.get(), CURLUPART_HOST, host) ||
      !urlPart(curl, url.get(), CURLUPART_PATH, path)) {
    return false;
  }
  if (urlPart(curl, url.get(), CURLUPART_PORT, &port)) {
    *host += ":" + port;
  }
  return true;
}

Status writeStandardOutput(std::string_view text) {
  // Flushed at once, so that the report keeps its place before any logged
  // error and shows while the check is under way.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
      std::fflush(stdout) != 0) {
    return Status::fromErrno("write standard output", errno);
  }
  return Status();
}

}  // namespace

CurlHttpClient::CurlHttpClient(std::chrono::milliseconds timeout)
    : timeout_(timeout) {}

Status CurlHttpClient::get(const std::string& url, HttpResponse* response) {
  const CurlApi* curl = nullptr;
  Status loaded = inputopen::curlApi(&curl);
  if (!loaded.ok()) {
    return loaded;
  }
  initCurlOnce(*curl);
  std::unique_ptr<CURL, decltype(curl->easy_cleanup)> easy(curl->easy_init(),
                                                           curl->easy_cleanup);
  if (!easy) {
    return Status::error(ErrorKind::kIOError, "cannot set up an HTTP request");
  }
  CURL* h = easy.get();
  char error[CURL_ERROR_SIZE] = "";
  bool body_dropped = false;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) {
      rc = curl->easy_setopt(h, option, value);
    }
  };
  set(CURLOPT_ERRORBUFFER, error);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  // One limit for the whole exchange, every redirect included.
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  set(CURLOPT_USERAGENT, fmt::format("{}/{}", kProgramName, kVersion).c_str());
  set(CURLOPT_WRITEFUNCTION, dropBody);
  set(CURLOPT_WRITEDATA, &body_dropped);
  if (rc == CURLE_OK) {
    rc = curl->easy_perform(h);
    if (rc == CURLE_WRITE_ERROR && body_dropped) {
      rc = CURLE_OK;
    }
  }
  if (rc != CURLE_OK) {
    return Status::error(ErrorKind::kIOError,
                         error[0] != '\0' ? error : curl->easy_strerror(rc));
  }
  long status = 0;
  char* final_url = nullptr;
  if (curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
      curl->easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url) != CURLE_OK ||
      final_url == nullptr) {
    return Status::error(ErrorKind::kIOError, "no final HTTP response");
  }
  response->status = status;
  response->final_url = final_url;
  return Status();
}

Status reportVersion(HttpClient& client, const Writer& write,
                     std::string_view service) {
  Status s = write(fmt::format("{} v{}\n\nChecking new version...\n",
                               kProgramName, kVersion));
  if (!s.ok()) {
    return s;
  }
  // The addresses are taken apart by libcurl too, so without it there is
  // nothing to check with.
  const CurlApi* curl = nullptr;
  s = inputopen::curlApi(&curl);
  if (!s.ok()) {
    return Status::wrap(s, "check latest release");
  }
  const std::string service_url(service);
  std::string service_host, ignored;
  if (!splitUrl(*curl, service_url, &service_host, &ignored)) {
    return Status::error(ErrorKind::kInvalidArgument,
                         "invalid release service address: " + service_url);
  }

  HttpResponse response;
  s = client.get(service_url + basePath() + "latest", &response);
  if (!s.ok()) {
    return Status::wrap(s, "check latest release");
  }
  if (response.status != 200) {
    return Status::error(
        ErrorKind::kIOError,
        fmt::format("check latest release: HTTP {}", response.status));
  }

  const std::string& url = response.final_url;
  const std::string tag_prefix = basePath() + "tag/";
  std::string host, path;
  if (!splitUrl(*curl, url, &host, &path) || host != service_host ||
      !path.starts_with(tag_prefix)) {
    return Status::error(ErrorKind::kInvalidArgument,
                         "unexpected release URL: " + url);
  }
  std::string_view tag = std::string_view(path).substr(tag_prefix.size());
  if (tag.ends_with('/')) {
    tag.remove_suffix(1);
  }
  if (tag.empty() || tag.find('/') != std::string_view::npos) {
    return Status::error(ErrorKind::kInvalidArgument,
                         "invalid release tag in URL: " + url);
  }
  if (tag == fmt::format("v{}", kVersion)) {
    return write(
        fmt::format("You are using the latest version of {}\n", kProgramName));
  }
  return write(
      fmt::format("Latest release: {} {} at {}\n", kProgramName, tag, url));
}

Status checkVersion() {
  CurlHttpClient client(kReleaseCheckTimeout);
  return reportVersion(client, writeStandardOutput);
}

}  // namespace tolvasp
