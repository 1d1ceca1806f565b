/* What one lstat(2) costs, asked for the first time and asked again, for
 * the names DIR/img_NNNNNNN.EXT (N from 0 to COUNT-1), as bench/run.sh makes
 * them: the price planning pays for every target before the first move.
 * Usage: lookup_cost DIR EXT COUNT */
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s DIR EXT COUNT\n", argv[0]);
    return 2;
  }
  const long count = atol(argv[3]);
  if (count <= 0) {
    fprintf(stderr, "COUNT must be positive\n");
    return 2;
  }
  char path[4096];
  struct stat st;
  for (int pass = 1; pass <= 2; ++pass) {
    double start = now();
    for (long i = 0; i < count; ++i) {
      snprintf(path, sizeof path, "%s/img_%07ld.%s", argv[1], i, argv[2]);
      (void)lstat(path, &st);
    }
    printf("%s lookup: %.2f us per name\n", pass == 1 ? "first" : "again",
           (now() - start) * 1e6 / (double)count);
  }
  return 0;
}
