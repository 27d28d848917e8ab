/* Recurses until the stack runs out: the process dies of SIGSEGV. argv[1]
 * "thread": in a new thread that has made no descriptor. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int deeper(volatile char* previous) {
  volatile char frame[1024];
  frame[0] = previous != NULL ? previous[0] : 1;
  return deeper(frame) + frame[0];
}

static void* overflow(void* unused) {
  (void)unused;
  deeper(NULL);
  return NULL;
}

int main(int argc, char** argv) {
  fflush(stdout);
  if (argc > 1 && strcmp(argv[1], "thread") == 0) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, overflow, NULL) != 0) return 2;
    pthread_join(thread, NULL);
    return 3;
  }
  return deeper(NULL);
}
