// syscall(): programs and libraries (libuv among them) make and close
// descriptors through the generic entry point, around every wrapper. The
// numbers that make, receive or close descriptors are dispatched to the same
// notes as the wrappers; every other number goes straight on, its only cost a
// table look-up.
//
// syscall takes the number and up to six long-sized words. A caller passes
// exactly the words the kernel expects (a 64-bit value on a 32-bit target
// already split and aligned into a register pair), so reading six words and
// passing six on rebuilds the very same registers and stack slots; the words
// past the caller's last are read from its frame and ignored by the kernel,
// as the C library's own syscall does.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "raw_syscall.h"
#include "runtime.h"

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
  return t;
}

constexpr Table kTable = make_table();

Kind kind_of(long nr) {
  return static_cast<unsigned long>(nr) < static_cast<unsigned long>(kTableSize) ? kTable.kinds[nr]
                                                                                 : Kind::kNone;
}

using SyscallFn = long (*)(long, ...);
Real<SyscallFn> g_real_syscall{"syscall"};

long forward(long nr, long a, long b, long c, long d, long e, long f) {
  const SyscallFn next = g_real_syscall.get();
  if (next != nullptr) return next(nr, a, b, c, d, e, f);
  const long result = fieldprobe::raw_syscall(nr, a, b, c, d, e, f);
  if (!fieldprobe::raw_failed(result)) return result;
  errno = static_cast<int>(-result);
  return -1;
}

__attribute__((noinline)) long tracked(Kind kind, const void* site, long nr, long a, long b, long c,
                                       long d, long e, long f) {
  CallSite call_site(site);
  if (kind == Kind::kCloses) {
    on_closing(static_cast<int>(a));
  } else if (kind == Kind::kClosesRange) {
    const unsigned known = CLOSE_RANGE_CLOEXEC | CLOSE_RANGE_UNSHARE;
    const auto first = static_cast<unsigned>(a), last = static_cast<unsigned>(b);
    const auto flags = static_cast<unsigned>(c);
    if ((flags & ~known) == 0 && first <= last && (flags & CLOSE_RANGE_CLOEXEC) == 0)
      on_closing_range(first, last);
  }
  const long result = forward(nr, a, b, c, d, e, f);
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
