// syscall(): programs and libraries (libuv among them) make and close
// descriptors through the generic entry point, around every wrapper. The
// numbers that make, receive or close descriptors are dispatched to the same
// notes as the wrappers; every other number goes straight on, its only cost a
// table look-up.
//
// The entry point is a few instructions of assembly on x86_64 and 32-bit ARM:
// it looks the number up and, for a number the probe does not track, jumps to
// the C library's syscall with every register and stack slot as the caller
// left them, so the variadic arguments (and on x86_64 the vector count in %al)
// arrive untouched and the price is one table load and one indirect jump.
// Only a tracked number reaches C++, where the arguments are read as six
// long-sized words: a caller passes exactly the words the kernel expects (a
// 64-bit value on a 32-bit target already split and aligned into a register
// pair), so passing six on rebuilds the same registers and stack slots; the
// words past the caller's last are read from its frame and ignored by the
// kernel, as the C library's own syscall does.
#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "raw_syscall.h"
#include "library_text.h"
#include "reserve.h"
#include "runtime.h"
#include "shared_table.h"

namespace probe {
namespace {

enum class Kind : uint8_t {
  kNone,
  kReturnsFd,        // the result is a new descriptor
  kReturnsFdIfNew,   // signalfd: only when its first argument is -1
  kDupsOnto,         // dup2, dup3: a new descriptor unless onto itself
  kDupsByCommand,    // fcntl: F_DUPFD, F_DUPFD_CLOEXEC
  kPairAtFirst,      // pipe, pipe2: int[2] in the first argument
  kPairAtFourth,     // socketpair
  kReceives,         // recvmsg
  kReceivesMany,     // recvmmsg
  kCloses,           // close
  kClosesRange,      // close_range
  kClones,           // clone, clone3: a child that may share the table
};

constexpr long kTableSize = 1024;

struct Table {
  Kind kinds[kTableSize] = {};
  constexpr void set(long nr, Kind kind) {
    if (nr >= 0 && nr < kTableSize) kinds[nr] = kind;
  }
};

constexpr Table make_table() {
  Table t;
  constexpr Kind fd = Kind::kReturnsFd;
#ifdef SYS_open
  t.set(SYS_open, fd);
#endif
#ifdef SYS_creat
  t.set(SYS_creat, fd);
#endif
  t.set(SYS_openat, fd);
#ifdef SYS_openat2
  t.set(SYS_openat2, fd);
#endif
  t.set(SYS_socket, fd);
#ifdef SYS_accept
  t.set(SYS_accept, fd);
#endif
  t.set(SYS_accept4, fd);
  t.set(SYS_dup, fd);
#ifdef SYS_eventfd
  t.set(SYS_eventfd, fd);
#endif
  t.set(SYS_eventfd2, fd);
#ifdef SYS_epoll_create
  t.set(SYS_epoll_create, fd);
#endif
  t.set(SYS_epoll_create1, fd);
  t.set(SYS_timerfd_create, fd);
#ifdef SYS_inotify_init
  t.set(SYS_inotify_init, fd);
#endif
  t.set(SYS_inotify_init1, fd);
  t.set(SYS_memfd_create, fd);
#ifdef SYS_memfd_secret
  t.set(SYS_memfd_secret, fd);
#endif
  t.set(SYS_pidfd_open, fd);
  t.set(SYS_pidfd_getfd, fd);
  t.set(SYS_fanotify_init, fd);
  t.set(SYS_userfaultfd, fd);
  t.set(SYS_open_by_handle_at, fd);
  t.set(SYS_perf_event_open, fd);
  t.set(SYS_io_uring_setup, fd);
  t.set(SYS_fsopen, fd);
  t.set(SYS_fsmount, fd);
  t.set(SYS_fspick, fd);
  t.set(SYS_open_tree, fd);
  t.set(SYS_mq_open, fd);
#ifdef SYS_landlock_create_ruleset
  t.set(SYS_landlock_create_ruleset, fd);
#endif
#ifdef SYS_signalfd
  t.set(SYS_signalfd, Kind::kReturnsFdIfNew);
#endif
  t.set(SYS_signalfd4, Kind::kReturnsFdIfNew);
#ifdef SYS_dup2
  t.set(SYS_dup2, Kind::kDupsOnto);
#endif
  t.set(SYS_dup3, Kind::kDupsOnto);
  t.set(SYS_fcntl, Kind::kDupsByCommand);
#ifdef SYS_fcntl64
  t.set(SYS_fcntl64, Kind::kDupsByCommand);
#endif
#ifdef SYS_pipe
  t.set(SYS_pipe, Kind::kPairAtFirst);
#endif
  t.set(SYS_pipe2, Kind::kPairAtFirst);
  t.set(SYS_socketpair, Kind::kPairAtFourth);
  t.set(SYS_recvmsg, Kind::kReceives);
#ifdef SYS_recvmmsg
  t.set(SYS_recvmmsg, Kind::kReceivesMany);
#endif
#ifdef SYS_recvmmsg_time64
  t.set(SYS_recvmmsg_time64, Kind::kReceivesMany);
#endif
  t.set(SYS_close, Kind::kCloses);
  t.set(SYS_close_range, Kind::kClosesRange);
  t.set(SYS_clone, Kind::kClones);
#ifdef SYS_clone3
  t.set(SYS_clone3, Kind::kClones);
#endif
  return t;
}

}  // namespace
}  // namespace probe

