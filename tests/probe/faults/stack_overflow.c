/* Recurses until the stack runs out: the process dies of SIGSEGV. */
#include <stdio.h>
#include <stdlib.h>

static int deeper(volatile char* previous) {
  volatile char frame[1024];
  frame[0] = previous != NULL ? previous[0] : 1;
  return deeper(frame) + frame[0];
}

int main(void) {
  fflush(stdout);
  return deeper(NULL);
}
