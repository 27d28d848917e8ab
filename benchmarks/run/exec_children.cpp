// The measured program of the price of an exec: N children, each forked and
// exec'ing /bin/true, with the program's own environment ("full") or one
// that holds nothing of the probe's ("cleaned", as env -i gives). Prints the
// time from the first fork to the last child reaped, in nanoseconds.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  const int children = argc > 1 ? atoi(argv[1]) : 100;
  const bool cleaned = argc > 2 && strcmp(argv[2], "cleaned") == 0;
  char path[] = "PATH=/usr/bin:/bin";
  char* bare[] = {path, nullptr};
  char* const* env = cleaned ? bare : environ;
  char name[] = "/bin/true";
  char* args[] = {name, nullptr};
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int i = 0; i < children; ++i) {
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      execve(name, args, env);
      _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  printf("%lld\n", (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec));
  return 0;
}
