// Leaks one descriptor from each of N different stacks (a recursion N deep
// opens once at each depth), then kills itself: its section comes from the
// mirror alone, which must hold every descriptor whatever room it had for the
// stacks.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((noinline)) static void leak_at(int depth) {
  if (depth > 0) leak_at(depth - 1);
  if (open("/dev/null", O_RDONLY) < 0) exit(2);
  __asm__ volatile("" ::: "memory");  // not a tail call: each depth keeps its frame
}

int main(int argc, char** argv) {
  leak_at(argc > 1 ? atoi(argv[1]) - 1 : 9);
  kill(getpid(), SIGKILL);
  return 1;
}
