#include "code_paths.h"

#include <stacktally/stacktally.h>

// The empty asm after each call keeps the call from becoming a jump, which
// would take the caller's frame off the stack.
#define KEEP_FRAME() asm volatile("" ::: "memory")

namespace code_paths {

__attribute__((noinline)) void record_via_alpha(int index) {
  add_backtrace(index);
  KEEP_FRAME();
}

__attribute__((noinline)) void record_via_beta(int index) {
  add_backtrace(index);
  KEEP_FRAME();
}

__attribute__((noinline)) void record_at_depth(int index, int depth) {
  if (depth > 0) {
    record_at_depth(index, depth - 1);
  } else {
    add_backtrace(index);
  }
  KEEP_FRAME();
}

}  // namespace code_paths
