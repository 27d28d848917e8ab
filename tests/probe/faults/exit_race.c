/* Threads still make and close descriptors while main returns: the process
 * must end with main's status, whatever the threads were doing. Each thread
 * also works on a high number of its own, whose record the exit-time teardown
 * of a tracker reaches first. */
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kThreads = 6 };
static atomic_int started;

static void* churn(void* arg) {
  const int high = 4000 + (int)(intptr_t)arg;
  atomic_fetch_add(&started, 1);
  for (;;) {
    int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0 && dup2(fd, high) == high) close(high);
    int pair[2];
    if (pipe(pair) == 0) {
      close(pair[0]);
      close(pair[1]);
    }
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (s >= 0) close(s);
    if (fd >= 0) close(fd);
  }
  return NULL;
}

int main(void) {
  pthread_t threads[kThreads];
  for (intptr_t i = 0; i < kThreads; ++i) pthread_create(&threads[i], NULL, churn, (void*)i);
  while (atomic_load(&started) < kThreads) usleep(100);
  usleep(1000);
  return 0;
}
