// The program's entry: start-up state, the command line, the run function.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/tolvasp/cli/cli.h"
#include "app/tolvasp/cli/flags.h"
#include "app/tolvasp/run/driver.h"
#include "app/tolvasp/run/fatal.h"

int main(int argc, char** argv) {
  // A reader that goes away (tolvasp ... 2>&1 | head) must not kill a run
  // between a record and its move: writes fail with EPIPE instead, and the
  // run finishes its moves.
  std::signal(SIGPIPE, SIG_IGN);
  tolvasp::startUp();
  const std::vector<std::string> args(argv + 1, argv + argc);
  tolvasp::flags::ParsedCommand parsed;
  tolvasp::Status refused;
  const tolvasp::Status status = tolvasp::rootCommand().parse(
      args, &parsed, [&refused](std::string_view arg) {
        refused = tolvasp::refuseFlagNamingEntry(arg);
        return refused;
      });
  if (!refused.ok()) {
    // No usage text: the command is well formed, only ambiguous here.
    tolvasp::logger().Error(refused.message());
    return 1;
  }
  if (!status.ok()) {
    tolvasp::reportParseError(status);
    return 1;
  }
  if (parsed.helpRequested()) {
    tolvasp::printHelp();
    return 0;
  }
  const tolvasp::RunOutcome outcome =
      tolvasp::runCommand(parsed, parsed.positional());
  if (outcome.leftovers != nullptr || outcome.status != 0) {
    // A search leaves its tables unfreed, and a failed run ends without its
    // exit handlers (such as a leak check that cannot run under a tracer).
    tolvasp::exitNow(outcome.status);
  }
  std::fflush(stdout);
  return outcome.status;
}
