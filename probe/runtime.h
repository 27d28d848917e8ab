// The probe's interceptor runtime, shared by its parts:
//   bootstrap.cpp    settings from the environment, start-up, the exit dump
//   descriptors.cpp  what a wrapper tells the tracker: on_opened, on_closing
//   signals.cpp      the probe's own signal handlers, fork and exit policy
//   wrappers.cpp     the interposed calls, one table line each
//   mirror.cpp       the shared-memory mirror of the records, for stacktally-run
//   log_redirect.cpp the library's log socket, sent to stacktally-run's receiver
//   vfork.cpp        vfork kept as vfork, its child's calls kept off the records
//   sanitizer_runtime.cpp  a sanitizer runtime's own calls, told from the program's
//
// Every interposed call goes through the same path: the next definition runs,
// and what it made or is about to close reaches the tracker only through
// on_opened and on_closing, inside a Work scope. That scope is the one place
// that decides whether the tracker may be called now.
#ifndef STACKTALLY_PROBE_RUNTIME_H
#define STACKTALLY_PROBE_RUNTIME_H

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <optional>
#include <type_traits>
#include <utility>

#include <stacktally/stacktally.h>

#include "shared_table.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace probe {

// Per-thread state. initial-exec: the probe is loaded at start-up, and a
// dynamic TLS access could allocate on its first use.
struct ThreadState {
  int inside;              // running the tracker on the probe's behalf: calls go straight through
  int resolving;           // inside dlsym
  int in_handler;          // program signal handlers running on this thread
  uintptr_t handler_frame; // the frame of the outermost one
  bool stack_ready;        // has an alternate signal stack (the probe's or its own)
  bool forking;            // between this thread's fork preparation and its end
  bool reserve_naming;     // the call running now names a number near the probe's reserve
  bool log_failed;         // the library's log socket could not be made or reached just now
  int log_socket;          // the library's log socket just made on this thread, + 1; 0 for none
  const void* caller;       // where the program called the outermost interposed call
  char* const* exec_env_given;  // the environment an exec call was given, while it runs
  // What the outermost interposed call is making, for the mirror's words on
  // each descriptor (see mirror_name): its name, the path it opens, the
  // descriptor it copies, the socket's domain and type (-1 where none).
  const char* call_name;
  const char* made_path;
  int made_copy_of;
  int made_domain;
  int made_type;
};
extern __thread ThreadState t_state __attribute__((tls_model("initial-exec")));

// Non-zero while this thread's memory is lent to a vfork child (vfork.cpp):
// the thread running is then the child, and the records are its parent's.
extern __thread unsigned t_vfork_depth __attribute__((tls_model("initial-exec")));
inline bool in_vfork_child() { return t_vfork_depth != 0; }
// In a vfork child: fd is a number the child made (or replaced) itself, or the
// child made more than it can remember; either way its stack is not the
// parent's record for that number.
void vfork_child_made(int fd);
bool vfork_child_remade(int fd);

// The next definition of an interposed function, looked up on first use.
template <typename Fn>
struct Real {
  const char* name;
  std::atomic<Fn> fn{nullptr};

  // Null only while dlsym itself is running on this thread (it has never been
  // seen to open a file, but an interposer must not assume it).
  Fn get() {
    Fn f = fn.load(std::memory_order_relaxed);
    if (f != nullptr || t_state.resolving) return f;
    ++t_state.resolving;
    f = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    --t_state.resolving;
    fn.store(f, std::memory_order_relaxed);
    return f;
  }
};

// Marks the outermost interposed call of a thread with the address it returns
// to in the program: what a call made is told by that site (the tracker's own
// set-up, a number past the tracker's table counted with its group).
class CallSite {
 public:
  CallSite(const void* site, const char* name) : outermost_(t_state.caller == nullptr) {
    if (outermost_) {
      t_state.caller = site;
      t_state.call_name = name;
      t_state.made_path = nullptr;
      t_state.made_copy_of = -1;
      t_state.made_domain = -1;
    }
  }
  ~CallSite() {
    if (outermost_) t_state.caller = nullptr;
  }
  CallSite(const CallSite&) = delete;
  CallSite& operator=(const CallSite&) = delete;