// What the entry point reads: the table, and the next definition once known.
extern "C" {
__attribute__((visibility("hidden"))) extern const probe::Table probe_syscall_table;
const probe::Table probe_syscall_table = probe::make_table();
__attribute__((visibility("hidden"))) std::atomic<long (*)(long, ...)> probe_next_syscall{nullptr};
}

namespace probe {
namespace {

Kind kind_of(long nr) {
  return static_cast<unsigned long>(nr) < static_cast<unsigned long>(kTableSize)
             ? probe_syscall_table.kinds[nr]
             : Kind::kNone;
}

using SyscallFn = long (*)(long, ...);
Real<SyscallFn> g_real_syscall{"syscall"};

long forward(long nr, long a, long b, long c, long d, long e, long f) {
  const SyscallFn next = g_real_syscall.get();
  if (next != nullptr) probe_next_syscall.store(next, std::memory_order_relaxed);
  if (next != nullptr) return next(nr, a, b, c, d, e, f);
  const long result = fieldprobe::raw_syscall(nr, a, b, c, d, e, f);
  if (!fieldprobe::raw_failed(result)) return result;
  errno = static_cast<int>(-result);
  return -1;
}

__attribute__((noinline)) long tracked(Kind kind, const void* site, long nr, long a, long b, long c,
                                       long d, long e, long f) {
  CallSite call_site(site, "syscall");
  if (kind == Kind::kClones) {
    // The flags: clone's first argument, or the first word of clone3's.
    const unsigned long long flags =
        nr == SYS_clone ? static_cast<unsigned long>(a)
                        : (a != 0 ? reinterpret_cast<const clone_args*>(a)->flags : 0);
    const bool shares = shared_table::before_raw_clone(flags);
    const long result = forward(nr, a, b, c, d, e, f);
    if (shares) shared_table::after_raw_clone(result);
    return result;
  }
  // A number the call names steps around the probe's reserve, as in the
  // wrappers of the C library's functions.
  if (kind == Kind::kCloses) {
    reserve::before_naming(static_cast<int>(a));
    on_closing(static_cast<int>(a));
  } else if (kind == Kind::kClosesRange) {
    const unsigned known = CLOSE_RANGE_CLOEXEC | CLOSE_RANGE_UNSHARE;
    const auto first = static_cast<unsigned>(a), last = static_cast<unsigned>(b);
    const auto flags = static_cast<unsigned>(c);
    if ((flags & ~known) == 0 && first <= last && (flags & CLOSE_RANGE_UNSHARE) != 0)
      shared_table::leaving_table();
    if ((flags & ~known) == 0 && first <= last && (flags & CLOSE_RANGE_CLOEXEC) == 0) {
      reserve::before_naming_range(first, last);
      on_closing_range(first, last);
    }
  } else if (kind == Kind::kDupsOnto) {
    reserve::before_naming(static_cast<int>(a));
    reserve::before_naming(static_cast<int>(b));
  } else if (kind == Kind::kDupsByCommand) {
    reserve::before_naming(static_cast<int>(a));
    if (static_cast<int>(b) == F_DUPFD || static_cast<int>(b) == F_DUPFD_CLOEXEC)
      reserve::before_lowest_from(static_cast<int>(c));
  } else if (nr == SYS_dup) {
    reserve::before_naming(static_cast<int>(a));
  }
  const long result = forward(nr, a, b, c, d, e, f);
  reserve::after_naming();
  // The library's log socket: its standard-error fallback follows on this
  // thread (see log_fallback.cpp).
  if (nr == SYS_socket && in_library_text(site)) {
    if (result < 0) t_state.log_failed = true;
    t_state.log_socket = result < 0 ? 0 : static_cast<int>(result) + 1;
  }
  if (result < 0) return result;
  switch (kind) {
    case Kind::kReturnsFd: on_opened(static_cast<int>(result)); break;
    case Kind::kReturnsFdIfNew:
      if (static_cast<int>(a) == -1) on_opened(static_cast<int>(result));
      break;
    case Kind::kDupsOnto:
      if (static_cast<int>(a) != static_cast<int>(b)) on_opened(static_cast<int>(result));
      break;
    case Kind::kDupsByCommand:
      if (static_cast<int>(b) == F_DUPFD || static_cast<int>(b) == F_DUPFD_CLOEXEC)
        on_opened(static_cast<int>(result));
      break;
    case Kind::kPairAtFirst:
    case Kind::kPairAtFourth: {
      const int* pair = reinterpret_cast<const int*>(kind == Kind::kPairAtFirst ? a : d);
      if (result == 0 && pair != nullptr) {
        on_opened(pair[0]);
        on_opened(pair[1]);
      }
      break;
    }
    case Kind::kReceives: on_received(reinterpret_cast<const msghdr*>(b)); break;
    case Kind::kReceivesMany: {
      const auto* messages = reinterpret_cast<const mmsghdr*>(b);
      for (long i = 0; i < result; ++i) on_received(&messages[i].msg_hdr);
      break;
    }
    default: break;
  }
  return result;
}

}  // namespace
}  // namespace probe

