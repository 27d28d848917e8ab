// What the wrappers tell the tracker. A made descriptor is recorded on its way
// out of the call; a closing one is forgotten before the call, so that the
// number cannot be handed to another thread and recorded there before the old
// record is gone.
//
// Three fixed maps of the probe's own, over the tracker's whole index
// space, lock-free and usable in a signal handler:
//   recorded     the tracker holds a record for the number. A close of any
//                other number is none of the tracker's business: the classic
//                close-every-descriptor loop of daemons never reaches it.
//   in_handler   made inside a signal handler, where nothing that allocates or
//                locks may run: not recorded, but accounted for in each dump.
//   stale        closed inside a signal handler while recorded; the record
//                cannot be removed there (that waits on a slot), so it goes
//                when the number is recorded again, closed again, or at the
//                exit dump.
#include <signal.h>
#include <string.h>
#include <sys/socket.h>

#include <stacktally/stacktally.h>
#include <async_safe/log.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "account.h"
#include "misuse.h"
#include "reserve.h"
#include "runtime.h"
#include "shared_table.h"
#include "stack_groups.h"
#include "unwind_cause.h"

namespace probe {

namespace {

// Numbers from here up have no slot in the tracker for the program's
// descriptors: the last few are the misuse records' scratch.
constexpr unsigned kIndexSpace = 4096 + BtTableImpl<4096>::kOverflowCount - misuse::kScratchSlots;

// One byte per number: marking and unmarking are plain stores, so the common
// path pays no atomic read-modify-write for them. Two threads racing on one
// number (a program closing it twice at once) may both see it marked; removing
// a record twice is harmless.
class Marks {
 public:
  void set(unsigned n) { marks_[n].store(1, std::memory_order_release); }
  // Unmarks n; true if it was marked.
  bool take(unsigned n) {
    if (marks_[n].load(std::memory_order_acquire) == 0) return false;
    marks_[n].store(0, std::memory_order_release);
    return true;
  }
  bool test(unsigned n) const { return marks_[n].load(std::memory_order_acquire) != 0; }

  // Takes every mark in [first, last] (last below kIndexSpace), calling fn(n).
  template <typename Fn>
  void take_range(unsigned first, unsigned last, Fn fn) {
    for (unsigned n = first; n <= last; ++n)
      if (take(n)) fn(n);
  }

  template <typename Fn>
  void each(Fn fn) const {
    for (unsigned n = 0; n < kIndexSpace; ++n)
      if (test(n)) fn(n);
  }

 private:
  std::atomic<unsigned char> marks_[kIndexSpace] = {};
};

// Marks that few processes ever set. Whether any was ever set is kept apart,
// among the small variables that every process touches, so that a process that
// never set one reads none of the map's pages: each dump looks at every mark,
// and in a forked child each page its parent never touched costs a page fault
// to look at.
template <std::atomic<bool>* kUsed>
class RareMarks {
 public:
  void set(unsigned n) {
    if (!kUsed->load(std::memory_order_relaxed)) kUsed->store(true, std::memory_order_seq_cst);
    marks_.set(n);
  }
  bool take(unsigned n) { return used() && marks_.take(n); }
  bool test(unsigned n) const { return used() && marks_.test(n); }
  template <typename Fn>
  void take_range(unsigned first, unsigned last, Fn fn) {
    if (used()) marks_.take_range(first, last, fn);
  }
  template <typename Fn>
  void each(Fn fn) const {
    if (used()) marks_.each(fn);
  }

