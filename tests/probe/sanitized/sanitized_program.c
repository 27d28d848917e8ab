// A program of the kind that test suites build with a sanitizer: it leaks one
// descriptor (for stacktally-run's report), keeps a few threads busy opening
// and closing files (the probe's own work, for the sanitizer to watch), and
// then makes the one fault its argument names, for the sanitizer's report.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Out of the optimiser's reach, so that each fault happens as written.
static volatile int g_shared;
static char* volatile g_kept;

static void* open_and_close(void* arg) {
  (void)arg;
  for (int i = 0; i < 200; ++i) {
    int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) close(fd);
  }
  return NULL;
}

static void* racer(void* arg) {
  (void)arg;
  for (int i = 0; i < 1000; ++i) g_shared = g_shared + 1;
  return NULL;
}

// Both made on one line: which of them the race detector names first varies
// from run to run.
static void two_threads(void* (*body)(void*)) {
  pthread_t threads[2];
  for (int i = 0; i < 2; ++i) pthread_create(&threads[i], NULL, body, NULL);
  for (int i = 0; i < 2; ++i) pthread_join(threads[i], NULL);
}

static int use_after_free(void) {
  char* block = malloc(16);
  strcpy(block, "freed");
  free(block);
  return block[1];
}

static int leak(void) {
  g_kept = malloc(48);
  memset(g_kept, 1, 48);
  g_kept = NULL;
  return 0;
}

static int overflow(int by) {
  int big = INT_MAX - 1;
  return big + by;
}

int main(int argc, char** argv) {
  const char* fault = argc > 1 ? argv[1] : "none";
  if (open("/dev/null", O_RDONLY) < 0) return 2;
  two_threads(open_and_close);
  int result = 0;
  if (strcmp(fault, "use-after-free") == 0) {
    result = use_after_free();
  } else if (strcmp(fault, "leak") == 0) {
    result = leak();
  } else if (strcmp(fault, "race") == 0) {
    two_threads(racer);
  } else if (strcmp(fault, "overflow") == 0) {
    result = overflow(argc) < 0 ? 0 : 1;
  }
  printf("done %s\n", fault);
  return result == 0 ? 0 : 3;
}
