/* Floor for a logged rename: per path one lstat(2) of the target, one
 * write(2) of a plain history line, one rename(2), as the tool must do at the
 * least. Reads paths without their extension, one per line, from a list file and
 * renames each from the extension FROM to TO, logging to LOG. Usage: rename_logged LIST
 * FROM TO LOG */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s LIST FROM TO LOG\n", argv[0]);
    return 2;
  }
  FILE* list = fopen(argv[1], "r");
  if (list == NULL) {
    perror(argv[1]);
    return 1;
  }
  int log = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  if (log < 0) {
    perror(argv[4]);
    return 1;
  }
  const char* from = argv[2];
  const char* to = argv[3];
  char line[4096], source[4096], target[4096], record[8192 + 32];
  long moved = 0;
  while (fgets(line, sizeof line, list) != NULL) {
    line[strcspn(line, "\n")] = '\0';
    snprintf(source, sizeof source, "%s%s", line, from);
    snprintf(target, sizeof target, "%s%s", line, to);
    struct stat st;
    if (lstat(target, &st) == 0 || errno != ENOENT) {
      fprintf(stderr, "%s: target exists or cannot be looked up\n", target);
      return 1;
    }
    int len = snprintf(record, sizeof record, "%s\t_quarmodex4-tolvasp_\t%s\n",
                       source, target);
    if (write(log, record, (size_t)len) != len) {
      perror(argv[4]);
      return 1;
    }
    if (rename(source, target) != 0) {
      perror(source);
      return 1;
    }
    ++moved;
  }
  fclose(list);
  close(log);
  fprintf(stderr, "%ld renamed\n", moved);
  return 0;
}
