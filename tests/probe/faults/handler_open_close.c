/* A timer signal whose handler opens and closes a file (both async-signal-safe)
 * while the main thread allocates and frees. Exit 0: the handler ran, every
 * open in it succeeded, and the heap held. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

static volatile sig_atomic_t handled, failed;

static void on_alarm(int sig) {
  (void)sig;
  int fd = open("/dev/null", O_RDONLY);
  if (fd < 0 || close(fd) != 0) failed = 1;
  ++handled;
}

int main(int argc, char** argv) {
  long rounds = argc > 1 ? atol(argv[1]) : 2000000;
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = on_alarm;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGALRM, &action, NULL) != 0) return 2;
  struct itimerval every = {{0, 100}, {0, 100}};
  if (setitimer(ITIMER_REAL, &every, NULL) != 0) return 2;
  void* kept[64] = {0};
  for (long i = 0; i < rounds || handled < 50; ++i) {
    size_t slot = (size_t)i % 64;
    free(kept[slot]);
    kept[slot] = malloc(16 + (size_t)(i % 97) * 8);
    if (kept[slot] == NULL) return 2;
    memset(kept[slot], 0x5a, 16);
  }
  struct itimerval off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &off, NULL);
  for (int i = 0; i < 64; ++i) free(kept[i]);
  if (failed) {
    fprintf(stderr, "an open or close in the handler failed\n");
    return 1;
  }
  printf("handled\n");
  return 0;
}
