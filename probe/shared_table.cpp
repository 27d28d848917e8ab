// clone(CLONE_FILES) without CLONE_VM (LTP's close_range tests start their
// children so): the child makes and closes numbers in its parent's table, but
// its records go to its own copy of the probe's memory, which the parent's
// report never reads. So the child, at each descriptor it makes and once it
// ends (or execs, which gives it a table of its own), writes the stacks of
// what it made and left open, stamped with the time of each call; the
// parent's dump takes each number whose stamp is newer than the parent's own
// last make or close of it, and counts it with the child's stack (a number
// the child closed and made again included), also when the child was killed
// since or still runs. A number the child closed is closed in the parent's
// table too: the dump forgets the parent's old record by itself.
//
// The child writes nothing into the parent's mirror (the parent is its only
// writer) and makes no dump of its own: its table is the parent's, counted
// there. What this costs an ordinary program is one relaxed load per make and
// close: stamps are taken only once a process has cloned such a child, and
// only such a child lists its table at each descriptor it makes.
//
// glibc's clone is wrapped, and so are clone and clone3 made through
// syscall() (glibc has no clone3 of its own: LTP calls it so), whose child
// returns where its parent does. A child that takes a table of its own
// (close_range's CLOSE_RANGE_UNSHARE, unshare) hands over first, and what it
// makes after that, in a table no section shows, is not reported. Not
// followed: a clone3 or clone made by an inline system call, past every
// wrapper; the parent's live reports and its mirror, which show its own
// records alone.
#include <errno.h>
#include <sched.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <time.h>

#include <atomic>

#include "account.h"
#include "raw_syscall.h"
#include "runtime.h"
#include "shared_table.h"

namespace probe::shared_table {
namespace {

std::atomic<bool> g_active{false};
// Per number, the time of this process's last make or close of it.
std::atomic<uint64_t> g_stamps[kStamped];
// In a child: it shares its parent's table, and since when.
bool g_sharer = false;
uint64_t g_cloned_at = 0;
// Set once such a child has a table of its own: its hand-over stands.
bool g_left = false;
// In a parent: its children that share its table (later ones are not read).
constexpr size_t kSharers = 64;
int g_sharer_pids[kSharers];
std::atomic<size_t> g_sharer_count{0};

uint64_t now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

struct Start {
  int (*fn)(void*);
  void* arg;
};

void become_sharer() {
  g_sharer = true;
  g_left = false;
  g_cloned_at = now();
  g_sharer_count.store(0, std::memory_order_relaxed);
  mirror_leave_to_parent();
}

void note_sharer(int pid) {
  // Several threads may clone at once; a reader skips a pid not written yet.
  const size_t at = g_sharer_count.fetch_add(1, std::memory_order_acq_rel);
  if (at < kSharers) g_sharer_pids[at] = pid;
}

bool shares_table(unsigned long long flags) { return (flags & CLONE_FILES) != 0 && (flags & CLONE_VM) == 0; }

// The child's first frame: the Start lies in the parent's frame, which the
// child's copy of memory holds as it was at the clone.
int sharer_start(void* p) {
  const Start start = *static_cast<Start*>(p);
  become_sharer();
  const int status = start.fn(start.arg);
  hand_over();
  return status;
}

__attribute__((constructor)) void forget_in_fork_children() {
  // A fork copies the table: the child's own table is shared with no one.
  pthread_atfork(nullptr, nullptr, [] {
    g_sharer = false;
    g_sharer_count.store(0, std::memory_order_relaxed);
  });
}

}  // namespace

bool active() { return g_active.load(std::memory_order_relaxed); }

void stamp(int fd) {
  if (fd >= 0 && static_cast<unsigned>(fd) < kStamped) g_stamps[fd].store(now(), std::memory_order_relaxed);
}

void stamp_range(unsigned first, unsigned last) {
  const uint64_t at = now();
  for (unsigned fd = first; fd <= last && fd < kStamped; ++fd) g_stamps[fd].store(at, std::memory_order_relaxed);
}

uint64_t stamp_of(int fd) {
  return fd >= 0 && static_cast<unsigned>(fd) < kStamped ? g_stamps[fd].load(std::memory_order_relaxed) : 0;
}

bool in_sharer() { return g_sharer; }

bool made_here(int fd) { return g_sharer && stamp_of(fd) > g_cloned_at; }

void hand_over() {
  if (!g_sharer || g_left) return;
  const int saved_errno = errno;
  ++t_state.inside;
  account::hand_over_table(g_settings.have_dir ? g_settings.dir : nullptr);
  --t_state.inside;
  errno = saved_errno;
}

void leaving_table() {
  if (!g_sharer || g_left) return;
  hand_over();
  g_left = true;
}

bool before_raw_clone(unsigned long long flags) {
  if (!shares_table(flags)) return false;
  g_active.store(true, std::memory_order_seq_cst);
  return true;
}

void after_raw_clone(long result) {
  if (result == 0) {
    become_sharer();
  } else if (result > 0) {
    note_sharer(static_cast<int>(result));
  }
}

size_t sharers(const int** pids) {
  *pids = g_sharer_pids;
  const size_t n = g_sharer_count.load(std::memory_order_acquire);
  return n < kSharers ? n : kSharers;
}

}  // namespace probe::shared_table

// A table of its own from here: what the child made in the shared one is
// handed over first.
PROBE_EXPORT int unshare(int flags) noexcept {
  if ((flags & CLONE_FILES) != 0) probe::shared_table::leaving_table();
  static probe::Real<int (*)(int) noexcept> real{"unshare"};
  const auto next = real.get();
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(flags);
}

// glibc's clone: fn runs in the child on the given stack. The three optional
// arguments are read whatever the flags, as the C library's own passes them on
// in registers whatever the flags; the kernel reads each only under its flag.
PROBE_EXPORT int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  using namespace probe::shared_table;
  va_list ap;
  va_start(ap, arg);
  pid_t* parent_tid = va_arg(ap, pid_t*);
  void* tls = va_arg(ap, void*);
  pid_t* child_tid = va_arg(ap, pid_t*);
  va_end(ap);
  using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);
  static probe::Real<CloneFn> real{"clone"};
  const CloneFn next = real.get();
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const bool shares = shares_table(static_cast<unsigned>(flags)) && fn != nullptr;
  if (!shares) return next(fn, stack, flags, arg, parent_tid, tls, child_tid);
  g_active.store(true, std::memory_order_seq_cst);
  Start start{fn, arg};
  const int pid = next(sharer_start, stack, flags, &start, parent_tid, tls, child_tid);
  if (pid > 0) note_sharer(pid);
  return pid;
}
