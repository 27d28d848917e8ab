/* Threads make and close descriptors while the main thread forks; each child
 * closes what it inherited and leaves with _exit, as subprocess code does
 * between fork and exec (all of it async-signal-safe, legal after fork). A
 * child that has not ended after 10 s is stuck. Exit 0: every child ended. */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

static atomic_int stop;

static void* churn(void* unused) {
  (void)unused;
  while (!atomic_load(&stop)) {
    int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) close(fd);
  }
  return NULL;
}

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 200;
  for (int i = 0; i < 8; ++i) open("/dev/null", O_RDONLY);
  pthread_t threads[4];
  for (int i = 0; i < 4; ++i) pthread_create(&threads[i], NULL, churn, NULL);
  for (int round = 0; round < rounds; ++round) {
    pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
      for (int fd = 3; fd < 64; ++fd) close(fd);
      _exit(0);
    }
    int status = 0;
    for (int waited_ms = 0;; ++waited_ms) {
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      if (waited_ms > 10000) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        fprintf(stderr, "child of round %d hung\n", round);
        return 1;
      }
      usleep(1000);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "child of round %d failed: status %#x\n", round, status);
      return 1;
    }
  }
  atomic_store(&stop, 1);
  for (int i = 0; i < 4; ++i) pthread_join(threads[i], NULL);
  return 0;
}
