/* Code as a program's own C code may be built: without unwind tables. It is
 * compiled twice, keeping the frame pointer and not, under two names. */
#include <stdint.h>

#ifndef NO_TABLES_NAME
#error "NO_TABLES_NAME names the function"
#endif

/* The return address of the last call of the callback, for the test to find in
 * the walk. */
uintptr_t NO_TABLES_RETURN;

__attribute__((noinline)) void NO_TABLES_NAME(void (*callback)(void*), void* arg) {
  callback(arg);
  NO_TABLES_RETURN = (uintptr_t)__builtin_return_address(0);
  __asm__ __volatile__("" ::: "memory");
}
