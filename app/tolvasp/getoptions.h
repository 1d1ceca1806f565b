// Option handling: turns the parsed root command into the Options record of
// one run, validating in a fixed order, and the positional arguments into the
// search paths. Every fatal problem ends the process through checkError.
// Main thread only: it sets the logger level and may print and exit.
#ifndef TOLVASP_APP_TOLVASP_GETOPTIONS_H_
#define TOLVASP_APP_TOLVASP_GETOPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "app/tolvasp/flags.h"
#include "app/tolvasp/options.h"

namespace tolvasp {

// The record of this run. Sets the logger level of module "tolvasp", prints
// warnings, the banner and the option summary; runs the version report in
// version mode and reads the key-value file for {kv}. Returns only on
// success: any fatal problem is logged and the process exits with status 1.
Options getOptions(const flags::ParsedCommand& cmd);

// The search paths: "." for no arguments, else each argument normalized, in
// order, duplicates kept. An empty or missing path ends the process.
std::vector<std::string> getFileList(const std::vector<std::string>& args);

// The value of a flag by long name. An unknown name, a wrong type or a value
// out of range ends the process through checkError.
bool getFlagBool(const flags::ParsedCommand& cmd, const std::string& name);
std::string getFlagString(const flags::ParsedCommand& cmd,
                          const std::string& name);
std::vector<std::string> getFlagStringSlice(const flags::ParsedCommand& cmd,
                                            const std::string& name);
// Must be greater than 0.
int64_t getFlagPositiveInt(const flags::ParsedCommand& cmd,
                           const std::string& name);
// Must be at least 0.
int64_t getFlagNonNegativeInt(const flags::ParsedCommand& cmd,
                              const std::string& name);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_GETOPTIONS_H_
