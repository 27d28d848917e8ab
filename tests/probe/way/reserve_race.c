// Threads that name the top number (dup2 onto it, close it, ask about it)
// while others fill the table up to just below it and empty it again, round
// after round: the probe's reserve, given up, taken again and moved all the
// while, must never close, replace or answer for a descriptor of the
// program's. Prints "ok", or what went wrong.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kFiles = 32, kNamerRounds = 3000, kFillRounds = 12, kFillers = 2 };

static int g_top;
static int g_files[kFiles];
static ino_t g_inodes[kFiles];
static int g_faults;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

static void fault(const char* what, long result) {
  pthread_mutex_lock(&g_lock);
  if (g_faults++ < 5) printf("fault: %s: %ld %s\n", what, result, strerror(errno));
  pthread_mutex_unlock(&g_lock);
}

static void* namer(void* unused) {
  (void)unused;
  for (int i = 0; i < kNamerRounds; ++i) {
    long r = dup2(g_files[i % kFiles], g_top);
    if (r != g_top) fault("dup2 onto the top", r);
    struct stat st;
    if (fstat(g_top, &st) != 0 || st.st_ino != g_inodes[i % kFiles]) fault("the top is not the file dup2 put there", r);
    r = close(g_top);
    if (r != 0) fault("close of the top", r);
    errno = 0;
    r = close(g_top);
    if (r != -1 || errno != EBADF) fault("second close of the top", r);
    errno = 0;
    r = fcntl(g_top, F_GETFD);
    if (r != -1 || errno != EBADF) fault("F_GETFD of the closed top", r);
  }
  return NULL;
}

// Fills the table from the bottom up to a little below the top, then empties
// what it filled. It stops four short: the reserve, moved aside from the top
// that the namer uses, takes a number just below it, and a program that takes
// the lowest free number meets it only at its last few.
static void* filler(void* unused) {
  (void)unused;
  static __thread int made[2048];
  for (int round = 0; round < kFillRounds; ++round) {
    int n = 0;
    for (;;) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      if (fd >= g_top - 4) {
        close(fd);
        break;
      }
      made[n++] = fd;
      if (n == (int)(sizeof(made) / sizeof(made[0]))) break;
    }
    while (n > 0) close(made[--n]);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  g_top = (int)limit.rlim_cur - 1;
  for (int k = 0; k < kFiles; ++k) {
    char name[4096];
    snprintf(name, sizeof(name), "%s/f%d", argv[1], k);
    g_files[k] = open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    struct stat st;
    if (g_files[k] < 0 || fstat(g_files[k], &st) != 0) return 2;
    g_inodes[k] = st.st_ino;
  }
  pthread_t threads[1 + kFillers];
  pthread_create(&threads[0], NULL, namer, NULL);
  for (int i = 0; i < kFillers; ++i) pthread_create(&threads[1 + i], NULL, filler, NULL);
  for (int i = 0; i < 1 + kFillers; ++i) pthread_join(threads[i], NULL);
  for (int k = 0; k < kFiles; ++k) {
    struct stat st;
    if (fstat(g_files[k], &st) != 0 || st.st_ino != g_inodes[k]) fault("a file of the program's was lost", k);
  }
  if (g_faults == 0) printf("ok\n");
  return 0;
}
