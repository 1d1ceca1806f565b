/* Floor for making listed moves as tolvasp does once they are planned and
 * ordered: per move one lstat(2) of the target (it must be free), one of the
 * source, one write(2) of a plain history line and one rename(2). The list
 * holds "source<TAB>target" lines in the order the moves are made, so a
 * chain can be compared with moves onto names nobody had.
 * Usage: pairs_floor LIST LOG */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s LIST LOG\n", argv[0]);
    return 2;
  }
  FILE* list = fopen(argv[1], "r");
  int log = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (list == NULL || log < 0) {
    perror("open");
    return 1;
  }
  char line[8192];
  struct stat st;
  while (fgets(line, sizeof line, list) != NULL) {
    size_t len = strcspn(line, "\n");
    line[len] = '\0';
    char* tab = strchr(line, '\t');
    if (tab == NULL) {
      continue;
    }
    *tab = '\0';
    const char* source = line;
    const char* target = tab + 1;
    if (lstat(target, &st) == 0 || errno != ENOENT) {
      fprintf(stderr, "target taken: %s\n", target);
      return 1;
    }
    if (lstat(source, &st) != 0) {
      perror(source);
      return 1;
    }
    *tab = '\t';
    line[len] = '\n';
    if (write(log, line, len + 1) != (ssize_t)(len + 1)) {
      perror("write");
      return 1;
    }
    *tab = '\0';
    line[len] = '\0';
    if (rename(source, target) != 0) {
      perror("rename");
      return 1;
    }
  }
  fclose(list);
  close(log);
  return 0;
}
