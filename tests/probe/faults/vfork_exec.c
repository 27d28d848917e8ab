// The classic uses of vfork: a child that reports a failed exec through the
// memory it shares with its parent, a child of that child doing the same, a
// child that sets a signal's handler of its own before its exec, and posix_spawn, which the C
// library builds on a vfork of its own. Prints what the parent saw.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static volatile int g_child_errno;
static volatile int g_grandchild_errno;
static volatile int g_child_ran;

static void on_term(int sig) { (void)sig; }
static void on_term_in_child(int sig) { (void)sig; }

static int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(int argc, char** argv) {
  // "flat": no vfork inside the child, for a runtime whose own vfork keeps one
  // return address per thread (AddressSanitizer's), and so sends the parent
  // back along the child's path after a nested one, bare as well.
  const int nested = argc < 2 || strcmp(argv[1], "flat") != 0;
  signal(SIGTERM, on_term);
  pid_t pid = vfork();
  if (pid == 0) {
    g_child_ran = 1;
    signal(SIGTERM, on_term_in_child);
    pid_t inner = nested ? vfork() : -1;
    if (inner == 0) {
      execl("/nonexistent/grandchild", "grandchild", (char*)NULL);
      g_grandchild_errno = errno;
      _exit(126);
    }
    if (inner > 0) wait_for(inner);
    execl("/nonexistent/child", "child", (char*)NULL);
    g_child_errno = errno;
    _exit(127);
  }
  if (pid < 0) return 2;
  // Read before the wait: the parent ran only once the child had let go.
  const int ran_first = g_child_ran;
  const int status = wait_for(pid);
  printf("child ran first: %d\n", ran_first);
  printf("child's exec errno: %d, status %d\n", g_child_errno, status);
  if (nested) printf("grandchild's exec errno: %d\n", g_grandchild_errno);
  struct sigaction now;
  sigaction(SIGTERM, NULL, &now);
  printf("parent's SIGTERM handler kept: %s\n", now.sa_handler == on_term ? "yes" : "no");

  pid_t spawned = -1;
  char* spawn_argv[] = {"true", NULL};
  const int spawn_error = posix_spawn(&spawned, "/bin/true", NULL, NULL, spawn_argv, environ);
  printf("posix_spawn: %s, status %d\n", strerror(spawn_error), spawn_error == 0 ? wait_for(spawned) : -1);
  const int missing = posix_spawn(&spawned, "/nonexistent/spawned", NULL, NULL, spawn_argv, environ);
  printf("posix_spawn of a missing program: %s\n", strerror(missing));
  return 0;
}
