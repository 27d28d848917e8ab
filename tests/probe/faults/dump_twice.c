// Dumps twice in a forked child, on the report signal, with different things
// open each time: first two descriptors held from the parent, each with a
// stack of its own, and a number past the tracker's table made at the site of
// a recorded stack; then, with all but one held from the parent closed, that
// one, a number past the table made at another site, and one at the first
// site again, with a stack recorded there by another caller. Each
// record file is copied aside ("dump1", "dump2" in the probe's directory), and
// before each dump the child writes to standard output how many descriptors it
// has open, so that the caller can check each dump against what was there.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// One call site each: every number made here has the same site (and not the
// caller's, as a tail call would have it).
__attribute__((noinline)) static int dup_here(int fd, int to) {
  volatile int made = dup2(fd, to);
  return made;
}
__attribute__((noinline)) static int dup_elsewhere(int fd, int to) {
  // Not the same code as dup_here's, which the compiler would fold into one.
  volatile int made = dup3(fd, to, O_CLOEXEC);
  return made;
}
__attribute__((noinline)) static int open_one(void) {
  volatile int made = open("/dev/null", O_RDONLY);
  return made;
}
__attribute__((noinline)) static int open_another(void) {
  // Not the same code as open_one's, which the compiler would fold into one.
  volatile int made = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return made;
}

// The same site as the first dump's, reached by another caller: another stack.
__attribute__((noinline)) static int dup_from_another_caller(int fd) {
  volatile int low = dup_here(fd, 21);
  volatile int high = dup_here(fd, 9002);
  return low == 21 && high == 9002 ? 0 : -1;
}

static int count_open(void) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == NULL) return -1;
  int n = 0;
  for (struct dirent* e; (e = readdir(dir)) != NULL;)
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n - 1;  // less the listing's own
}

static int keep(const char* dir, int n) {
  printf("open before dump%d: %d\n", n, count_open());
  fflush(stdout);
  raise(SIGUSR2);
  char from[4096], to[4096];
  snprintf(from, sizeof(from), "%s/track_u%d_p%d", dir, (int)getuid(), (int)getpid());
  snprintf(to, sizeof(to), "%s/dump%d", dir, n);
  return rename(from, to);
}

int main(void) {
  const char* dir = getenv("STACKTALLY_PROBE_DIR");
  if (dir == NULL) return 2;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 9100) {
    fprintf(stderr, "the descriptor limit is too low for numbers past the table\n");
    return 77;
  }
  if (limit.rlim_cur < 9100) {
    limit.rlim_cur = 9100;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 77;
  }
  // Two groups held from the parent: the first dump's, then the second's one.
  const int held = open_one();
  const int still_held = open_another();
  if (held < 0 || still_held < 0) return 2;
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    const int low = dup_here(held, 20);
    const int high = dup_here(held, 9000);
    if (low != 20 || high != 9000 || keep(dir, 1) != 0) _exit(3);
    close(low);
    close(high);
    close(held);
    if (dup_elsewhere(0, 9001) != 9001 || dup_from_another_caller(still_held) != 0 || keep(dir, 2) != 0)
      _exit(3);
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}
