// The program's own connect to the log daemon's path: bare it fails (there is
// no daemon here) and the socket stays as it was made. Prints what it saw.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(void) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 2;
  struct sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, "/dev/socket/logdw");
  const int result = connect(fd, (const struct sockaddr*)&address, sizeof(address));
  const int error = errno;
  printf("connect %d %s, %s\n", result, result == 0 ? "-" : strerrorname_np(error),
         (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 ? "non-blocking" : "blocking");
  close(fd);
  return 0;
}
