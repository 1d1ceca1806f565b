// HTTP(S) input for the input opener: a response body pulled through
// libcurl (loaded by the first open) as it is read, holding one transfer
// step in memory. Internal to inputopen; XReader uses it for http:// and
// https:// names. A source serves one thread at a time; opening is safe on
// any thread.
#ifndef TOLVASP_INPUTOPEN_HTTP_H_
#define TOLVASP_INPUTOPEN_HTTP_H_

#include <memory>
#include <string_view>

#include "base/status.h"
#include "inputopen/inputopen.h"

namespace tolvasp::inputopen {

// A GET of url, following up to ten redirects, over HTTP and HTTPS only,
// with the library's certificate checks. Succeeds once the status is 200;
// another status fails with "http error downloading <url>. status: <status
// line>" (kNotFound for 404, else kIOError), and a failed transfer or
// client with kIOError ("get \"<url>\": ..."), also when libcurl cannot be
// loaded ("get \"<url>\": HTTP support unavailable: ..."). *out is set
// only on success; a transfer that breaks later fails the read that meets it.
Status openHttp(std::string_view url, std::unique_ptr<Source>* out);

}  // namespace tolvasp::inputopen

#endif  // TOLVASP_INPUTOPEN_HTTP_H_
