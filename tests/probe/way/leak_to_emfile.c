// Opens /dev/null until the limit refuses, keeps every descriptor and exits
// normally: the report must count each one, and what the program writes to
// standard error must be what it writes bare.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  const int most = argc > 1 ? atoi(argv[1]) : 1 << 20;
  int held = 0;
  for (; held < most; ++held) {
    if (open("/dev/null", O_RDONLY) < 0) {
      fprintf(stderr, "open: %s\n", strerror(errno));
      break;
    }
  }
  printf("held %d\n", held);
  return 0;
}
