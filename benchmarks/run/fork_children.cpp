// The measured program of the per-process cost: N children, each forked, each
// making 4 descriptors it never closes, each leaving through exit(). Prints the
// time from the first fork to the last child reaped, in nanoseconds, the
// children's minor page faults, so that the program's own start-up stays out,
// and the largest resident set of a child, in kilobytes.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const int children = argc > 1 ? atoi(argv[1]) : 200;
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int i = 0; i < children; ++i) {
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      for (int j = 0; j < 4; ++j) {
        if (open("/dev/null", O_RDONLY) < 0) _exit(2);
      }
      exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const long long ns = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  printf("%lld %ld %ld\n", ns, usage.ru_minflt, usage.ru_maxrss);
  return 0;
}
