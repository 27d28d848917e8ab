/* The close-every-descriptor loop of daemons, up to a soft limit raised as far
 * as 65536: every close from the first free number up fails with EBADF. Prints
 * how much the resident set grew for it; exit 77 when descriptors from 4096 up
 * cannot be had here. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

static long resident_kb(void) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long kb = -1;
  while (f != NULL && fgets(line, sizeof(line), f) != NULL)
    if (strncmp(line, "VmRSS:", 6) == 0) kb = atol(line + 6);
  if (f != NULL) fclose(f);
  return kb;
}

int main(void) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  rlim_t want = limit.rlim_max < 65536 ? limit.rlim_max : 65536;
  limit.rlim_cur = want;
  if (want <= 4096 || setrlimit(RLIMIT_NOFILE, &limit) != 0) return 77;
  long before = resident_kb();
  int failures = 0;
  for (int fd = 3; fd < (int)want; ++fd)
    if (close(fd) != 0 && errno == EBADF) ++failures;
  long after = resident_kb();
  printf("resident set grew by %ld kB\n", after - before);
  fprintf(stderr, "closes failing with EBADF: %d\n", failures);
  return failures > 0 ? 0 : 1;
}
