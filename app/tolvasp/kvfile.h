// The key-value file of the {kv} symbol: tab-delimited pairs read through the
// input opener. Used by getOptions in search mode. Reentrant; no shared state.
#ifndef TOLVASP_APP_TOLVASP_KVFILE_H_
#define TOLVASP_APP_TOLVASP_KVFILE_H_

#include <string>
#include <unordered_map>

#include "base/status.h"

namespace tolvasp {

// Reads the pairs of the key-value file name into *out (keys lowercased when
// ignoreCase). Fails with the reader's message; *out is then unspecified.
Status readKVs(const std::string& name, bool ignoreCase,
               std::unordered_map<std::string, std::string>* out);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_KVFILE_H_
