// The quarantine; see quarantine.h.
//
// Each number's state moves Free -> Entering -> Held -> Releasing -> Free, by
// compare-and-swap, so that of two threads closing one number at once exactly
// one turns it into a placeholder and the other is refused as a second close.
// A number made by the kernel is Free whatever it was: a placeholder closed
// behind the probe (a raw system call) has given its number back.
#include "quarantine.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include "fd_table.h"
#include "misuse.h"
#include "raw_syscall.h"
#include "reserve.h"
#include "runtime.h"

namespace probe::quarantine {

bool g_enabled = false;
std::atomic<uint8_t> g_state[kSpace];

namespace {

using fieldprobe::raw_failed;
using fieldprobe::raw_syscall;

// The ring's entries are number + 1 (0: empty), so that it starts zeroed.
std::atomic<uint32_t> g_ring[kRing];
std::atomic<uint32_t> g_next{0};
constexpr uint32_t kBatch = 8;
unsigned g_size = kRing;
// The highest number ever held, + 1: a range close looks no further.
std::atomic<uint32_t> g_high{0};

// The one path-only descriptor every placeholder is a copy of, kept where the
// program's numbers seldom reach (the kernel's lowest-free rule skips it).
std::atomic<int> g_source{-1};
int g_source_from = 3;

int make_source() {
  const long made = raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"),
                                O_PATH | O_CLOEXEC);
  if (raw_failed(made)) return -1;
  const long moved = raw_syscall(SYS_fcntl, made, F_DUPFD_CLOEXEC, g_source_from);
  raw_syscall(SYS_close, made);
  return raw_failed(moved) ? -1 : static_cast<int>(moved);
}

int source() {
  int fd = g_source.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  const int made = make_source();
  if (made < 0) return -1;
  if (!g_source.compare_exchange_strong(fd, made, std::memory_order_acq_rel)) {
    raw_syscall(SYS_close, made);
    return fd;
  }
  mirror_quarantined(made);
  return made;
}

bool claim(uint32_t n) {
  uint8_t held = kHeld;
  return g_state[n].compare_exchange_strong(held, kReleasing, std::memory_order_acq_rel);
}

void released(uint32_t n) {
  mirror_closing(static_cast<int>(n));
  // An open of another thread's may have had the number already (made() set
  // it Free): only Releasing goes back to Free here.
  uint8_t releasing = kReleasing;
  g_state[n].compare_exchange_strong(releasing, kFree, std::memory_order_acq_rel);
}

void release(uint32_t n) {
  if (!claim(n)) return;
  raw_syscall(SYS_close, n);
  released(n);
}

// The batch's numbers (ring entries, number + 1; 0 for none), closed with one
// close_range per run of consecutive numbers: a program that opens and closes
// in a loop quarantines consecutive numbers, and each system call saved is a
// tenth of an open+close pair.
void release_batch(uint32_t (&batch)[kBatch]) {
  uint32_t numbers[kBatch];
  unsigned count = 0;
  for (uint32_t entry : batch)
    if (entry != 0 && claim(entry - 1)) numbers[count++] = entry - 1;
  // Insertion sort: eight at most.
  for (unsigned i = 1; i < count; ++i)
    for (unsigned j = i; j > 0 && numbers[j - 1] > numbers[j]; --j) {
      const uint32_t t = numbers[j];
      numbers[j] = numbers[j - 1];
      numbers[j - 1] = t;
    }
  for (unsigned i = 0; i < count;) {
    unsigned j = i;
    while (j + 1 < count && numbers[j + 1] == numbers[j] + 1) ++j;
    if (j == i || raw_failed(raw_syscall(SYS_close_range, numbers[i], numbers[j], 0))) {
      for (unsigned k = i; k <= j; ++k) raw_syscall(SYS_close, numbers[k]);
    }
    for (unsigned k = i; k <= j; ++k) released(numbers[k]);
    i = j + 1;
  }
}

bool program_call() {
  return t_state.inside == 0 && !in_vfork_child() && (g_gate.load(std::memory_order_relaxed) & kClosed) == 0;
}

}  // namespace

void init(const char* setting) {
  if (setting == nullptr || *setting == '\0' || *setting == '0') return;
  rlimit limit{};
  if (raw_failed(raw_syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&limit)))) return;
  const unsigned long soft = limit.rlim_cur == RLIM_INFINITY ? 1u << 20 : limit.rlim_cur;
  g_size = soft / 16 < kRing ? static_cast<unsigned>(soft / 16) : kRing;
  if (g_size == 0) return;
  // Halfway up the first thousand: past what most programs hold, and far from
  // the top, where the probe's reserve is.
  const unsigned long cap = soft < 1024 ? soft : 1024;
  g_source_from = cap / 2 > 3 ? static_cast<int>(cap / 2) : 3;
  const int made = make_source();
  if (made < 0) return;
  g_source.store(made, std::memory_order_release);
  mirror_quarantined(made);
  fieldprobe::set_hidden(hidden);
  g_enabled = true;
}

