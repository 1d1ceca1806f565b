// Build tool: writes the bash, zsh and fish completion scripts of tolvasp
// from its flag table. Usage: gen_completions BASH_FILE ZSH_FILE FISH_FILE.
// Run by the build; not installed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/tolvasp/cli/cli.h"
#include "app/tolvasp/cli/completion.h"

namespace {

bool writeFile(const char* path, const std::string& text) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "gen_completions: open %s: %s\n", path,
                 std::strerror(errno));
    return false;
  }
  const bool written =
      std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int write_errno = errno;
  if (std::fclose(f) != 0 || !written) {
    std::fprintf(stderr, "gen_completions: write %s: %s\n", path,
                 std::strerror(written ? errno : write_errno));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: gen_completions BASH_FILE ZSH_FILE FISH_FILE\n");
    return 2;
  }
  const tolvasp::flags::Command& cmd = tolvasp::rootCommand();
  const tolvasp::Status status = tolvasp::checkCompletable(cmd);
  if (!status.ok()) {
    std::fprintf(stderr, "gen_completions: %s\n", status.message().c_str());
    return 1;
  }
  const bool ok = writeFile(argv[1], tolvasp::bashCompletion(cmd)) &&
                  writeFile(argv[2], tolvasp::zshCompletion(cmd)) &&
                  writeFile(argv[3], tolvasp::fishCompletion(cmd));
  return ok ? 0 : 1;
}