 private:
  bool outermost_;
};
// Whether a libc declaration promises not to throw: a definition must say the
// same, and may say it only there, since a cancellation point can unwind.
template <typename Fn>
struct Nothrow;
template <typename R, typename... A>
struct Nothrow<R (*)(A...)> : std::false_type {};
template <typename R, typename... A>
struct Nothrow<R (*)(A...) noexcept> : std::true_type {};
template <typename R, typename... A>
struct Nothrow<R (*)(A..., ...)> : std::false_type {};
template <typename R, typename... A>
struct Nothrow<R (*)(A..., ...) noexcept> : std::true_type {};

// Settings, read once at start-up.
struct Settings {
  char dir[4096];
  bool have_dir;
  // Under stacktally-run the directory is the tool's, there for the whole run:
  // a probe that finds it gone outlives its tool, and makes nothing anew.
  bool dir_is_wrappers;
  // Whether a dump logs every recorded stack, a record per frame, as the
  // tracker's own dump does; else its summary alone (STACKTALLY_PROBE_DUMP_LOG=
  // summary, which stacktally-run sets: the record file and the mirror carry
  // the stacks, and a forked child's exit paid some 20 records for them).
  bool log_every_stack;
  int report_signal;  // 0: none
};
extern Settings g_settings;

// The baseline's deadline, read at start-up (baseline.cpp); the mark, once the
// deadline has passed. Async-signal-safe.
void baseline_init();
void baseline_if_due();

// A sanitizer's runtime in the process (sanitizer_runtime.cpp): its calls of
// its own go straight through, and what it makes for itself is counted as its
// own, under this owner. Found at start-up. The test allocates: never inside
// a signal handler.
extern bool g_sanitized;
extern unsigned char g_sanitizer_owner;
void find_sanitizer_runtime();
bool sanitizer_runtime_at_work();

// Whether the tracker may be called. Closed until start-up has run and again
// from the exit dump on (the tracker's table is torn down by exit-time
// destructors that run after it); closed for a moment while a fork is prepared,
// so that no slot is held in another thread when the child is made.
// Zero when open; otherwise kClosed and/or the number of forks being prepared.
constexpr int kClosed = 1 << 30;
extern std::atomic<int> g_gate;
// Threads inside the tracker on the probe's behalf, dumps included.
extern std::atomic<int> g_in_flight;

// Waits while a fork is being prepared; false if the tracker must be left alone
// (the fork is this thread's own, or it does not end).
bool wait_for_fork();
// With the gate closed (an exit dump, a fork, a first pthread_cancel): waits
// until the work in flight in other threads has ended, which it then only
// does. Work of this thread's that a signal handler interrupted cannot end
// while the handler waits, and is not waited for. A recording takes
// microseconds; one still running after two seconds is stuck (a stopped
// thread), and the caller goes ahead without it.
void wait_for_work_in_flight();
// Gives a thread its alternate signal stack, on its first recording.
void prepare_thread();

// Enters the gate: true, and counted in flight, if the tracker may be called.
inline bool enter_gate() {
  for (;;) {
    g_in_flight.fetch_add(1, std::memory_order_seq_cst);
    const int gate = g_gate.load(std::memory_order_seq_cst);
    if (gate == 0) return true;
    g_in_flight.fetch_sub(1, std::memory_order_release);
    if ((gate & kClosed) != 0 || !wait_for_fork()) return false;
  }
}
inline void leave_gate() { g_in_flight.fetch_sub(1, std::memory_order_release); }

// Whether a thread of the program may have a cancellation pending
// (cancellation.cpp): not before its first pthread_cancel, which waits for the
// work in flight first; the probe's work leaves the cancellation state alone
// until then.
enum : int { kNoCancellation, kCancellationDraining, kCancellationOn };
extern std::atomic<int> g_cancellation;

// Inside a handler that the program installed, as far as the probe can tell: a
// handler left by longjmp leaves the count behind, and then the calling frame
// lies above the handler's.
inline bool in_program_handler(uintptr_t frame) {
  if (t_state.in_handler == 0) return false;
  if (frame < t_state.handler_frame) return true;
  t_state.in_handler = 0;
  return false;
}

