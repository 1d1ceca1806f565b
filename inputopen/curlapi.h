// libcurl, loaded when HTTP is first needed rather than when the program
// starts: a table of the entry points that the HTTP input and the update
// check of -V call. Most runs never speak HTTP and so never load it. The
// process-wide table is loaded once, is never unloaded, and may be asked for
// from any thread.
#ifndef TOLVASP_INPUTOPEN_CURLAPI_H_
#define TOLVASP_INPUTOPEN_CURLAPI_H_

#include <curl/curl.h>

#include "base/status.h"

namespace tolvasp::inputopen {

// The shared library the process-wide table comes from, looked up by the
// dynamic loader's usual search.
inline constexpr char kCurlLibrary[] = "libcurl.so.4";

// The libcurl functions this program calls, each typed as in <curl/curl.h>.
struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_url) url;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_free) free;
};

// Loads library (a file name for the loader to look up, or a path) with
// every symbol resolved at once and kept local, and fills *api. Fails
// (kIOError) with "HTTP support unavailable: <the loader's reason>" when the
// library cannot be loaded or lacks one of the functions; *api is then left
// as it was and the library is released again.
Status loadCurlApi(const char* library, CurlApi* api);

// The table of kCurlLibrary, loaded by the first call; later calls, on any
// thread, give the same table or the same failure (see loadCurlApi). Sets
// *api only on success, to a table that lives as long as the process.
Status curlApi(const CurlApi** api);

}  // namespace tolvasp::inputopen

#endif  // TOLVASP_INPUTOPEN_CURLAPI_H_
