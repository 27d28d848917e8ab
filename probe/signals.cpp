// Signal and fork policy.
//
// The probe's own handlers: the process dumps on the report signal, and on a
// signal that would end it (SIGHUP, SIGTERM, SIGABRT, SIGSEGV, SIGBUS, SIGFPE,
// SIGILL) while the program leaves it at the default: the dump runs on an
// alternate stack of the probe's own (so that a stack overflow still dumps),
// then the default action is put back, the signal unblocked and raised again,
// and the process ends as it would have.
//
// The program's handlers: every handler that the program installs through
// sigaction, signal and their kin runs behind a trampoline that marks the
// thread as inside a handler, so that the descriptor notes know where they run
// instead of guessing. What those calls report as the old disposition is always
// what the program installed (or found at start-up), never the probe's own.
//
// Fork: the fork handlers close the recording gate and wait for the probe's
// work in other threads to finish, so that no slot of the tracker is held at
// the moment the child is made; a child that closes what it inherited never
// waits on a lock that only a thread of its parent could release.
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "runtime.h"

namespace probe {

namespace {

using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);
Real<SigactionFn> g_real_sigaction{"sigaction"};

int real_sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  const SigactionFn next = g_real_sigaction.get();
  if (next != nullptr) return next(sig, act, old);
  errno = ENOSYS;
  return -1;
}

// ---- the probe's own handlers -------------------------------------------------

enum Own : unsigned char { kNone, kFatal, kReport };
Own g_own[NSIG];  // written at start-up only

void on_report_signal(int) { dump_now(); }

void on_fatal_signal(int sig) {
  // The default first: a fault inside the dump then ends the process at once,
  // with this same signal.
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  sigemptyset(&deflt.sa_mask);
  real_sigaction(sig, &deflt, nullptr);
  dump_now();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

struct sigaction own_action(Own own) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  if (own == kReport) {
    action.sa_handler = on_report_signal;
    action.sa_flags = SA_RESTART;
  } else {
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  }
  return action;
}

bool is_own_handler(uintptr_t handler) {
  return handler == reinterpret_cast<uintptr_t>(on_report_signal) ||
         handler == reinterpret_cast<uintptr_t>(on_fatal_signal);
}

// ---- the program's handlers ----------------------------------------------------

struct ProgramHandler {
  std::atomic<uintptr_t> handler{0};
  std::atomic<bool> siginfo{false};
};
ProgramHandler g_program[NSIG];
// What the program sees for a signal while a handler of the probe's serves it:
// the disposition found at start-up, or what the program set since.
struct sigaction g_view[NSIG];

void trampoline(int sig, siginfo_t* info, void* context) {
  const uintptr_t handler = g_program[sig].handler.load(std::memory_order_acquire);
  ThreadState& t = t_state;
  const int depth = t.in_handler;
  const uintptr_t frame = t.handler_frame;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // A count left by a handler that was left with siglongjmp: start afresh.
  if (depth == 0 || here >= frame) {
    t.handler_frame = here;
    t.in_handler = 1;
  } else {
    t.in_handler = depth + 1;
  }
  // A plain handler takes the extra arguments harmlessly: the C calling
  // conventions of these targets leave them in registers the callee ignores.
  if (handler != reinterpret_cast<uintptr_t>(SIG_IGN) && handler != reinterpret_cast<uintptr_t>(SIG_DFL))
    reinterpret_cast<void (*)(int, siginfo_t*, void*)>(handler)(sig, info, context);
  t.in_handler = depth;
  t.handler_frame = frame;
}

bool managed(int sig) {
  return sig > 0 && sig < NSIG && sig != SIGKILL && sig != SIGSTOP && (sig <= SIGSYS || sig >= SIGRTMIN);
}

