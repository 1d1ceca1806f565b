// The root command `tolvasp`: its flag table, help, usage and example texts,
// the reports of help and parse errors, and the process-wide start-up state
// (the program logger). Used by main and getOptions. startUp runs once on
// the main thread before any other thread exists; afterwards everything here
// is read-only and safe to share.
#ifndef TOLVASP_APP_TOLVASP_CLI_CLI_H_
#define TOLVASP_APP_TOLVASP_CLI_CLI_H_

#include <memory>
#include <string>
#include <string_view>

#include "app/tolvasp/cli/flags.h"
#include "base/status.h"
#include "logging/log.h"
#include "logging/logger.h"

namespace tolvasp {

inline constexpr char kProgramName[] = "tolvasp";
inline constexpr char kHomepage[] = "https://github.com/quarmodex4/tolvasp";

// Builds the start-up state: the program logger writing bare messages to
// standard error, the replacement-symbol expressions and the root command.
// Later calls do nothing.
void startUp();
// Installs the program's logging set-up over line_logger: the "%{message}"
// formatter, a LogBackend with colour off, backendFormatter, SetBackend.
// startUp uses a line logger on standard error; tests pass their own.
void setUpLogging(std::shared_ptr<logging::LineLogger> line_logger);

// The program's logger, module "tolvasp".
const logging::Logger& logger();

// The root command with its flag table; built once.
const flags::Command& rootCommand();
// The long help text and the example text of the root command.
std::string longHelpText();
std::string exampleText();

// The help output: the long help text without trailing white space, an empty
// line and the usage text.
std::string helpText();
// What a parse error prints on standard error before it is logged:
// "Error: <message>", a line feed and the usage text.
std::string parseErrorText(const Status& error);

// Refuses arg, which the parser reads as a flag, when it also names an entry
// of the working directory: a name that a glob such as * put on the command
// line would otherwise change what the run does. The check of the root
// command's parse in main; it only reads the directory.
Status refuseFlagNamingEntry(std::string_view arg);

// Writes helpText() to standard output.
void printHelp();
// Writes parseErrorText(error) to standard error, then logs the message at
// error level.
void reportParseError(const Status& error);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_CLI_CLI_H_
