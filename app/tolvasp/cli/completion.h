// Shell completion scripts for bash, zsh and fish, written from a command's
// flag table so that they offer exactly the flags its parser accepts; a
// --kv-file value completes as a file, --verbose and --overwrite-mode as 0-2.
// Used by the gen_completions build tool, which writes the installed
// scripts. Pure functions of their argument; safe from any thread.
#ifndef TOLVASP_APP_TOLVASP_CLI_COMPLETION_H_
#define TOLVASP_APP_TOLVASP_CLI_COMPLETION_H_

#include <string>

#include "app/tolvasp/cli/flags.h"
#include "base/status.h"

namespace tolvasp {

// Whether every name of cmd can stand unquoted in the scripts: the command
// and long flag names of letters, digits, "-" and "_" (not starting with
// "-"), short names a letter or digit. Fails with InvalidArgument naming the
// first name that cannot.
Status checkCompletable(const flags::Command& cmd);

// The bash script (for bash-completion's completions directory, named after
// the command): a function _<name> registered with `complete -F`. It uses
// bash-completion's _init_completion and _filedir when they are loaded and
// plain compgen otherwise. cmd must pass checkCompletable.
std::string bashCompletion(const flags::Command& cmd);

// The zsh completion function (the file _<name> on fpath, with its #compdef
// line), one _arguments spec per flag. cmd must pass checkCompletable.
std::string zshCompletion(const flags::Command& cmd);

// The fish completions (the file <name>.fish): one `complete -c <name>` line
// per flag. cmd must pass checkCompletable.
std::string fishCompletion(const flags::Command& cmd);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_CLI_COMPLETION_H_
