// The measured loop of the attach benchmark: waits until a byte arrives on
// standard input (the attacher is in place), then runs N rounds of either
// open+close ("pairs") or a call that makes no descriptor ("getppid"), and
// prints the loop's own time in nanoseconds.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const bool pairs = strcmp(argv[1], "pairs") == 0;
  const long n = atol(argv[2]);
  printf("ready\n");
  fflush(stdout);
  char go;
  if (read(0, &go, 1) != 1) return 3;
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long i = 0; i < n; ++i) {
    if (pairs) {
      const int fd = open("/dev/null", O_RDONLY);
      if (fd < 0) return 1;
      close(fd);
    } else {
      getppid();
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  printf("%lld\n", (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec));
  return 0;
}
