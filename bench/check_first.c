/* Floor for a tool that checks every move before it makes the first one, as
 * tolvasp must: first one lstat(2) of every target (all must be free), then
 * per path one lstat(2) of the target and of the source, one write(2) of a
 * plain history line and one rename(2). Same list and arguments as
 * rename_logged; the difference between the two is the price of checking
 * everything first. Usage: check_first LIST FROM TO LOG */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int readList(const char* path, char*** out, long* count) {
  FILE* list = fopen(path, "r");
  if (list == NULL) {
    perror(path);
    return 1;
  }
  long cap = 1024, n = 0;
  char** lines = malloc((size_t)cap * sizeof *lines);
  char line[4096];
  while (lines != NULL && fgets(line, sizeof line, list) != NULL) {
    line[strcspn(line, "\n")] = '\0';
    if (n == cap) {
      cap *= 2;
      lines = realloc(lines, (size_t)cap * sizeof *lines);
      if (lines == NULL) {
        break;
      }
    }
    lines[n++] = strdup(line);
  }
  fclose(list);
  if (lines == NULL) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  *out = lines;
  *count = n;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s LIST FROM TO LOG\n", argv[0]);
    return 2;
  }
  char** stems;
  long n;
  if (readList(argv[1], &stems, &n) != 0) {
    return 1;
  }
  const char* from = argv[2];
  const char* to = argv[3];
  char source[4096], target[4096], record[8192 + 32];
  struct stat st;
  for (long i = 0; i < n; ++i) {
    snprintf(target, sizeof target, "%s%s", stems[i], to);
    if (lstat(target, &st) == 0 || errno != ENOENT) {
      fprintf(stderr, "%s: target exists or cannot be looked up\n", target);
      return 1;
    }
  }
  int log = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  if (log < 0) {
    perror(argv[4]);
    return 1;
  }
  for (long i = 0; i < n; ++i) {
    snprintf(source, sizeof source, "%s%s", stems[i], from);
    snprintf(target, sizeof target, "%s%s", stems[i], to);
    if (lstat(target, &st) == 0 || errno != ENOENT) {
      fprintf(stderr, "%s: target exists or cannot be looked up\n", target);
      return 1;
    }
    if (lstat(source, &st) != 0 || S_ISDIR(st.st_mode)) {
      fprintf(stderr, "%s: missing or a directory\n", source);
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
  }
  close(log);
  fprintf(stderr, "%ld renamed\n", n);
  return 0;
}
