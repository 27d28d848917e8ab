// The probe's reserve descriptor; see reserve.h.
#include "reserve.h"

#include <errno.h>
#include <fcntl.h>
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

std::atomic<int> g_fd{-1};
// The highest number it may take: raised only as the program nears it.
std::atomic<int> g_ceiling{kStartCeiling};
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
// it is there already, or nothing between it and the top is free. One above
// the top (the program lowered its limit) moves down below it. The caller
// closes the original once its records name the copy: a number closed first
// could be the program's before the records forget it.
int place(int fd) {
  const int high = top();
  for (int n = high, tries = 0; n >= 0 && tries < kTries; --n, ++tries) {
    if (n == fd) return fd;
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

void take(int fd) {
  if (fd < 0) return;
  const int placed = place(fd);
  account::note_reserve(placed);
  if (placed != fd) raw_syscall(SYS_close, fd);
  g_fd.store(placed, std::memory_order_release);
}

int open_again() {
  if (g_reopen != nullptr) {
    const int fd = g_reopen();
    if (fd >= 0) return fd;
  }
  const long fd = raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/"), O_PATH | O_CLOEXEC);
  return raw_failed(fd) ? -1 : static_cast<int>(fd);
}

}  // namespace

int hold(int fd, int (*reopen)()) {
  g_reopen = reopen;
  take(fd);
  return g_fd.load(std::memory_order_acquire);
}

int number() { return g_fd.load(std::memory_order_acquire); }

void give_up() {
  const int fd = g_fd.exchange(-1, std::memory_order_acq_rel);
  if (fd < 0) return;
  forget(fd);
  raw_syscall(SYS_close, fd);
}

bool make_room() {
  if (g_fd.load(std::memory_order_acquire) < 0) return false;
  const long probe = raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/"), O_PATH | O_CLOEXEC);
  if (!raw_failed(probe)) {
    raw_syscall(SYS_close, probe);
    return false;
  }
  if (probe != -EMFILE && probe != -ENFILE) return false;
  give_up();
  return true;
}

void retake() {
  if (g_fd.load(std::memory_order_acquire) >= 0) return;
  take(open_again());
}

void before_naming(int fd) {
  if (fd < 0 || fd != g_fd.load(std::memory_order_relaxed)) return;
  give_up();
  t_state.reserve_yielded = true;
}

void before_naming_range(unsigned first, unsigned last) {
  const int fd = g_fd.load(std::memory_order_relaxed);
  if (fd < 0 || first > last || static_cast<unsigned>(fd) < first || static_cast<unsigned>(fd) > last)
    return;
  give_up();
  t_state.reserve_yielded = true;
}

void before_lowest_from(int low) {
  const int fd = g_fd.load(std::memory_order_relaxed);
  if (fd < 0 || low > fd || low + kHeadroom < fd) return;
  give_up();
  t_state.reserve_yielded = true;
}

void after_naming() {
  if (!t_state.reserve_yielded) return;
  t_state.reserve_yielded = false;
  const int saved = errno;  // the program's call's
  retake();
  errno = saved;
}

// Moves the reserve from held to where place puts it. Claimed while it moves,
// so that a give-up on another thread never closes a number twice.
static void move(int held) {
  int expected = held;
  if (!g_fd.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) return;
  const int moved = place(held);
  if (moved != held) {
    account::note_reserve(moved);
    forget(held);
    raw_syscall(SYS_close, held);
  }
  g_fd.store(moved, std::memory_order_release);
}

void note_made(int fd) {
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
  const int held = g_fd.load(std::memory_order_relaxed);
  if (held >= 0 && held >= soft_limit()) move(held);
}

int with_room(int (*fn)(void*), void* context) {
  const int saved = errno;
  int result = fn(context);
  if (result < 0 && errno == EMFILE && g_fd.load(std::memory_order_acquire) >= 0) {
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