// A vfork child's dispositions are its own, but the views above are its
// parent's memory: the child's request goes to the kernel as it is, and only
// the old disposition is read from the views, for a signal that still has the
// parent's handler.
int vfork_child_sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  struct sigaction current;
  if (real_sigaction(sig, act, &current) != 0) return -1;
  if (old == nullptr) return 0;
  const auto handler = reinterpret_cast<uintptr_t>(current.sa_handler);
  *old = current;
  if (handler == reinterpret_cast<uintptr_t>(trampoline)) {
    old->sa_handler = reinterpret_cast<sighandler_t>(g_program[sig].handler.load(std::memory_order_acquire));
    old->sa_flags = (current.sa_flags & ~SA_SIGINFO) |
                    (g_program[sig].siginfo.load(std::memory_order_relaxed) ? SA_SIGINFO : 0);
  } else if (is_own_handler(handler)) {
    *old = g_view[sig];
  }
  return 0;
}

int program_sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  if (!managed(sig)) return real_sigaction(sig, act, old);
  if (in_vfork_child()) return vfork_child_sigaction(sig, act, old);
  const uintptr_t prev_handler = g_program[sig].handler.load(std::memory_order_acquire);
  const bool prev_siginfo = g_program[sig].siginfo.load(std::memory_order_relaxed);
  const struct sigaction prev_view = g_view[sig];
  struct sigaction to_kernel;
  const struct sigaction* request = act;
  if (act != nullptr) {
    const auto handler = reinterpret_cast<uintptr_t>(act->sa_handler);
    if (handler == reinterpret_cast<uintptr_t>(SIG_DFL) && g_own[sig] == kFatal) {
      // The default still ends the process, after the probe's dump.
      g_view[sig] = *act;
      to_kernel = own_action(kFatal);
      request = &to_kernel;
    } else if (handler != reinterpret_cast<uintptr_t>(SIG_DFL) &&
               handler != reinterpret_cast<uintptr_t>(SIG_IGN)) {
      g_program[sig].siginfo.store((act->sa_flags & SA_SIGINFO) != 0, std::memory_order_relaxed);
      g_program[sig].handler.store(handler, std::memory_order_release);
      to_kernel = *act;
      to_kernel.sa_sigaction = trampoline;
      to_kernel.sa_flags |= SA_SIGINFO;
      request = &to_kernel;
    }
  }
  struct sigaction current;
  const int result = real_sigaction(sig, request, &current);
  if (result != 0) {
    g_program[sig].handler.store(prev_handler, std::memory_order_release);
    g_program[sig].siginfo.store(prev_siginfo, std::memory_order_relaxed);
    g_view[sig] = prev_view;
    return result;
  }
  if (old != nullptr) {
    const auto handler = reinterpret_cast<uintptr_t>(current.sa_handler);
    if (handler == reinterpret_cast<uintptr_t>(trampoline)) {
      *old = current;
      old->sa_handler = reinterpret_cast<sighandler_t>(prev_handler);
      old->sa_flags = (current.sa_flags & ~SA_SIGINFO) | (prev_siginfo ? SA_SIGINFO : 0);
    } else if (is_own_handler(handler)) {
      *old = prev_view;
    } else {
      *old = current;
    }
  }
  return 0;
}

// signal() and its kin: one disposition with fixed flags, the old handler back.
sighandler_t program_signal(int sig, sighandler_t handler, int flags, bool mask_itself) {
  if (sig <= 0 || sig >= NSIG || handler == SIG_ERR) {
    errno = EINVAL;
    return SIG_ERR;
  }
  struct sigaction act {}, old {};
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  if (mask_itself) sigaddset(&act.sa_mask, sig);
  act.sa_flags = flags;
  if (program_sigaction(sig, &act, &old) != 0) return SIG_ERR;
  return old.sa_handler;
}

// ---- alternate signal stacks -----------------------------------------------------

// Room for a dump under a sanitizer's larger frames; untouched pages cost nothing.
constexpr size_t kStackBytes = 256 * 1024;
constexpr size_t kGuardBytes = 64 * 1024;
pthread_key_t g_stack_key;
bool g_have_stack_key = false;

void release_stack(void* base) {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(base) + kGuardBytes &&
      (current.ss_flags & SS_ONSTACK) == 0) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
  if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(base) + kGuardBytes)
    return;  // still in use: kept rather than pulled from under a handler
  munmap(base, kGuardBytes + kStackBytes);
}