Step close_begin(int fd, int& result, int& from) {
  if (!g_enabled || fd <= 2 || static_cast<uint32_t>(fd) >= kSpace || !program_call()) return Step::kNotTaken;
  const uint32_t n = static_cast<uint32_t>(fd);
  if (fd == g_source.load(std::memory_order_acquire)) {
    // Not a number the program has: as the kernel would answer it.
    errno = EBADF;
    result = -1;
    return Step::kDone;
  }
  uint8_t state = kFree;
  if (!g_state[n].compare_exchange_strong(state, kEntering, std::memory_order_acq_rel)) {
    // Closed already, by this call's like: the misuse check tells which close
    // ended it, and the word the check reads must be this close's.
    misuse::closing(fd);
    errno = EBADF;
    result = -1;
    return Step::kDone;
  }
  from = source();
  // A number the probe saw made and not closed since is open: the kernel is
  // asked only about the others (a close must fail on a number not open,
  // and dup3 onto one would succeed).
  if (from < 0 || (!misuse::known_open(fd) && raw_failed(raw_syscall(SYS_fcntl, fd, F_GETFD)))) {
    g_state[n].store(kFree, std::memory_order_release);
    return Step::kNotTaken;
  }
  reserve::before_naming(fd);
  return Step::kReplace;
}

int close_end(int fd, int from) {
  const uint32_t n = static_cast<uint32_t>(fd);
  const long replaced = raw_syscall(SYS_dup3, from, fd, O_CLOEXEC);
  if (raw_failed(replaced)) {
    // Onto an open number dup3 fails only for want of memory or while the
    // kernel is installing the number elsewhere: the descriptor is still
    // the program's, and is closed as it asked.
    g_state[n].store(kFree, std::memory_order_release);
    mirror_closing(fd);
    const long closed = raw_syscall(SYS_close, fd);
    reserve::after_naming();
    if (raw_failed(closed)) {
      errno = static_cast<int>(-closed);
      return -1;
    }
    return 0;
  }
  reserve::after_naming();
  g_state[n].store(kHeld, std::memory_order_release);
  uint32_t high = g_high.load(std::memory_order_relaxed);
  while (high < n + 1 && !g_high.compare_exchange_weak(high, n + 1, std::memory_order_relaxed)) {
  }
  // Every kBatch-th close frees the kBatch oldest places at once, its own
  // among them; the others find their place empty, or (racing it) take the
  // old entry and release it alone.
  const uint32_t at = g_next.fetch_add(1, std::memory_order_relaxed) % g_size;
  const uint32_t old = g_ring[at].exchange(n + 1, std::memory_order_acq_rel);
  if (at % kBatch == 0 && at + kBatch <= g_size) {
    uint32_t batch[kBatch] = {old};
    for (uint32_t k = 1; k < kBatch; ++k) batch[k] = g_ring[at + k].exchange(0, std::memory_order_acq_rel);
    for (uint32_t& entry : batch)
      if (entry == n + 1) entry = 0;
    release_batch(batch);
  } else if (old != 0 && old != n + 1) {
    release(old - 1);
  }
  return 0;
}

bool before_onto(int newfd) {
  if (!g_enabled || newfd <= 2 || static_cast<uint32_t>(newfd) >= kSpace || in_vfork_child()) return false;
  int from = g_source.load(std::memory_order_acquire);
  if (newfd == from) {
    // The program may have any number: the source steps aside.
    const long moved = raw_syscall(SYS_fcntl, from, F_DUPFD_CLOEXEC, g_source_from);
    if (g_source.compare_exchange_strong(from, raw_failed(moved) ? -1 : static_cast<int>(moved))) {
      raw_syscall(SYS_close, newfd);
      mirror_closing(newfd);
      if (!raw_failed(moved)) mirror_quarantined(static_cast<int>(moved));
    } else if (!raw_failed(moved)) {
      raw_syscall(SYS_close, moved);
    }
    return false;
  }
  uint8_t held = kHeld;
  return g_state[newfd].compare_exchange_strong(held, kFree, std::memory_order_acq_rel);
}

void after_onto(int newfd, bool taken, int result) {
  if (!taken || result >= 0) return;
  // The placeholder is still there: back into the quarantine (its ring entry
  // never left).
  uint8_t free = kFree;
  g_state[newfd].compare_exchange_strong(free, kHeld, std::memory_order_acq_rel);
}

void closing_range(unsigned first, unsigned last) {
  if (!g_enabled || in_vfork_child()) return;
  int from = g_source.load(std::memory_order_acquire);
  if (from >= 0 && static_cast<unsigned>(from) >= first && static_cast<unsigned>(from) <= last)
    g_source.compare_exchange_strong(from, -1);
  const uint32_t high = g_high.load(std::memory_order_acquire);
  const uint32_t end = last < high ? last + 1 : high;
  for (uint32_t n = first < 3 ? 3 : first; n < end; ++n) {
    uint8_t held = kHeld;
    g_state[n].compare_exchange_strong(held, kFree, std::memory_order_acq_rel);
  }
}

bool hidden(int fd) {
  if (fd < 0) return false;
  if (fd == g_source.load(std::memory_order_acquire)) return true;
  return static_cast<uint32_t>(fd) < kSpace && g_state[fd].load(std::memory_order_acquire) == kHeld;
}

}  // namespace probe::quarantine
