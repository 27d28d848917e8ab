/* Calls that fail, each with its result and errno: the same text bare and
 * under any interposer. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

/* The errno argument is read before printf runs, so printing cannot alter it, and a success shows
   0 because errno means nothing then. Clearing it afterwards keeps one call's error from showing
   under a later call that fails without setting any. */
static void show(const char* call, long result) {
  printf("%s = %ld, errno %d\n", call, result, result < 0 ? errno : 0);
  errno = 0;
}

int main(void) {
  int fd = open("/dev/null", O_RDONLY);
  sigset_t mask;
  sigemptyset(&mask);
  int pair[2];
  DIR* none = NULL;
  show("closedir(NULL)", closedir(none));
  show("close(-1)", close(-1));
  show("close(4999)", close(4999));
  show("close(1 << 20)", close(1 << 20));
  show("dup(-1)", dup(-1));
  show("dup2(-1, fd)", dup2(-1, fd));
  /* A success returns fd itself, a number that depends on what was already open, so it is reduced
     to 0 to keep the text the same everywhere. */
  show("dup2(fd, fd)", dup2(fd, fd) == fd ? 0 : -1);
  show("dup2(4999, 4999)", dup2(4999, 4999));
  show("dup3(fd, fd, 0)", dup3(fd, fd, 0));
  show("fcntl(-1, F_DUPFD)", fcntl(-1, F_DUPFD, 0));
  show("signalfd(-5)", signalfd(-5, &mask, 0));
  show("socketpair(-1)", socketpair(-1, SOCK_STREAM, 0, pair));
  show("socket(-1)", socket(-1, SOCK_STREAM, 0));
  show("opendir(missing)", opendir("/nonexistent/dir") == NULL ? -1 : 0);
  show("fopen(missing)", fopen("/nonexistent/file", "r") == NULL ? -1 : 0);
  show("open(missing)", open("/nonexistent/file", O_RDONLY));
  show("close_range(9, 8)", close_range(9, 8, 0));
  show("close(fd)", close(fd));
  show("close(fd) again", close(fd));
  return 0;
}