// The C++ side of the entry point, reached with the caller's registers and
// stack as they were: a tracked number, or any number before the next
// definition is known.
extern "C" __attribute__((visibility("hidden"), used)) long probe_syscall_entry(long nr, ...) {
  va_list ap;
  va_start(ap, nr);
  const long a = va_arg(ap, long), b = va_arg(ap, long), c = va_arg(ap, long);
  const long d = va_arg(ap, long), e = va_arg(ap, long), f = va_arg(ap, long);
  va_end(ap);
  const probe::Kind kind = probe::kind_of(nr);
  if (kind == probe::Kind::kNone) return probe::forward(nr, a, b, c, d, e, f);
  return probe::tracked(kind, __builtin_return_address(0), nr, a, b, c, d, e, f);
}

static_assert(sizeof(probe::Kind) == 1 && probe::kTableSize == 1024,
              "the entry point reads one byte per number below 1024");

#if defined(__x86_64__)
// %r11 is the one scratch register that carries no argument (and %rax, the
// vector count of a variadic call, is left alone).
asm(R"(
  .text
  .globl syscall
  .type syscall, @function
  .p2align 4
syscall:
  cmpq $1023, %rdi
  ja 1f
  leaq probe_syscall_table(%rip), %r11
  cmpb $0, (%r11,%rdi)
  jne 2f
1:
  movq probe_next_syscall(%rip), %r11
  testq %r11, %r11
  je 2f
  jmp *%r11
2:
  jmp probe_syscall_entry
  .size syscall, .-syscall
)");
#elif defined(__arm__)
// ip (r12) is the scratch register that carries no argument; lr is kept, so
// the C library returns straight to the caller. Every target is reached by an
// address and bx, so that ARM and Thumb code meet without veneers. Written in
// the instruction set the compiler uses, which the rest of the file stays in.
#if defined(__thumb__)
#define PROBE_ARM_MODE ".thumb\n  .thumb_func\n"
#define PROBE_PC_BIAS "4"
#define PROBE_ADD_PC "add ip, pc\n"
#else
#define PROBE_ARM_MODE ".arm\n"
#define PROBE_PC_BIAS "8"
#define PROBE_ADD_PC "add ip, pc, ip\n"
#endif
asm(R"(
  .text
  .syntax unified
  .globl syscall
  .type syscall, %function
  .p2align 2
  )" PROBE_ARM_MODE R"(
syscall:
  cmp r0, #1024
  bhs 1f
  ldr ip, .Lprobe_table
.Lprobe_table_pc:
  )" PROBE_ADD_PC R"(
  ldrb ip, [ip, r0]
  cmp ip, #0
  bne 2f
1:
  ldr ip, .Lprobe_next
.Lprobe_next_pc:
  )" PROBE_ADD_PC R"(
  ldr ip, [ip]
  cmp ip, #0
  beq 2f
  bx ip
2:
  ldr ip, .Lprobe_entry
.Lprobe_entry_pc:
  )" PROBE_ADD_PC R"(
  bx ip
  .p2align 2
.Lprobe_table:
  .word probe_syscall_table - (.Lprobe_table_pc + )" PROBE_PC_BIAS R"()
.Lprobe_next:
  .word probe_next_syscall - (.Lprobe_next_pc + )" PROBE_PC_BIAS R"()
.Lprobe_entry:
  .word probe_syscall_entry - (.Lprobe_entry_pc + )" PROBE_PC_BIAS R"()
  .size syscall, .-syscall
)");
#else
PROBE_EXPORT long syscall(long nr, ...) noexcept {
  va_list ap;
  va_start(ap, nr);
  const long a = va_arg(ap, long), b = va_arg(ap, long), c = va_arg(ap, long);
  const long d = va_arg(ap, long), e = va_arg(ap, long), f = va_arg(ap, long);
  va_end(ap);
  const probe::Kind kind = probe::kind_of(nr);
  if (__builtin_expect(kind == probe::Kind::kNone, 1)) return probe::forward(nr, a, b, c, d, e, f);
  return probe::tracked(kind, __builtin_return_address(0), nr, a, b, c, d, e, f);
}
#endif
