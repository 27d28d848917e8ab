// The measured loop of the attach benchmark: waits until a byte arrives on
// standard input (the attacher is in place), then runs N rounds of either
// open+close ("pairs", or "deep-pairs" below 64 KiB of frames) or a call that
// makes no descriptor ("getppid"), and prints the loop's own time in
// nanoseconds.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

// The loop itself, at the bottom of `depth` frames of 1 KiB each, so that
// what is above its stack pointer is as deep as a real program's stack and
// a stack copy of any size has that much to copy ("deep-pairs").
__attribute__((noinline)) long run(bool pairs, long n, int depth);

__attribute__((noinline)) long nested(bool pairs, long n, int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  const long ns = run(pairs, n, depth - 1);
  return ns + frame[0] - frame[0];
}

long run(bool pairs, long n, int depth) {
  if (depth > 0) return nested(pairs, n, depth);
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long i = 0; i < n; ++i) {
    if (pairs) {
      const int fd = open("/dev/null", O_RDONLY);
      if (fd < 0) return -1;
      close(fd);
    } else {
      getppid();
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  return (end.tv_sec - start.tv_sec) * 1000000000L + (end.tv_nsec - start.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const bool deep = strcmp(argv[1], "deep-pairs") == 0;
  const bool pairs = deep || strcmp(argv[1], "pairs") == 0;
  const long n = atol(argv[2]);
  printf("ready\n");
  fflush(stdout);
  char go;
  if (read(0, &go, 1) != 1) return 3;
  const long ns = run(pairs, n, deep ? 64 : 0);
  if (ns < 0) return 1;
  printf("%ld\n", ns);
  return 0;
}
