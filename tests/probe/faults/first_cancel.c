/* The process's first pthread_cancel, aimed at a thread whose first socket()
 * is the process's first recorded call: the walk of its stack reads the maps
 * and the symbols of every library (open, read, pread and close, cancellation
 * points all). socket() is none, and the C library declares it noexcept: a
 * thread cancelled inside it ends the process. The thread must be cancelled
 * at its own next cancellation point, the close after it. Exit 0: it was, and
 * the process lives on. argv: a seed, the longest wait in microseconds. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static atomic_int go;

static void* body(void* unused) {
  (void)unused;
  while (!atomic_load(&go)) {
  }
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) return (void*)1;
    close(fd);
  }
}

static long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000L + t.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  srand((unsigned)atoi(argv[1]) ^ (unsigned)getpid());
  const long wait_ns = (long)(rand() % (atoi(argv[2]) + 1)) * 1000;
  pthread_t thread;
  if (pthread_create(&thread, NULL, body, NULL) != 0) return 2;
  const long start = now_ns();
  atomic_store(&go, 1);
  while (now_ns() - start < wait_ns) {
  }
  pthread_cancel(thread);
  void* result = NULL;
  pthread_join(thread, &result);
  if (result != PTHREAD_CANCELED) {
    fprintf(stderr, "the thread ended by itself (%ld)\n", (long)result);
    return 1;
  }
  printf("cancelled\n");
  return 0;
}
