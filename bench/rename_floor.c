/* Floor for the rename benchmark: one rename(2) per path and nothing else.
 * Reads paths without their extension, one per line, from a list file and
 * renames each from the extension FROM to TO. Usage: rename_floor LIST FROM TO */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
    if (rename(source, target) != 0) {
      perror(source);
      return 1;
    }
    ++moved;
  }
  fclose(list);
  fprintf(stderr, "%ld renamed\n", moved);
  return 0;
}