 private:
  static bool used() { return kUsed->load(std::memory_order_acquire); }
  Marks marks_;
};

std::atomic<bool> g_in_handler_used{false};
std::atomic<bool> g_stale_used{false};

Marks g_recorded;
RareMarks<&g_in_handler_used> g_in_handler;
RareMarks<&g_stale_used> g_stale;

}  // namespace

bool opening(int fd, std::optional<Work>& work, bool& own) {
  if (fd < 0) return false;
  if (in_vfork_child()) {
    vfork_child_made(fd);
    return false;
  }
  if (shared_table::active()) shared_table::stamp(fd);
  reserve::note_made(fd);
  // Before the new descriptor is noted: the mark lists it, the note clears it.
  baseline_if_due();
  // Not inside a handler of the program's, where the test's allocation would
  // not be safe (and the runtime does not symbolize).
  if (g_sanitized && t_state.inside == 0 && t_state.in_handler == 0 && sanitizer_runtime_at_work()) {
    account::note_made(fd, t_state.caller, true, g_sanitizer_owner);
    return false;
  }
  own = account::note_made(fd, t_state.caller, t_state.inside != 0);
  // The walker's set-up makes its own in a table of its own thread's.
  if (!own) misuse::made(fd);
  if (!own && static_cast<unsigned>(fd) >= kIndexSpace) mirror_noted(fd, false);
  if (static_cast<unsigned>(fd) >= kIndexSpace) return false;
  const unsigned n = static_cast<unsigned>(fd);
  work.emplace();
  if (work->in_signal_handler()) {
    g_in_handler.set(n);
    mirror_opened_without_stack(fd);
    return false;
  }
  if (!own) mirror_name(fd);
  if (!work->active()) {
    if (!own) mirror_noted(fd, false);
    return false;
  }
  // The new record replaces whatever the slot holds, a stale one too.
  g_in_handler.take(n);
  g_stale.take(n);
  g_recorded.set(n);
  return true;
}

void opened(int fd, bool own) {
  // One look under the slot's lock says whether a stack was kept and, with
  // the mirror on, puts it there.
  if (own || mirror_opened_with_stack(fd)) return;
  if (t_state.caller != nullptr) {
    char object[256];
    uintptr_t base = 0;
    if (lacks_unwind_info(t_state.caller, object, sizeof(object), &base)) {
      account::note_no_unwind_tables(fd, object, base);
      mirror_opened_partial(fd, t_state.caller, object, base);
      return;
    }
  }
  mirror_opened_unwalked(fd);
}

bool closing_begin(int fd, std::optional<Work>& work, Closing& closing) {
  if (shared_table::active()) shared_table::stamp(fd);
  // The closer's walk and the record's removal share one scope of the
  // probe's work (the gate entered once a close), made only when either is
  // due: a close of a number that holds no record makes none.
  return misuse::closing(fd, work, closing);
}

void closing_end(int fd, std::optional<Work>& work, const Closing& closing, bool into_quarantine) {
  if (closing.entry != nullptr) misuse::closed(fd, closing);
  account::note_closed(fd);
  if (static_cast<unsigned>(fd) >= kIndexSpace) {
    // Past the mirror's part of the records, a number has its slot all the same.
    if (into_quarantine) mirror_quarantined(fd);
    return;
  }
  const unsigned n = static_cast<unsigned>(fd);
  if (into_quarantine) {
    mirror_quarantined(fd);
  } else {
    mirror_closing(fd);
  }
  g_in_handler.take(n);
  if (!g_recorded.test(n)) return;
  if (!work) work.emplace(Work::kNoCancellationPoint);
  if (work->in_signal_handler()) {
    g_stale.set(n);
    return;
  }
  if (!work->active()) return;
  if (!g_recorded.take(n)) return;
  g_stale.take(n);
  remove_backtrace(fd);
}

void on_set_as_standard(int fd) {
  on_closing(fd);
  mirror_noted(fd, false);
}

void on_closing_range(unsigned first, unsigned last) {
  if (in_vfork_child()) return;
  if (shared_table::active()) shared_table::stamp_range(first, last);
  misuse::closing_range(first, last);
  account::note_closed_range(first, last);
  if (first >= kIndexSpace) return;
  if (last >= kIndexSpace) last = kIndexSpace - 1;
  if (first > last) return;
  mirror_closing_range(first, last);
  g_in_handler.take_range(first, last, [](unsigned) {});
  Work work(Work::kNoCancellationPoint);
  if (work.in_signal_handler()) {
    g_recorded.each([first, last](unsigned n) {
      if (n >= first && n <= last) g_stale.set(n);
    });
    return;
  }
  if (!work.active()) return;
  g_recorded.take_range(first, last, [](unsigned n) {
    g_stale.take(n);
    remove_backtrace(static_cast<int>(n));
  });
}

void drop_stale_records() {
  g_stale.each([](unsigned n) {
    if (g_stale.take(n) && g_recorded.take(n)) remove_backtrace(static_cast<int>(n));
  });
}

bool made_in_signal_handler(int fd) {
  return fd >= 0 && static_cast<unsigned>(fd) < kIndexSpace && g_in_handler.test(static_cast<unsigned>(fd));
}

void log_handler_descriptors() {
  // One record, cut to its buffer: the numbers are what matters.
  char list[512];
  list[0] = '\0';
  size_t at = 0;
  int count = 0;
  g_in_handler.each([&](unsigned n) {
    ++count;
    if (at + 1 >= sizeof(list)) return;
    int written = async_safe_format_buffer(list + at, sizeof(list) - at, " %u", n);
    if (written > 0) at = std::min(at + static_cast<size_t>(written), sizeof(list) - 1);
  });
  if (count == 0) return;
  async_safe_format_log(ANDROID_LOG_INFO, "stacktally",
                        "fieldprobe: %d descriptors made inside a signal handler, without a stack:%s",
                        count, list);
}

void on_received(const msghdr* message) {
  if (message == nullptr || message->msg_control == nullptr) return;
  const char* const end = static_cast<const char*>(message->msg_control) + message->msg_controllen;
  for (const cmsghdr* header = CMSG_FIRSTHDR(message); header != nullptr;
       header = CMSG_NXTHDR(const_cast<msghdr*>(message), const_cast<cmsghdr*>(header))) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
        header->cmsg_len < CMSG_LEN(0))
      continue;
    const char* data = reinterpret_cast<const char*>(CMSG_DATA(header));
    size_t bytes = header->cmsg_len - CMSG_LEN(0);
    if (data > end) break;
    if (bytes > static_cast<size_t>(end - data)) bytes = static_cast<size_t>(end - data);
    for (size_t at = 0; at + sizeof(int) <= bytes; at += sizeof(int)) {
      int fd;
      memcpy(&fd, data + at, sizeof(fd));
      on_opened(fd);
    }
  }
}

