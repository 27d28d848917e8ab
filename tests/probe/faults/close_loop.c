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

/* Read through one descriptor opened before the loop, so that the loop is all
 * that happens between the two readings: opening the file again would record a
 * new call site under the probe, and its first lookup is not the loop's cost. */
static long resident_kb(int statm) {
  char text[128];
  ssize_t n = pread(statm, text, sizeof(text) - 1, 0);
  if (n <= 0) return -1;
  text[n] = '\0';
  long pages = 0, resident = 0;
  if (sscanf(text, "%ld %ld", &pages, &resident) != 2) return -1;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int main(void) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  rlim_t want = limit.rlim_max < 65536 ? limit.rlim_max : 65536;
  limit.rlim_cur = want;
  if (want <= 4096 || setrlimit(RLIMIT_NOFILE, &limit) != 0) return 77;
  int statm = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (statm < 0) return 2;
  int failures = 0;
  /* A first pass over the low numbers runs every path of the loop once, so
   * that an emulator's translation of that code (qemu-user grows its code
   * buffer by whole megabytes) is not counted as the loop's memory; the
   * numbers past it, where the probe's tables lie, are the measured ones. */
  int fd = 3;
  for (; fd < 64; ++fd)
    if (fd != statm && close(fd) != 0 && errno == EBADF) ++failures;
  long before = resident_kb(statm);
  for (; fd < (int)want; ++fd)
    if (fd != statm && close(fd) != 0 && errno == EBADF) ++failures;
  long after = resident_kb(statm);
  close(statm);
  printf("resident set grew by %ld kB\n", after - before);
  fprintf(stderr, "closes failing with EBADF: %d\n", failures);
  return failures > 0 ? 0 : 1;
}