// The scope of the probe's own work with the tracker: errno kept as the program
// left it, the thread marked so that the files the tracker opens and closes go
// straight through, cancellation off once the program has cancelled a thread
// (the tracker's path has cancellation points, and a forced unwind out of it
// would leave a slot locked, or meet a wrapper that libc declares noexcept).
// active() is false where the tracker must not be called; in_signal_handler()
// is true inside a program's handler, where nothing that allocates or locks
// may run.
class Work {
 public:
  // Removing a record waits on a slot's mutex and frees memory, neither of
  // which is a cancellation point: that path keeps the thread's state as it is.
  enum Cancellation { kMayMeetCancellationPoints, kNoCancellationPoint };

  __attribute__((always_inline)) explicit Work(Cancellation cancellation = kMayMeetCancellationPoints)
      : saved_errno_(errno), cancel_state_(-1) {
    if (t_state.inside != 0) return;
    if (in_program_handler(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)))) {
      handler_ = true;
      return;
    }
    if (g_sanitized && sanitizer_runtime_at_work()) return;
    if (!enter_gate()) return;
    active_ = true;
    ++t_state.inside;
    // Read after the gate's count: a first pthread_cancel that has not seen
    // this scope counted had set it before (see cancellation.cpp).
    if (cancellation == kMayMeetCancellationPoints &&
        g_cancellation.load(std::memory_order_seq_cst) != kNoCancellation)
      pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state_);
    if (!t_state.stack_ready) prepare_thread();
  }
  ~Work() {
    if (active_) {
      if (cancel_state_ != -1) pthread_setcancelstate(cancel_state_, nullptr);
      --t_state.inside;
      leave_gate();
    }
    errno = saved_errno_;
  }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  bool active() const { return active_; }
  bool in_signal_handler() const { return handler_; }

 private:
  int saved_errno_;
  int cancel_state_;
  bool active_ = false;
  bool handler_ = false;
};

// The notes: every interposed call that makes, replaces or closes a descriptor
// ends here, and only here. Negative numbers are ignored.
//
// on_opened is inline, the walk of the maker's stack made from the wrapper's
// own frame: each frame of the probe's below the program's is one more that
// the walk passes. opening() notes fd and says whether to walk; opened()
// takes what the walk left in fd's slot.
bool opening(int fd, std::optional<Work>& work, bool& own);
void opened(int fd, bool own);
inline void on_opened(int fd) {
  {
    std::optional<Work> work;
    bool own = false;
    if (opening(fd, work, own)) {
      add_backtrace(fd);
      opened(fd, own);
    }
  }
  // A child sharing its parent's table hands over at once what it made, so
  // that the parent's dumps count it even if the child is killed or still
  // running then. Only such a child pays for it.
  if (fd >= 0 && t_state.inside == 0 && shared_table::in_sharer()) shared_table::hand_over();
}
// on_closing is inline for the same reason: closing_begin() says whether to
// walk the closer's stack (misuse.h), which closing_end() then takes, before
// the record goes.
struct Closing {
  BtEntry* entry = nullptr;  // the slot the closer's stack is walked into
  uint32_t word = 0;         // the misuse records' word of the number before the close
  uint32_t made_id = 0;
};
bool closing_begin(int fd, std::optional<Work>& work, Closing& closing);
void closing_end(int fd, std::optional<Work>& work, const Closing& closing, bool into_quarantine);
inline void on_closing_as(int fd, bool into_quarantine) {
  if (fd < 0 || in_vfork_child()) return;
  std::optional<Work> work;
  Closing closing;
  if (closing_begin(fd, work, closing)) add_backtrace(fd);
  closing_end(fd, work, closing, into_quarantine);
}
inline void on_closing(int fd) { on_closing_as(fd, false); }
// The quarantine's close of fd, which is about to become a placeholder: the
// mirror marks it quarantined at once, in the one store a close makes there.
inline void on_closing_into_quarantine(int fd) { on_closing_as(fd, true); }
// fd, one of 0-2, was set up as a standard stream on purpose (dup2 or dup3
// onto it, freopen of its stream): like a stream the process was given, it is
// no leak, and keeps no stack.
void on_set_as_standard(int fd);
// [first, last], for close_range and closefrom.
void on_closing_range(unsigned first, unsigned last);

