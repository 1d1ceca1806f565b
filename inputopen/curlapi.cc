#include "inputopen/curlapi.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace tolvasp::inputopen {
namespace {

Status unavailable() {
  // dlerror reads the calling thread's latest loader failure.
  const char* why = ::dlerror();
  return Status::error(ErrorKind::kIOError,
                       std::string("HTTP support unavailable: ") +
                           (why != nullptr ? why : "unknown loader error"));
}

template <typename Fn>
bool resolve(void* library, const char* name, Fn* fn) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    return false;
  }
  *fn = reinterpret_cast<Fn>(symbol);
  return true;
}

}  // namespace

Status loadCurlApi(const char* library, CurlApi* api) {
  // RTLD_NOW: a library that lacks something fails here, not in the middle
  // of a transfer. RTLD_LOCAL: its symbols serve only this table.
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return unavailable();
  }
  CurlApi table;
#define TOLVASP_CURL_FUNCTION(name) resolve(handle, "curl_" #name, &table.name)
  const bool complete =
      TOLVASP_CURL_FUNCTION(global_init) && TOLVASP_CURL_FUNCTION(easy_init) &&
      TOLVASP_CURL_FUNCTION(easy_setopt) &&
      TOLVASP_CURL_FUNCTION(easy_perform) &&
      TOLVASP_CURL_FUNCTION(easy_getinfo) &&
      TOLVASP_CURL_FUNCTION(easy_strerror) &&
      TOLVASP_CURL_FUNCTION(easy_cleanup) &&
      TOLVASP_CURL_FUNCTION(multi_init) &&
      TOLVASP_CURL_FUNCTION(multi_add_handle) &&
      TOLVASP_CURL_FUNCTION(multi_perform) &&
      TOLVASP_CURL_FUNCTION(multi_poll) &&
      TOLVASP_CURL_FUNCTION(multi_info_read) &&
      TOLVASP_CURL_FUNCTION(multi_remove_handle) &&
      TOLVASP_CURL_FUNCTION(multi_strerror) &&
      TOLVASP_CURL_FUNCTION(multi_cleanup) && TOLVASP_CURL_FUNCTION(url) &&
      TOLVASP_CURL_FUNCTION(url_set) && TOLVASP_CURL_FUNCTION(url_get) &&
      TOLVASP_CURL_FUNCTION(url_cleanup) && TOLVASP_CURL_FUNCTION(free);
#undef TOLVASP_CURL_FUNCTION
  if (!complete) {
    Status s = unavailable();
    // No pointer into it has escaped, so this library can go again.
    ::dlclose(handle);
    return s;
  }
  *api = table;
  return Status();
}

Status curlApi(const CurlApi** api) {
  // The library stays loaded for good: libcurl keeps global state (its
  // init, the TLS library's) that must not be torn down under a live caller.
  static std::once_flag once;
  static CurlApi table;
  static Status loaded;
  std::call_once(once, [] { loaded = loadCurlApi(kCurlLibrary, &table); });
  if (!loaded.ok()) {
    return loaded;
  }
  *api = &table;
  return Status();
}

}  // namespace tolvasp::inputopen
