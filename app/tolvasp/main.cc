// The program's entry: start-up state, the command line, the run function.
#include <cstdio>
#include <string>
#include <vector>

#include "app/tolvasp/cli.h"
#include "app/tolvasp/driver.h"
#include "app/tolvasp/flags.h"

// Runs start-up, then parses the arguments after the program name. A parse error is reported and
// gives 1; help is printed, or the command run and stdout flushed, before returning 0.
int main(int argc, char** argv) {
  tolvasp::startUp();
  const std::vector<std::string> args(argv + 1, argv + argc);
  tolvasp::flags::ParsedCommand parsed;
  const tolvasp::Status status = tolvasp::rootCommand().parse(args, &parsed);
  if (!status.ok()) {
    tolvasp::reportParseError(status);
    return 1;
  }
  if (parsed.helpRequested()) {
    tolvasp::printHelp();
    return 0;
  }
  tolvasp::runCommand(parsed, parsed.positional());
  std::fflush(stdout);
  return 0;
}
