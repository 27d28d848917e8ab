// The probe's interceptor runtime, shared by its parts:
//   bootstrap.cpp    settings from the environment, start-up, the exit dump
//   descriptors.cpp  what a wrapper tells the tracker: on_opened, on_closing
//   signals.cpp      the probe's own signal handlers, fork and exit policy
//   wrappers.cpp     the interposed calls, one table line each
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

#include <atomic>
#include <type_traits>
#include <utility>

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace probe {

// Per-thread state. initial-exec: the probe is loaded at start-up, and a
// dynamic TLS access could allocate on its first use.
struct ThreadState {
  int inside;     // running the tracker on the probe's behalf: calls go straight through
  int resolving;  // inside dlsym
  const void* caller;  // where the program called the outermost interposed call
};
extern __thread ThreadState t_state __attribute__((tls_model("initial-exec")));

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
  explicit CallSite(const void* site) : outermost_(t_state.caller == nullptr) {
    if (outermost_) t_state.caller = site;
  }
  ~CallSite() {
    if (outermost_) t_state.caller = nullptr;
  }
  CallSite(const CallSite&) = delete;
  CallSite& operator=(const CallSite&) = delete;

 private:
  bool outermost_;
};

// Settings, read once at start-up.
struct Settings {
  char dir[4096];
  bool have_dir;
  int report_signal;  // 0: none
};
extern Settings g_settings;

// Recording starts once start-up has run and stops at the exit dump: the
// tracker's table is torn down by exit-time destructors that run after it.
extern std::atomic<bool> g_armed;

// The scope of the probe's own work with the tracker. It keeps errno as the
// program left it and marks the thread, so that the files the tracker opens
// and closes go straight through. active() is false where the tracker must not
// be called at all.
class Work {
 public:
  Work() : saved_errno_(errno), active_(t_state.inside == 0 && g_armed.load(std::memory_order_acquire)) {
    if (active_) ++t_state.inside;
  }
  ~Work() {
    if (active_) --t_state.inside;
    errno = saved_errno_;
  }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  bool active() const { return active_; }

 private:
  int saved_errno_;
  bool active_;
};

// The notes: every interposed call that makes, replaces or closes a descriptor
// ends here, and only here. Negative numbers are ignored.
void on_opened(int fd);
void on_closing(int fd);
// [first, last], for close_range and closefrom.
void on_closing_range(unsigned first, unsigned last);

// Every descriptor that a received message carries (SCM_RIGHTS), also in a
// message whose control data was cut (MSG_CTRUNC): the kernel installs only
// the descriptors that fit, and says how many in each header it wrote.
void on_received(const struct msghdr* message);

// Before an exec into program: the stacks of what the next image keeps.
void on_exec(const char* program);

// Dumps unless a dump is running already (a signal during the exit dump).
void dump_now();

// Start-up of the signal policy, from the bootstrap.
void install_signal_policy();

}  // namespace probe

#endif  // STACKTALLY_PROBE_RUNTIME_H