// The mirror (mirror.cpp): what the notes made and closed, for stacktally-run
// to read whatever ends the process. mirror_opened_with_stack runs right
// after the tracker recorded fd, on the same thread: it says whether the
// tracker kept a stack for fd (whether the mirror is on or not), and writes
// nothing when it did not; mirror_opened_unwalked then marks fd open with no
// stack. Under the same slot lock it hands the stack to misuse::made_with.
bool mirror_opened_with_stack(int fd);
void mirror_opened_unwalked(int fd);
void mirror_opened_without_stack(int fd);
// Made at site, in object (loaded at base) that has no unwind tables: the
// caller's frame alone stands for its stack.
void mirror_opened_partial(int fd, const void* site, const char* object, uintptr_t base);
// What the call that made fd says it is (a path, a socket's kind, a copy of
// another descriptor's words), kept so that a process killed without a dump
// still has its descriptors described. Runs before the slot is set.
void mirror_name(int fd);
// Open without a stack: the probe's or the tracker's own (owner names whose,
// see mirror_owners), or one made where no stack could be recorded.
void mirror_noted(int fd, bool own, unsigned owner = 0);
void mirror_owners(const char* const* names, size_t count);
// Open at start-up; frames (length bytes of "  J: NAME+OFFSET" lines) when the
// image before the exec into program wrote the stack that made it.
void mirror_inherited(int fd, const char* program, const char* frames, size_t length);
void mirror_closing(int fd);
// A closed number the quarantine holds: no descriptor of the program's.
void mirror_quarantined(int fd);
// Misuse i of the probe's records (misuse.h), new, or seen again count times.
void mirror_misuse(uint32_t i);
void mirror_misuse_count(uint32_t i, uint32_t count);
// Around an exec call: the next image takes over a pending region (see
// take_over_from); a failed call leaves the image running.
void mirror_exec_pending(const char* program);
// In a child that shares its parent's descriptor table (shared_table.h): the
// region it inherited is its parent's, written by the parent alone.
void mirror_leave_to_parent();
void mirror_exec_failed();
// Whether this image took over the region of an image of its pid that was in
// an exec call: it was started by an exec that the probe saw.
bool mirror_took_over();
// Marks an open descriptor's slot as open at the baseline.
void mirror_baseline(int fd);
void mirror_closing_range(unsigned first, unsigned last);
// Where the next dump goes: a directory of its own per dump when the mirror is
// on (so that no later dump overwrites it), else the settings' directory.
const char* dump_directory();
// Whether dir is the directory the last dump_directory() made itself.
bool dump_directory_made(const char* dir);
// After the exit dump: written, when its record file was written whole, lets
// the mirror give its pages back; otherwise the mirror stays the account.
void mirror_exit_dumped(bool written);
// Why the process runs without a mirror, or with one that lacks stacks; null
// when it has it whole. For the record file's account.
const char* mirror_shortfall();
bool mirror_region_made();
// The library's log records that the receiver did not take (log_fallback.cpp):
// filed in the record directory, or dropped.
void mirror_log_filed();
void mirror_log_dropped();

// Every descriptor that a received message carries (SCM_RIGHTS), also in a
// message whose control data was cut (MSG_CTRUNC): the kernel installs only
// the descriptors that fit, and says how many in each header it wrote.
void on_received(const struct msghdr* message);

// Before an exec into program: the stacks of what the next image keeps; after
// one that failed, the image goes on.
void on_exec(const char* program);
void on_exec_failed();
// Before posix_spawn or system(): the stacks of what the child keeps.
void on_spawn(const char* program);

// Dumps unless a dump is running already (a signal during the exit dump), or
// the gate has closed for good. Safe in a signal handler.
enum class DumpAt { kAnyTime, kExit };
void dump_now(DumpAt when = DumpAt::kAnyTime);

// At the exit dump, with recording stopped: what handlers closed goes now, and
// what they made is logged with each dump.
void drop_stale_records();
void log_handler_descriptors();
// Whether fd was made inside a program's signal handler, where no stack can be
// recorded, and not made again since.
bool made_in_signal_handler(int fd);

// Start-up of the signal and fork policy, from the bootstrap.
void install_signal_policy();
void install_fork_policy();

}  // namespace probe

#endif  // STACKTALLY_PROBE_RUNTIME_H
