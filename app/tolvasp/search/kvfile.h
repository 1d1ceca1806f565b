// The key-value file of the {kv} symbol: tab-delimited pairs, one a line,
// read in one pass through the input opener (files, "-", "|cmd", http(s),
// compressed data). Used by getOptions in search mode. Reentrant; no shared
// state.
#ifndef TOLVASP_APP_TOLVASP_SEARCH_KVFILE_H_
#define TOLVASP_APP_TOLVASP_SEARCH_KVFILE_H_

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/status.h"
#include "inputopen/inputopen.h"

namespace tolvasp {

using KVMap = std::unordered_map<std::string, std::string>;

// Reads the pairs of the key-value file name into *out: per line the key
// before the first tab, the value up to the second tab or the end, trailing
// CR/LF runs removed; lines without a tab are skipped; the last line of a key
// wins. Keys are lowercased (Unicode) when ignoreCase. Input with no content
// at all gives an empty *out and OK. An open or read failure returns the
// opener's error with *out empty; a failure to close comes with the complete
// *out.
Status readKVs(const std::string& name, bool ignoreCase, KVMap* out);

// As readKVs, over an opened input, which it reads to its end and closes
// (also on failure). size_hint, the input's size in bytes when known, only
// presizes *out.
Status readKVs(inputopen::Reader* in, bool ignoreCase, KVMap* out,
               uint64_t size_hint = 0);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_SEARCH_KVFILE_H_
