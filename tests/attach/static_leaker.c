/* A statically linked program for the attach tests: no dynamic loader, no
 * shared C library, the system calls made from the program's own copy of
 * it. It opens and closes a file all the time and, on SIGUSR1, leaks two
 * through leak_two and says which: "leaked A B". */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

static volatile sig_atomic_t leak_request, stop;

static void on_usr1(int sig) { (void)sig; leak_request = 1; }
static void on_term(int sig) { (void)sig; stop = 1; }

__attribute__((noinline)) int leaky_open(void) {
  int fd = open("/etc/hostname", O_RDONLY);
  __asm__ volatile("" : "+r"(fd));
  return fd;
}

/* One call site for both, so that both have one stack. */
__attribute__((noinline)) void leak_two(void) {
  static volatile int count = 2;  /* a loop the compiler cannot unroll */
  int fds[2];
  for (int i = 0; i < count && i < 2; ++i) fds[i] = leaky_open();
  printf("leaked %d %d\n", fds[0], fds[1]);
  fflush(stdout);
}

int main(void) {
  signal(SIGUSR1, on_usr1);
  signal(SIGTERM, on_term);
  printf("ready\n");
  fflush(stdout);
  while (!stop) {
    close(open("/etc/passwd", O_RDONLY));
    usleep(1000);
    if (leak_request) {
      leak_request = 0;
      leak_two();
    }
  }
  return 0;
}
