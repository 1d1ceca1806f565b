/* Floor for the undo benchmark: per path one lstat(2) of the name it goes
 * back to (which must be free) and one rename(2) back, as undoing a move must
 * do at the least. Reads paths without their extension, one per line, from a
 * list file and renames each from the extension FROM back to TO.
 * Usage: undo_floor LIST FROM TO */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s LIST FROM TO\n", argv[0]);
    return 2;
  }
  FILE* list = fopen(argv[1], "r");
  if (list == NULL) {
    perror(argv[1]);
    return 1;
  }
  const char* from = argv[2];
  const char* to = argv[3];
  char line[4096], source[4096], target[4096];
  long moved = 0;
  while (fgets(line, sizeof line, list) != NULL) {
    line[strcspn(line, "\n")] = '\0';
    snprintf(source, sizeof source, "%s%s", line, from);
    snprintf(target, sizeof target, "%s%s", line, to);
    struct stat st;
    if (lstat(target, &st) == 0 || errno != ENOENT) {
      fprintf(stderr, "%s: name taken or cannot be looked up\n", target);
      return 1;
    }
    if (rename(source, target) != 0) {
      perror(source);
      return 1;
    }
    ++moved;
  }
  fclose(list);
  fprintf(stderr, "%ld renamed back\n", moved);
  return 0;
}
