// The version report of -V/--version: the program's name and version on
// standard output, then the update check against the release service. Used
// by getOptions; main thread only.
#ifndef TOLVASP_APP_TOLVASP_VERSION_H_
#define TOLVASP_APP_TOLVASP_VERSION_H_

namespace tolvasp {

// Prints the report and returns after a successful check; any failure ends
// the process through checkError with status 1.
void checkVersion();

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_VERSION_H_
