// Uses the highest number its limit allows, the one a runtime would hold for
// itself: every call on it must answer as bare, and what the program writes
// through it must land in its own file. Prints each answer.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

static void say(const char* what, long result) {
  printf("%s: %ld %s\n", what, result, result < 0 ? strerrorname_np(errno) : "-");
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  const int top = (int)limit.rlim_cur - 1;
  say("close(top)", close(top));
  say("fcntl(top, F_GETFD)", fcntl(top, F_GETFD));
  say("dup(top)", dup(top));
  const int file = open(argv[1], O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (file < 0) return 2;
  say("fcntl(file, F_DUPFD, top) is top", fcntl(file, F_DUPFD, top) == top ? 0 : -1);
  say("close(top) again", close(top));
  say("dup2(file, top) is top", dup2(file, top) == top ? 0 : -1);
  say("write(top)", write(top, "data\n", 5));
  say("dup3(file, top, O_CLOEXEC) is top", dup3(file, top, O_CLOEXEC) == top ? 0 : -1);
  say("write(top) again", write(top, "more\n", 5));
  say("close_range(4, top)", syscall(SYS_close_range, 4u, (unsigned)top, 0u));
  say("close(top) after the range", close(top));
  char text[64] = {0};
  say("pread(file)", pread(file, text, sizeof(text) - 1, 0));
  printf("file holds: %s", text);
  return 0;
}
