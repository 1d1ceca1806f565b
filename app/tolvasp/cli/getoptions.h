// Option handling: turns the parsed root command into the Options record of
// one run, validating in a fixed order, and the positional arguments into the
// search paths. Every problem comes back as a Status for the driver to report.
// Main thread only: it sets the logger level and logs warnings and summaries.
#ifndef TOLVASP_APP_TOLVASP_CLI_GETOPTIONS_H_
#define TOLVASP_APP_TOLVASP_CLI_GETOPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "app/tolvasp/cli/flags.h"
#include "app/tolvasp/search/options.h"
#include "base/status.h"

namespace tolvasp {

// Fills *out with the record of this run. Sets the logger level of module
// "tolvasp", logs warnings, the banner and the option summary, and reads the
// key-value file for {kv}. Version mode only sets Version: the driver runs
// the report. Fails with the first problem in validation order (the
// InvalidArgument kind for a value the options refuse, the cause's kind for
// a key-value file that cannot be read); whatever was logged before it stays
// logged, and *out is then meaningless.
Status getOptions(const flags::ParsedCommand& cmd, Options* out);

// Fills *out with the search paths: "." for no arguments, else each argument
// normalized, in order, duplicates kept. Fails on the first empty argument
// (InvalidArgument) or one whose status cannot be read (the system's error);
// *out is then meaningless.
Status getFileList(const std::vector<std::string>& args,
                   std::vector<std::string>* out);

// Fills *out with the search paths of a search or --clear: those of
// getFileList from args, or with opts.FilesFrom the NUL-separated names read
// from that file or "-" (standard input), checked as getFileList checks
// arguments; no names give no paths. Fails with InvalidArgument when both
// args and opts.FilesFrom are given, with the system's error when the file
// cannot be read, and as getFileList; *out is then meaningless.
Status getSearchPaths(const Options& opts, const std::vector<std::string>& args,
                      std::vector<std::string>* out);

// The value of a flag by long name into *out. Fails with the parser's error
// for an unknown name or a wrong type, and with InvalidArgument for a value
// out of range.
Status getFlagBool(const flags::ParsedCommand& cmd, const std::string& name,
                   bool* out);
Status getFlagString(const flags::ParsedCommand& cmd, const std::string& name,
                     std::string* out);
Status getFlagStringSlice(const flags::ParsedCommand& cmd,
                          const std::string& name,
                          std::vector<std::string>* out);
// Must be greater than 0.
Status getFlagPositiveInt(const flags::ParsedCommand& cmd,
                          const std::string& name, int64_t* out);
// Must be at least 0.
Status getFlagNonNegativeInt(const flags::ParsedCommand& cmd,
                             const std::string& name, int64_t* out);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_CLI_GETOPTIONS_H_
