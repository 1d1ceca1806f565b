#include "app/tolvasp/kvfile.h"

namespace tolvasp {

// TODO(cli): replaced by the real reader with the input opener.
Status readKVs(const std::string& /*name*/, bool /*ignoreCase*/,
               std::unordered_map<std::string, std::string>* out) {
  out->clear();
  return Status::error("reading key-value files is not built yet");
}

}  // namespace tolvasp