// ---- fork ------------------------------------------------------------------------

// How long a recording waits for a fork being prepared, which itself waits
// at most this long for the recordings in flight.
constexpr long kForkWaitNs = 2'000'000'000;

void before_fork() {
  t_state.forking = true;
  g_gate.fetch_add(1, std::memory_order_seq_cst);
  wait_for_work_in_flight();
  // The tracker's fork handlers run next, and its unwinder reads files there
  // for the child's sake: those are the tracker's own, as in a recording.
  ++t_state.inside;
}

void after_fork_in_parent() {
  --t_state.inside;
  g_gate.fetch_sub(1, std::memory_order_seq_cst);
  t_state.forking = false;
}

void after_fork_in_child() {
  --t_state.inside;
  // Only this thread goes on: no fork is being prepared and nothing is in flight
  // but what this thread itself was doing.
  g_in_flight.store(t_state.inside != 0 ? 1 : 0, std::memory_order_relaxed);
  g_gate.store(g_gate.load(std::memory_order_relaxed) & kClosed, std::memory_order_seq_cst);
  t_state.forking = false;
}

}  // namespace

bool wait_for_fork() {
  if (t_state.forking) return false;
  // The program's call has been made: a cancellation pending on this thread
  // must not act in this wait, which runs before the probe's work turns
  // cancellation off (a first pthread_cancel closes the gate too, and then
  // asks for its cancellation right after opening it).
  int cancel_state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  bool open = false;
  timespec pause{0, 20'000};
  for (long waited = 0; waited < kForkWaitNs; waited += pause.tv_nsec) {
    if ((g_gate.load(std::memory_order_seq_cst) & ~kClosed) == 0) {
      open = true;
      break;
    }
    nanosleep(&pause, nullptr);
  }
  pthread_setcancelstate(cancel_state, nullptr);
  return open;
}

void prepare_thread() {
  t_state.stack_ready = true;
  stack_t current;
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  void* base = mmap(nullptr, kGuardBytes + kStackBytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return;
  mprotect(base, kGuardBytes, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(base) + kGuardBytes;
  stack.ss_size = kStackBytes;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(base, kGuardBytes + kStackBytes);
    return;
  }
  if (g_have_stack_key) pthread_setspecific(g_stack_key, base);
}

void install_signal_policy() {
  g_have_stack_key = pthread_key_create(&g_stack_key, release_stack) == 0;
  prepare_thread();
  const int report = g_settings.report_signal;
  if (managed(report)) {
    real_sigaction(report, nullptr, &g_view[report]);
    struct sigaction action = own_action(kReport);
    if (real_sigaction(report, &action, nullptr) == 0) g_own[report] = kReport;
  }
  // Not SIGINT or SIGQUIT: programs (python among them) install their own handler
  // for those only when they find the default, and would lose it.
  for (int sig : {SIGHUP, SIGTERM, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    if (sig == report) continue;
    struct sigaction old {};
    if (real_sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
        old.sa_handler != SIG_DFL)
      continue;
    g_view[sig] = old;
    struct sigaction action = own_action(kFatal);
    if (real_sigaction(sig, &action, nullptr) == 0) g_own[sig] = kFatal;
  }
}

// New threads get their alternate stack before the program's start routine
// runs, so that one that overflows its stack before it ever made a descriptor
// still dumps.
struct ThreadStart {
  void* (*routine)(void*);
  void* arg;
};

void* start_thread(void* start) {
  const ThreadStart copy = *static_cast<ThreadStart*>(start);
  free(start);
  prepare_thread();
  return copy.routine(copy.arg);
}

void install_fork_policy() { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); }

}  // namespace probe

// ---- the interposed calls ----------------------------------------------------------

#pragma GCC diagnostic ignored "-Wignored-attributes"
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define PROBE_NOTHROW(name) noexcept(probe::Nothrow<decltype(&::name)>::value)

PROBE_EXPORT int sigaction(int sig, const struct sigaction* __restrict act,
                           struct sigaction* __restrict old) PROBE_NOTHROW(sigaction) {
  return probe::program_sigaction(sig, act, old);
}

// The C library's signal() keeps BSD semantics: restarting calls, the signal
// blocked in its own handler.
PROBE_EXPORT sighandler_t signal(int sig, sighandler_t handler) PROBE_NOTHROW(signal) {
  return probe::program_signal(sig, handler, SA_RESTART, true);
}
extern "C" sighandler_t bsd_signal(int, sighandler_t) noexcept;
PROBE_EXPORT sighandler_t bsd_signal(int sig, sighandler_t handler) noexcept {
  return probe::program_signal(sig, handler, SA_RESTART, true);
}
PROBE_EXPORT sighandler_t ssignal(int sig, sighandler_t handler) PROBE_NOTHROW(ssignal) {
  return probe::program_signal(sig, handler, SA_RESTART, true);
}
// System V semantics: the handler runs once, unblocked.
PROBE_EXPORT sighandler_t sysv_signal(int sig, sighandler_t handler) PROBE_NOTHROW(sysv_signal) {
  return probe::program_signal(sig, handler, SA_RESETHAND | SA_NODEFER, false);
}
extern "C" sighandler_t __sysv_signal(int, sighandler_t) noexcept;
PROBE_EXPORT sighandler_t __sysv_signal(int sig, sighandler_t handler) noexcept {
  return probe::program_signal(sig, handler, SA_RESETHAND | SA_NODEFER, false);
}

// sigset: SIG_HOLD blocks the signal and keeps its disposition; anything else
// sets the disposition and unblocks it. The result is SIG_HOLD when the signal
// was blocked before.
PROBE_EXPORT sighandler_t sigset(int sig, sighandler_t disposition) PROBE_NOTHROW(sigset) {
  if (sig <= 0 || sig >= NSIG || disposition == SIG_ERR) {
    errno = EINVAL;
    return SIG_ERR;
  }
  sigset_t one, before;
  sigemptyset(&one);
  sigaddset(&one, sig);
  struct sigaction old {};
  if (disposition == SIG_HOLD) {
    if (probe::program_sigaction(sig, nullptr, &old) != 0 ||
        sigprocmask(SIG_BLOCK, &one, &before) != 0)
      return SIG_ERR;
  } else {
    struct sigaction act {};
    act.sa_handler = disposition;
    sigemptyset(&act.sa_mask);
    if (probe::program_sigaction(sig, &act, &old) != 0 ||
        sigprocmask(SIG_UNBLOCK, &one, &before) != 0)
      return SIG_ERR;
  }
  return sigismember(&before, sig) ? SIG_HOLD : old.sa_handler;
}

// Not under a sanitizer: its runtime starts the thread through this, and its
// own set-up of the thread must run before any call that it intercepts (it
// also keeps the fatal signals for itself, so the stack would go unused).
#ifndef PROBE_SANITIZED
using PthreadCreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

PROBE_EXPORT int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                void* (*routine)(void*), void* arg) PROBE_NOTHROW(pthread_create) {
  static probe::Real<PthreadCreateFn> real{"pthread_create"};
  const PthreadCreateFn next = real.get();
  if (next == nullptr) return ENOSYS;
  // A sanitized program's runtime keeps the fatal signals for itself, so the
  // stack would go unused; and a tail call leaves no frame of the probe's in
  // the stack that the runtime shows for where the thread was made (called as
  // not throwing, so that no handler of the call's own keeps the frame).
  using TailFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) noexcept;
  if (probe::g_sanitized) return reinterpret_cast<TailFn>(next)(thread, attr, routine, arg);
  auto* start = static_cast<probe::ThreadStart*>(malloc(sizeof(probe::ThreadStart)));
  if (start == nullptr) return next(thread, attr, routine, arg);
  *start = {routine, arg};
  const int result = next(thread, attr, probe::start_thread, start);
  if (result != 0) free(start);
  return result;
}
#endif  // PROBE_SANITIZED
