// Opens /dev/null until the limit refuses (or "most" times), keeps every
// descriptor and exits normally: the report must count each one, and what the
// program writes to standard error must be what it writes bare. With a second
// argument it first lowers its own descriptor limit to that.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

int main(int argc, char** argv) {
  const int most = argc > 1 ? atoi(argv[1]) : 1 << 20;
  if (argc > 2) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    limit.rlim_cur = (rlim_t)atoi(argv[2]);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  }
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
