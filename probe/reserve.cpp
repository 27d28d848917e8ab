// The probe's reserve descriptor; see reserve.h.
#include "reserve.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <atomic>

#include "account.h"
#include "raw_syscall.h"
#include "runtime.h"

namespace probe::reserve {
namespace {

using fieldprobe::raw_failed;
using fieldprobe::raw_syscall;

// The highest number it starts at where the limit is far above: a process's
// descriptor table grows to its highest open number, and every fork copies
// that table. It moves up from here as the program's numbers come near.
constexpr int kStartCeiling = 1023;
// How close the program's numbers may come before the reserve moves up.
constexpr int kHeadroom = 16;
// How many numbers below the top are tried when the top ones are taken.
constexpr int kTries = 64;

// The reserve's number; -1 while there is none, kBusy while one thread takes
// or moves it (no other then touches it: two could otherwise close one number
// twice, or make two reserves).
constexpr int kBusy = -2;
std::atomic<int> g_fd{-1};
// The highest number it may take: raised only as the program nears it.
std::atomic<int> g_ceiling{kStartCeiling};
// Below this the probe never makes a number of its own while the program runs
// (but for a reserve taken again after it was given up, see retake): a call
// of the program's that names a number under it cannot meet the reserve.
std::atomic<int> g_zone{0x7fffffff};
// Calls of the program's running now that name a number in the zone. The
// reserve moves only while there are none: a number the probe took at the
// moment the program's dup2 named it would be lost to one or the other.
std::atomic<int> g_naming{0};
// A naming call gave the reserve up: the last naming call to end takes it
// again.
std::atomic<bool> g_wanted{false};
int (*g_reopen)() = nullptr;

int soft_limit() {
  rlimit64 limit{};  // the system call's own layout, 64-bit on every target
  if (raw_failed(raw_syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&limit))))
    return kStartCeiling + 1;
  return limit.rlim_cur > 0x7fffffffu ? 0x7fffffff : static_cast<int>(limit.rlim_cur);
}

int top() {
  const int limit = soft_limit() - 1;
  const int ceiling = g_ceiling.load(std::memory_order_relaxed);
  return limit < ceiling ? limit : ceiling;
}

// A copy of fd at the highest free number at or below the top; fd itself when
// it is there already, or nothing between it and the top is free, or (with
// leave) nothing else is free in reach. One above the top (the program lowered
// its limit) moves down below it. The caller closes the original once its
// records name the copy: a number closed first could be the program's before
// the records forget it.
int place(int fd, bool leave = false) {
  const int high = top();
  const int low = high > kTries + kHeadroom ? high - kTries - kHeadroom : 0;
  int zone = g_zone.load(std::memory_order_relaxed);
  while (low < zone && !g_zone.compare_exchange_weak(zone, low, std::memory_order_seq_cst)) {
  }
  for (int n = high, tries = 0; n >= 0 && tries < kTries; --n, ++tries) {
    if (n == fd) {
      if (!leave) return fd;
      continue;
    }
    const long moved = raw_syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, n);
    if (!raw_failed(moved)) return static_cast<int>(moved);
    if (moved != -EMFILE) break;
  }
  return fd;
}

void forget(int fd) {
  account::note_closed(fd);
  mirror_closing(fd);
}

// The number a move is publishing, on the moving thread alone: the records
// it writes for the new number may need the file (a mirror slot page made
// real), and to any other thread the number may be gone by the time it uses it.
__thread int t_publishing __attribute__((tls_model("initial-exec"))) = -1;

// With the reserve claimed (kBusy): it is now at placed, no longer at fd.
void publish(int fd, int placed) {
  if (placed != fd) {
    t_publishing = placed;
    account::note_reserve(placed);
    t_publishing = -1;
    forget(fd);
    raw_syscall(SYS_close, fd);
  }
  g_fd.store(placed, std::memory_order_release);
}

// Claims the reserve at held for a move: no other thread touches it until
// publish. others: the calls naming the zone that may run meanwhile (the
// caller's own).
bool claim(int held, int others) {
  int expected = held;
  if (!g_fd.compare_exchange_strong(expected, kBusy, std::memory_order_seq_cst)) return false;
  if (g_naming.load(std::memory_order_seq_cst) <= others) return true;
  g_fd.store(held, std::memory_order_release);
  return false;
}

// The reserve's number once no other thread is moving it. Bounded: a signal
// handler may have interrupted the very thread that moves it.
int settled() {
  int fd = g_fd.load(std::memory_order_seq_cst);
  for (int spins = 0; fd == kBusy && spins < 100000; ++spins) {
    if (spins > 100) raw_syscall(SYS_sched_yield);
    fd = g_fd.load(std::memory_order_seq_cst);
  }
  return fd;
}

int open_again() {
  if (g_reopen != nullptr) {
    const int fd = g_reopen();
    if (fd >= 0) return fd;
  }
  const long fd = raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/"), O_PATH | O_CLOEXEC);
  return raw_failed(fd) ? -1 : static_cast<int>(fd);
}

// The calling thread's naming call is in the zone: counted until after_naming.
bool enter_zone(unsigned highest) {
  if (highest < static_cast<unsigned>(g_zone.load(std::memory_order_seq_cst))) return false;
  g_naming.fetch_add(1, std::memory_order_seq_cst);
  t_state.reserve_naming = true;
  return true;
}

