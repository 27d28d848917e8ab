/* A C program built the way gcc builds C by default: on 32-bit ARM that makes
 * no unwind tables, so no walker can step out of its functions. Five files
 * leak on one path, three sockets on another. */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

/* Each keeps its frame (no tail call), as most callers' do. */
__attribute__((noinline)) static int open_config(void) {
  const int fd = open("/dev/null", O_RDONLY);
  __asm__ volatile("" ::: "memory");
  return fd;
}
__attribute__((noinline)) static int open_socket(void) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  __asm__ volatile("" ::: "memory");
  return fd;
}

/* With an argument, it dies by SIGKILL instead of exiting: no dump. */
int main(int argc, char** argv) {
  (void)argv;
  for (int i = 0; i < 5; ++i)
    if (open_config() < 0) return 1;
  for (int i = 0; i < 3; ++i)
    if (open_socket() < 0) return 1;
  if (argc > 1) kill(getpid(), SIGKILL);
  return 0;
}