void on_exec(const char* program) {
  if (t_state.inside != 0 || (g_gate.load(std::memory_order_acquire) & kClosed) != 0) return;
  // The exec gives a child that shares its parent's table a table of its own:
  // what it made there stays in its parent's too.
  shared_table::hand_over();
  const int saved_errno = errno;
  const char* dir = g_settings.have_dir ? g_settings.dir : nullptr;
  if (!in_vfork_child()) {
    account::before_exec(program, dir);
    // The next image of this pid takes the region over. (A vfork child has no
    // region of its own, its parent's is not its to mark: its new image starts
    // one.)
    mirror_exec_pending(program);
  } else {
    // A vfork child's numbers are its parent's records, but for those it made
    // again itself. It reads them under its parent's slot locks, which a child
    // that died holding one would never give back: only SIGKILL reaches it
    // while it does.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    account::before_exec(program, dir, vfork_child_remade);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  errno = saved_errno;
}

void on_spawn(const char* program) {
  if (t_state.inside != 0 || (g_gate.load(std::memory_order_acquire) & kClosed) != 0) return;
  const int saved_errno = errno;
  account::before_spawn(program, g_settings.have_dir ? g_settings.dir : nullptr);
  errno = saved_errno;
}

void on_exec_failed() {
  const int saved_errno = errno;
  if (!in_vfork_child()) mirror_exec_failed();
  errno = saved_errno;
}

}  // namespace probe
