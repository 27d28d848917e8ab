/* A thread with a pending cancellation calls socket(), which is not a
 * cancellation point, and is then cancelled at the next one. Exit 0: the
 * thread ended cancelled, the process lives on. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

static atomic_int go;
static atomic_int made = -1;

static void* body(void* unused) {
  (void)unused;
  while (!atomic_load(&go)) {
  }
  atomic_store(&made, socket(AF_UNIX, SOCK_DGRAM, 0));
  pthread_testcancel();
  return NULL;
}

int main(void) {
  pthread_t thread;
  if (pthread_create(&thread, NULL, body, NULL) != 0) return 2;
  pthread_cancel(thread);
  atomic_store(&go, 1);
  void* result = NULL;
  pthread_join(thread, &result);
  if (result != PTHREAD_CANCELED || atomic_load(&made) < 0) {
    fprintf(stderr, "not cancelled, or no socket\n");
    return 1;
  }
  printf("cancelled after socket\n");
  return 0;
}
