// The one-line progress display of a search run: the line written for each
// directory walked and the line that ends the search, fitted to the terminal
// on standard error. Used by the walk and the run driver. The formatting is
// pure; progressScreen() asks once and is then safe from any thread.
#ifndef TOLVASP_APP_TOLVASP_RUN_PROGRESS_H_
#define TOLVASP_APP_TOLVASP_RUN_PROGRESS_H_

#include <string>
#include <string_view>

namespace tolvasp {

// Where the progress display goes.
struct ProgressScreen {
  bool terminal = false;  // the stream is a terminal
  int columns = 0;        // its width in columns; 0 when unknown
};

// What fd is: a terminal and its width (TIOCGWINSZ), or no terminal.
ProgressScreen queryProgressScreen(int fd);
// Standard error's screen, asked on first use and kept for the process.
const ProgressScreen& progressScreen();

// Writes text to standard error, all of it unless a write fails; progress is
// best effort, so failures are ignored.
void writeProgress(std::string_view text);

// The progress line for path: "\r  " and the path, shortened to its head,
// "..." and its tail when too long, padded with spaces. Off a terminal, or
// on one of 80 columns or more (or of unknown width), the text is 78 bytes
// at most (40, "...", 35) padded to 78 code points; on a terminal the padding
// counts the columns shown, and below 80 columns the text gets the width less
// three, so the line never wraps.
std::string progressLine(std::string_view path, const ProgressScreen& screen);
// A progress line for text: "\r  " and text padded as in progressEndLine,
// without the "\n". Text is never shortened.
std::string progressTextLine(std::string_view text,
                             const ProgressScreen& screen);
// The line that ends the search: "\r  ", text padded as in progressLine (on a
// terminal colour codes take no columns), and "\n". Text is never shortened.
std::string progressEndLine(std::string_view text,
                            const ProgressScreen& screen);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_RUN_PROGRESS_H_
