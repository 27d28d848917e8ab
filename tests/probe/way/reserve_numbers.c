// Uses numbers a runtime might hold for itself ("top" is the highest its limit
// allows): every call on them must answer as bare, and what the program
// writes through them must land in its own file. Prints each answer.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

static void say(int n, const char* what, long result) {
  printf("%d %s: %ld %s\n", n, what, result, result < 0 ? strerrorname_np(errno) : "-");
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  const int file = open(argv[1], O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (file < 0) return 2;
  for (int i = 2; i < argc; ++i) {
    const int n = strcmp(argv[i], "top") == 0 ? (int)limit.rlim_cur - 1 : atoi(argv[i]);
    say(n, "close", close(n));
    say(n, "fcntl F_GETFD", fcntl(n, F_GETFD));
    say(n, "dup", dup(n));
    say(n, "F_DUPFD from it lands on it", fcntl(file, F_DUPFD, n) == n ? 0 : -1);
    say(n, "close again", close(n));
    say(n, "dup2 onto it", dup2(file, n) == n ? 0 : -1);
    say(n, "write", write(n, "data\n", 5));
    say(n, "dup3 onto it", dup3(file, n, O_CLOEXEC) == n ? 0 : -1);
    say(n, "write again", write(n, "more\n", 5));
    say(n, "close_range over it", syscall(SYS_close_range, (unsigned)n, (unsigned)n, 0u));
    say(n, "close after the range", close(n));
  }
  char text[4096] = {0};
  say(file, "pread", pread(file, text, sizeof(text) - 1, 0));
  printf("file holds:\n%s", text);
  return 0;
}
