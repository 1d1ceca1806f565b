// Running the user's editor for --edit: the private file it edits, the
// editor's command split as a shell would (and never run by one), on the
// controlling terminal, and a question asked there.
#ifndef TOLVASP_APP_TOLVASP_RUN_EDITOR_H_
#define TOLVASP_APP_TOLVASP_RUN_EDITOR_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace tolvasp {

// A private directory (mode 0700, under $TMPDIR or /tmp) with the file the
// user edits (mode 0600); both go with it unless kept.
class EditFile {
 public:
  EditFile() = default;
  ~EditFile();
  EditFile(const EditFile&) = delete;
  EditFile& operator=(const EditFile&) = delete;

  Status create();
  Status write(std::string_view text) const;
  // The editor may have replaced the file by another of that name.
  Status read(std::string* text) const;
  // The file stays for the user, who is told where.
  void keep() { keep_ = true; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  bool keep_ = false;
};

// The words of the editor command $VISUAL, else $EDITOR, else "vi", split
// as a shell splits them; a command substitution is refused.
Status editorWords(std::vector<std::string>* words);

// Runs the editor on path with the terminal tty as its standard input,
// output and error, and waits for it; fails when it does not end with
// status 0. SIGINT and SIGQUIT go to the editor alone meanwhile.
Status runEditor(int tty, const std::string& path);

// Asks question on the terminal tty; yes (the default) or no.
bool askAgain(int tty, std::string_view question);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_RUN_EDITOR_H_
