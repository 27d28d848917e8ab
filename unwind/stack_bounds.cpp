#include "stack_bounds.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>

// The top of the main thread's stack: where the loader found argc.
extern "C" void* __libc_stack_end;

namespace unwindstack::internal::stack_bounds {
namespace {

uintptr_t PageOf(uintptr_t address) { return address & ~(kPage - 1); }
uintptr_t PageEnd(uintptr_t address) { return PageOf(address) + kPage; }

// The signal mask call reads its argument from user memory: with an invalid
// `how` it changes nothing and answers EINVAL when the 8 bytes could be read,
// EFAULT when not. About 100 ns a page against some 800 ns for a call of
// process_vm_readv, which is kept for many pages at once, for memcheck (which
// takes the argument for the program's use of those bytes and reports any it
// counts as never written) and where that call is refused.
bool ReadableBySignalMask(uintptr_t page) {
  return syscall(SYS_rt_sigprocmask, ~0L, page, 0L, 8L) != 0 && errno == EINVAL;
}

bool UnderMemcheck() {
#if __has_include(<valgrind/valgrind.h>)
  return RUNNING_ON_VALGRIND != 0;
#else
  return true;  // cannot tell: the way memcheck accepts
#endif
}

// How far below its top a thread's own stack may reach: the stack size limit,
// which the main thread grows to and new threads take by default. A thread
// whose stack is larger walks its deeper frames as a foreign stack, page by
// page: slower, never wrong.
// Asked once per process: a limit raised later only makes deeper frames
// foreign.
uintptr_t OwnStackSpan() {
  static std::atomic<uintptr_t> known{0};
  uintptr_t span = known.load(std::memory_order_relaxed);
  if (span != 0) return span;
  constexpr uintptr_t kLeast = uintptr_t{8} << 20, kMost = uintptr_t{1} << 30;
  rlimit limit{};
  span = getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
             ? kMost
             : std::clamp<uintptr_t>(limit.rlim_cur, kLeast, kMost);
  known.store(span, std::memory_order_relaxed);
  return span;
}

// The top of the thread's own stack above sp, or 0 when sp is on none: the C
// library puts a thread's descriptor at the top of the thread's stack (its own
// or the one the program gave it), and the main thread's stack ends just above
// the loader's __libc_stack_end. Of the two, the nearest above sp; a
// coroutine's stack elsewhere lies far below both, or past a guard page.
uintptr_t OwnStackTop(uintptr_t sp, uintptr_t span) {
  uintptr_t top = 0;
  for (const uintptr_t candidate : {static_cast<uintptr_t>(pthread_self()),
                                    PageEnd(reinterpret_cast<uintptr_t>(__libc_stack_end))}) {
    if (candidate > sp && candidate - sp <= span && (top == 0 || candidate < top)) top = candidate;
  }
  return top;
}

// A walk reads nothing below the stack pointer it started from, and the
// frames of a foreign stack are near each other: a reach farther than this,
// or more checks than this in one walk, is a number that is no frame.
constexpr uintptr_t kForeignStep = uintptr_t{1} << 20;
constexpr unsigned kForeignChecks = 32;

}  // namespace

bool PagesReadable(uintptr_t from, size_t size) noexcept {
  if (size == 0) return true;
  const uintptr_t last_byte = from + size - 1;
  if (last_byte < from) return false;
  const int saved_errno = errno;
  uintptr_t page = PageOf(from);
  size_t pages = (PageOf(last_byte) - page) / kPage + 1;
  bool readable = true;
  constexpr size_t kFewPages = 8;
  if (pages <= kFewPages && !UnderMemcheck()) {
    for (; pages > 0 && readable; --pages, page += kPage) readable = ReadableBySignalMask(page);
    errno = saved_errno;
    return readable;
  }
  // Small enough for a signal handler on a minimal signal stack.
  constexpr size_t kBatch = 64;
  while (readable && pages > 0) {
    iovec remote[kBatch];
    char sink[kBatch];
    const size_t batch = std::min(pages, kBatch);
    for (size_t i = 0; i < batch; ++i)
      remote[i] = {reinterpret_cast<void*>(page + i * kPage), 1};
    iovec local{sink, batch};
    const long got = syscall(SYS_process_vm_readv, static_cast<long>(getpid()), &local, 1L, remote,
                             static_cast<long>(batch), 0L);
    if (got < 0 && (errno == ENOSYS || errno == EPERM || errno == EACCES)) {
      for (size_t i = 0; i < batch && readable; ++i) readable = ReadableBySignalMask(page + i * kPage);
    } else {
      readable = got == static_cast<long>(batch);
    }
    page += batch * kPage;
    pages -= batch;
  }
  errno = saved_errno;
  return readable;
}

// The thread's own stack, if sp lies on it: taken from what this thread has
// checked before, or checked now (only the pages not checked yet).
bool StackRange::TakeOwn(uintptr_t sp) noexcept {
  OwnStack& own = own_stack;
  probes_ = 0;
  if (own.high == 0 || sp < own.low || sp >= own.high) {
    const uintptr_t top = OwnStackTop(sp, OwnStackSpan());
    if (top == 0) return false;
    const uintptr_t page = PageOf(sp);
    const uintptr_t checked_from = own.high == top && own.low > page ? own.low : top;
    if (!PagesReadable(page, checked_from - page)) return false;
    own = {page, top};
  }
  low_ = own.low;
  high_ = own.high;
  own_ = true;
  return true;
}

void StackRange::Start(uintptr_t sp) noexcept {
  if (TakeOwn(sp)) return;
  low_ = PageOf(sp);
  high_ = PageEnd(sp);
}

void StackRange::MoveTo(uintptr_t sp) noexcept {
  if (TakeOwn(sp)) return;
  own_ = false;
  low_ = high_ = PageOf(sp);
}

bool StackRange::Extend(uintptr_t address, uintptr_t end) noexcept {
  // Below the walk's stack, past the top of the thread's own, or a wrap.
  if (address < low_ || own_ || end <= address) return false;
  if (end - high_ > kForeignStep || probes_ == kForeignChecks) return false;
  ++probes_;
  const uintptr_t to = PageOf(end - 1) + kPage;
  if (!PagesReadable(high_, to - high_)) return false;
  high_ = to;
  return true;
}

}  // namespace unwindstack::internal::stack_bounds
