#include "app/tolvasp/version.h"

#include <cstdio>

#include "app/tolvasp/fatal.h"
#include "app/tolvasp/options.h"
#include "base/status.h"

namespace tolvasp {

// TODO(cli): replaced by the real report and release check.
void checkVersion() {
  std::printf("tolvasp v%s\n\nChecking new version...\n", kVersion);
  checkError(
      Status::error("check latest release: update check is not built yet"));
}

}  // namespace tolvasp