void yield_reserve() {
  give_up();
  g_wanted.store(true, std::memory_order_seq_cst);
}

}  // namespace

int hold(int fd, int (*reopen)()) {
  g_reopen = reopen;
  // A fork leaves the child only the forking thread: no call of another's
  // names the zone there.
  static bool registered = false;
  if (!registered) {
    registered = true;
    pthread_atfork(nullptr, nullptr, [] { g_naming.store(t_state.reserve_naming ? 1 : 0); });
  }
  if (fd < 0) return -1;
  publish(fd, place(fd));
  return number();
}

int number() {
  const int fd = g_fd.load(std::memory_order_acquire);
  return fd < 0 ? -1 : fd;
}

int number_here() {
  const int fd = number();
  return fd >= 0 ? fd : t_publishing;
}

void give_up() {
  if (in_vfork_child()) return;
  int fd = settled();
  while (fd >= 0 && !g_fd.compare_exchange_weak(fd, -1, std::memory_order_acq_rel)) {
  }
  if (fd < 0) return;
  forget(fd);
  raw_syscall(SYS_close, fd);
}

bool make_room() {
  if (in_vfork_child() || g_fd.load(std::memory_order_acquire) < 0) return false;
  const long probe = raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/"), O_PATH | O_CLOEXEC);
  if (!raw_failed(probe)) {
    raw_syscall(SYS_close, probe);
    return false;
  }
  if (probe != -EMFILE && probe != -ENFILE) return false;
  give_up();
  return true;
}

// Reopens the file at the lowest free number for a moment before it goes up:
// the one place where the probe makes a low number while the program runs.
// It happens only after the reserve was given up (a dump or a log line that
// found no number free, a call naming the reserve while others named the
// zone too), never on the way of a call that does not.
void retake() {
  if (in_vfork_child()) return;
  int none = -1;
  if (!g_fd.compare_exchange_strong(none, kBusy, std::memory_order_seq_cst)) return;
  if (g_naming.load(std::memory_order_seq_cst) > 0) {
    g_fd.store(-1, std::memory_order_release);
    g_wanted.store(true, std::memory_order_seq_cst);  // the last of them takes it
    return;
  }
  const int fd = open_again();
  if (fd < 0) {
    g_fd.store(-1, std::memory_order_release);
    return;
  }
  publish(fd, place(fd));
}

// A vfork child runs on its parent's memory with a table of its own: the
// reserve's state is the parent's, and the child leaves it alone.
void before_naming(int fd) {
  if (fd < 0 || in_vfork_child() || !enter_zone(static_cast<unsigned>(fd))) return;
  const int held = settled();
  if (fd != held) return;
  // Moved aside, to another number near the top, where the program's call
  // does not look; given up only where no other is free or other threads are
  // naming the zone too.
  if (claim(held, 1)) {
    const int moved = place(held, true);
    if (moved != held) {
      publish(held, moved);
      return;
    }
    g_fd.store(held, std::memory_order_release);
  }
  yield_reserve();
}

void before_naming_range(unsigned first, unsigned last) {
  if (first > last || in_vfork_child() || !enter_zone(last)) return;
  const int held = settled();
  if (held >= 0 && static_cast<unsigned>(held) >= first && static_cast<unsigned>(held) <= last) yield_reserve();
}

void before_lowest_from(int low) {
  if (low < 0 || in_vfork_child() || !enter_zone(static_cast<unsigned>(low) + kHeadroom)) return;
  const int held = settled();
  if (held >= 0 && low <= held && low + kHeadroom >= held) yield_reserve();
}

void after_naming() {
  if (!t_state.reserve_naming) return;
  t_state.reserve_naming = false;
  if (g_naming.fetch_sub(1, std::memory_order_seq_cst) != 1 || !g_wanted.load(std::memory_order_seq_cst))
    return;
  g_wanted.store(false, std::memory_order_seq_cst);
  const int saved = errno;  // the program's call's
  retake();
  errno = saved;
}

namespace {

// Moves the reserve from held to where place puts it, unless a call of the
// program's names the zone right now (the next made descriptor tries again).
void move(int held) {
  if (!claim(held, 0)) return;
  publish(held, place(held));
}

}  // namespace

void note_made(int fd) {
  if (in_vfork_child()) return;
  const int held = g_fd.load(std::memory_order_relaxed);
  if (held < 0 || fd + kHeadroom < held) return;
  // The program is about to meet it: a ceiling farther up, where the limit
  // allows, and the reserve there.
  int ceiling = g_ceiling.load(std::memory_order_relaxed);
  if (held < soft_limit() - 1 && ceiling < 0x3fffffff)
    g_ceiling.compare_exchange_strong(ceiling, 2 * ceiling + 1, std::memory_order_relaxed);
  move(held);
}

void limit_changed() {
  if (in_vfork_child()) return;
  const int held = g_fd.load(std::memory_order_relaxed);
  if (held >= 0 && held >= soft_limit()) move(held);
}

int with_room(int (*fn)(void*), void* context) {
  const int saved = errno;
  int result = fn(context);
  if (result < 0 && errno == EMFILE && !in_vfork_child() && g_fd.load(std::memory_order_acquire) >= 0) {
    give_up();
    errno = saved;
    result = fn(context);
    const int error = errno;
    retake();
    errno = error;
  }
  return result;
}

}  // namespace probe::reserve
