// The interposed calls. Each is one PROBE_CALL line: its result type, name,
// parameters, the arguments passed on, its effect on the records, and what runs
// when there is no next definition. Every line expands to the same body (see
// intercept), so no call can skip the runtime's rules by its shape.
//
// Limits worth knowing:
// - Descriptors made behind libc's exported functions (by the loader, by
//   recvmsg(SCM_RIGHTS), by raw syscall()) are not seen.
// - vfork is the C library's (vfork.cpp): its child shares the parent's memory,
//   so its calls go straight through, recording nothing, until its exec; the
//   new image is probed as usual. A child made by clone(CLONE_VM) without
//   vfork is not told apart (one with CLONE_FILES alone: shared_table.cpp);
//   posix_spawn's child (a vfork inside the C library) reaches the kernel
//   without passing through these wrappers.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
// Some C libraries' copy of this header leaves out the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <mqueue.h>
#include <pty.h>
#include <unistd.h>

#include <tuple>

#include "exec_env.h"
#include "misuse.h"
#include "quarantine.h"
#include "reserve.h"
#include "runtime.h"
#include "shared_table.h"
#include "shell_env.h"

extern char** environ;

#if defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64 && !defined(__LP64__)
#error "built with _FILE_OFFSET_BITS=64: open would silently define open64"
#endif

extern "C" int __open_2(const char*, int);
extern "C" int __open64_2(const char*, int);
extern "C" int __openat_2(int, const char*, int);
extern "C" int __openat64_2(int, const char*, int);
extern "C" int fcntl64(int, int, ...);

namespace probe {
namespace {

// The headers mark some arguments nonnull, which would let the compiler drop a
// null check on them; libc itself fails cleanly on some of those (closedir(NULL)
// gives EINVAL), and so must the probe.
template <typename T>
T* unassumed(T* p) {
  asm volatile("" : "+r"(p));
  return p;
}

int fd_of(int fd) { return fd; }
int fd_of(FILE* stream) {
  stream = unassumed(stream);
  return stream != nullptr ? fileno(stream) : -1;
}
int fd_of(DIR* dir) {
  dir = unassumed(dir);
  return dir != nullptr ? dirfd(dir) : -1;
}

template <size_t I, typename... A>
decltype(auto) arg(const A&... a) {
  return std::get<I>(std::forward_as_tuple(a...));
}

// ---- effects: what a call does to the records --------------------------------

struct Effect {
  template <typename... A>
  [[gnu::always_inline]] static void before(const A&...) {}
  template <typename R, typename... A>
  [[gnu::always_inline]] static void after(const R&, const A&...) {}
};

// Makes one descriptor (or a stream or directory on one), given back.
struct Opens : Effect {
  template <typename R, typename... A>
  [[gnu::always_inline]] static void after(const R& result, const A&...) {
    on_opened(fd_of(result));
  }
};

// Opens the path of argument I.
template <size_t I>
struct OpensPath : Opens {
  template <typename... A>
  [[gnu::always_inline]] static void before(const A&... a) {
    t_state.made_path = arg<I>(a...);
  }
};

struct OpensSocket : Opens {
  template <typename... A>
  [[gnu::always_inline]] static void before(const A&... a) {
    t_state.made_domain = arg<0>(a...);
    t_state.made_type = arg<1>(a...);
  }
};

// Fills the two-descriptor array of argument I on success.
template <size_t I>
struct OpensPair : Effect {
  template <typename... A>
  [[gnu::always_inline]] static void after(int result, const A&... a) {
    if (result != 0) return;
    const int* pair = unassumed(arg<I>(a...));
    on_opened(pair[0]);
    on_opened(pair[1]);
  }
};

// signalfd(-1, ...) makes a descriptor; signalfd(fd, ...) changes fd's mask.
struct OpensUnlessGivenOne : Effect {
  template <typename... A>
  [[gnu::always_inline]] static void after(int result, const A&... a) {
    if (arg<0>(a...) == -1) on_opened(result);
  }
};

// dup2 and dup3 close newfd first when it is open; the new record replaces the
// old one in the same slot, so the descriptor is counted once. dup2(fd, fd)
// changes nothing and keeps the original stack. Onto 0-2 it is a redirection
// (a shell's child setting up its pipe): a standard stream, not a leak; a
// standard number that a call merely lands on (close(0), then open) is one.
// Every call that names a number steps around the probe's reserve (see
// reserve.h): named, it is given up for the call and taken again after.
// Whether this thread's dup2/dup3 running now took its target out of the
// quarantine (to be put back if the call fails).
__thread bool t_onto_quarantined __attribute__((tls_model("initial-exec")));

struct DupsOnto : Effect {
  template <typename... A>
  [[gnu::always_inline]] static void before(const A&... a) {
    t_state.made_copy_of = arg<0>(a...);
    reserve::before_naming(arg<0>(a...));
    reserve::before_naming(arg<1>(a...));
    if (__builtin_expect(quarantine::g_enabled, 0))
      t_onto_quarantined = arg<0>(a...) != arg<1>(a...) && quarantine::before_onto(arg<1>(a...));
  }
  template <typename... A>
  [[gnu::always_inline]] static void after(int result, const A&... a) {
    reserve::after_naming();
    if (__builtin_expect(quarantine::g_enabled, 0)) quarantine::after_onto(arg<1>(a...), t_onto_quarantined, result);
    if (result < 0 || arg<0>(a...) == arg<1>(a...)) return;
    if (result <= 2) {
      on_set_as_standard(result);
    } else {
      on_opened(result);
    }
  }
};

// dup: a copy of oldfd, so it is described as oldfd is.
struct Dups : Opens {
  [[gnu::always_inline]] static void before(int oldfd) {
    t_state.made_copy_of = oldfd;
    reserve::before_naming(oldfd);
  }
  [[gnu::always_inline]] static void after(int result, int oldfd) {
    reserve::after_naming();
    Opens::after(result, oldfd);
  }
};

struct DupsByCommand : Effect {
  template <typename... A>
  [[gnu::always_inline]] static void before(const A&... a) {
    t_state.made_copy_of = arg<0>(a...);
    reserve::before_naming(arg<0>(a...));
    const int cmd = arg<1>(a...);
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)
      reserve::before_lowest_from(static_cast<int>(reinterpret_cast<intptr_t>(arg<2>(a...))));
  }
  template <typename... A>
  [[gnu::always_inline]] static void after(int result, const A&... a) {
    reserve::after_naming();
    const int cmd = arg<1>(a...);
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) on_opened(result);
  }
};

// Closes the descriptor of its first argument (a number, stream or directory).
struct Closes : Effect {
  template <typename... A>
  [[gnu::always_inline]] static void before(const A&... a) {
    const int fd = fd_of(arg<0>(a...));
    reserve::before_naming(fd);
    on_closing(fd);
  }
  template <typename R, typename... A>
  [[gnu::always_inline]] static void after(const R&, const A&...) {
    reserve::after_naming();
  }
};

// freopen closes the stream's descriptor, also when the new open fails, and
// opens another (often the same number).
// freopen of stdin, stdout or stderr redirects that stream on purpose.
struct Reopens : Effect {
  template <typename... A>
  [[gnu::always_inline]] static void before(const A&... a) {
    t_state.made_path = arg<0>(a...);
    on_closing(fd_of(arg<2>(a...)));
  }
  template <typename R, typename... A>
  [[gnu::always_inline]] static void after(const R& result, const A&...) {
    const int fd = fd_of(result);
    if (fd >= 0 && fd <= 2) {
      on_set_as_standard(fd);
    } else {
      on_opened(fd);
    }
  }
};

// Closes nothing when it only marks the range close-on-exec, or when the kernel
// will refuse it (a reversed range, flags it does not know).
struct ClosesRange : Effect {
  [[gnu::always_inline]] static void before(unsigned first, unsigned last, int flags) {
    if (first > last || (flags & ~(CLOSE_RANGE_UNSHARE | CLOSE_RANGE_CLOEXEC)) != 0) return;
    if ((flags & CLOSE_RANGE_UNSHARE) != 0) shared_table::leaving_table();
    if ((flags & CLOSE_RANGE_CLOEXEC) == 0) {
      reserve::before_naming_range(first, last);
      quarantine::closing_range(first, last);
      on_closing_range(first, last);
    }
  }
  template <typename... A>
  [[gnu::always_inline]] static void after(int, const A&...) {
    reserve::after_naming();
  }
};

// Takes the descriptors out of every SCM_RIGHTS message it received.
struct Receives : Effect {
  template <typename... A>
  [[gnu::always_inline]] static void after(ssize_t result, const A&... a) {
    if (result >= 0) on_received(arg<1>(a...));
  }
};

struct ReceivesMany : Effect {
  template <typename... A>
  [[gnu::always_inline]] static void after(int result, const A&... a) {
    const mmsghdr* messages = arg<1>(a...);
    for (int i = 0; i < result; ++i) on_received(&messages[i].msg_hdr);
  }
};

// Fills the descriptors that arguments I and J point to on success.
template <size_t I, size_t J>
struct OpensTwoApart : Effect {
  template <typename... A>
  [[gnu::always_inline]] static void after(int result, const A&... a) {
    if (result != 0) return;
    on_opened(*unassumed(arg<I>(a...)));
    on_opened(*unassumed(arg<J>(a...)));
  }
};

// forkpty: the parent gets the master side; the child's new standard
// descriptors are the slave side, made inside the C library.
struct ForksWithTerminal : Effect {
  template <typename... A>
  [[gnu::always_inline]] static void after(pid_t result, const A&... a) {
    if (result > 0) on_opened(*unassumed(arg<0>(a...)));
  }
};

// The program a descriptor names, for fexecve and execveat(AT_EMPTY_PATH).
struct ProgramOfDescriptor {
  char path[512];
  explicit ProgramOfDescriptor(int fd) {
    char link[64];
    snprintf_free_link(link, sizeof(link), fd);
    const long n = syscall(SYS_readlinkat, AT_FDCWD, link, path, sizeof(path) - 1);
    if (n > 0) {
      path[n] = '\0';
    } else {
      strcpy(path, "(a program given by descriptor)");
    }
  }
  static void snprintf_free_link(char* out, size_t size, int fd) {
    // "/proc/self/fd/N" without stdio, which may lock.
    const char prefix[] = "/proc/self/fd/";
    char digits[16];
    size_t n = 0;
    unsigned value = fd < 0 ? 0u : static_cast<unsigned>(fd);
    do digits[n++] = static_cast<char>('0' + value % 10); while ((value /= 10) != 0 && n < sizeof(digits));
    size_t at = 0;
    for (; prefix[at] != '\0' && at + 1 < size; ++at) out[at] = prefix[at];
    while (n > 0 && at + 1 < size) out[at++] = digits[--n];
    out[at] = '\0';
  }
};

// Writes the stacks that the next image keeps (the program named by argument
// I: a path, or the descriptor for fexecve) and puts back into the environment
// of argument J what the probe needs there. A call that returns has failed: the
// image goes on.
template <size_t I, size_t J, bool kByDescriptor = false>
struct Execs : Effect {
  template <typename... A>
  [[gnu::always_inline]] static void before(A&... a) {
    if constexpr (kByDescriptor) {
      ProgramOfDescriptor program(arg<I>(a...));
      on_exec(program.path);
    } else {
      const char* path = arg<I>(a...);
      if constexpr (sizeof...(A) == 5) {  // execveat: "" with AT_EMPTY_PATH names the directory descriptor
        if (path != nullptr && path[0] == '\0') {
          ProgramOfDescriptor program(arg<0>(a...));
          on_exec(program.path);
        } else {
          on_exec(path);
        }
      } else {
        on_exec(path);
      }
    }
    auto& envp = std::get<J>(std::forward_as_tuple(a...));
    t_state.exec_env_given = envp;
    envp = env_for_exec(envp);
  }
  template <typename R, typename... A>
  [[gnu::always_inline]] static void after(const R&, A&... a) {
    on_exec_failed();
    env_for_exec_failed(t_state.exec_env_given, std::get<J>(std::forward_as_tuple(a...)));
  }
};

// posix_spawn and posix_spawnp start their child without an exec call the
// probe sees: the stacks of what it keeps are written for it to claim, and the
// environment of argument J is put right.
template <size_t J>
struct Spawns : Effect {
  template <typename... A>
  [[gnu::always_inline]] static void before(A&... a) {
    on_spawn(arg<1>(a...));
    auto& envp = std::get<J>(std::forward_as_tuple(a...));
    t_state.exec_env_given = envp;
    envp = env_for_exec(envp);
  }
  template <typename R, typename... A>
  [[gnu::always_inline]] static void after(const R&, A&... a) {
    env_for_exec_failed(t_state.exec_env_given, std::get<J>(std::forward_as_tuple(a...)));
  }
};

// system() and popen() run their shell through the C library's own spawn,
// which no wrapper sees: the stacks of what the shell keeps are written first,
// and environ holds what the probe needs for the length of the call.
struct SpawnsShell : Effect {
  // system(NULL) starts a shell too ("exit 0"), to see that there is one.
  template <typename... A>
  [[gnu::always_inline]] static void before(const char*, const A&...) {
    on_spawn("/bin/sh");
    shell_env_enter();
  }
  template <typename R, typename... A>
  [[gnu::always_inline]] static void after(const R&, const A&...) {
    shell_env_leave();
  }
};

// popen's stream is one more descriptor of the caller's.
struct OpensShellPipe : SpawnsShell {
  template <typename R, typename... A>
  [[gnu::always_inline]] static void after(const R& result, const A&... a) {
    SpawnsShell::after(result, a...);
    Opens::after(result, a...);
  }
};

struct ClosesFrom : Effect {
  [[gnu::always_inline]] static void before(int lowfd) {
    if (lowfd < 0) return;
    reserve::before_naming_range(static_cast<unsigned>(lowfd), ~0u);
    quarantine::closing_range(static_cast<unsigned>(lowfd), ~0u);
    on_closing_range(static_cast<unsigned>(lowfd), ~0u);
  }
  [[gnu::always_inline]] static void after(int, int) { reserve::after_naming(); }
};

// ---- without a next definition ------------------------------------------------

// The call's failure value (-1, which is also EOF, or a null pointer) with errno
// ENOSYS, or nothing at all for a function that cannot fail.
struct NoNext {};

// The raw system calls, where a next definition can be missing while dlsym runs.
int raw_open(const char* path, int flags, mode_t mode) {
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
int raw_open_2(const char* path, int flags) { return raw_open(path, flags, 0); }
int raw_openat(int dirfd, const char* path, int flags, mode_t mode) {
  return static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
}
int raw_openat_2(int dirfd, const char* path, int flags) { return raw_openat(dirfd, path, flags, 0); }
int raw_creat(const char* path, mode_t mode) {
  return raw_open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
int raw_fcntl(int fd, int cmd, void* value) {
  return static_cast<int>(syscall(SYS_fcntl, fd, cmd, value));
}
int raw_close(int fd) { return static_cast<int>(syscall(SYS_close, fd)); }

// The one body of every wrapper. Inlined, as are the effects: every frame of
// the probe's between the program and the tracker is one more frame that the
// unwinder walks (and skips) on each recording.
template <typename E, typename Fn, typename Fallback, typename... A>
[[gnu::always_inline]] inline auto intercept(Real<Fn>& real, Fallback fallback, A... a) {
  using R = decltype(std::declval<Fn>()(a...));
  E::before(a...);
  const Fn next = real.get();
  if constexpr (std::is_void_v<R>) {
    if (next != nullptr) {
      next(a...);
    } else if constexpr (!std::is_same_v<Fallback, NoNext>) {
      fallback(a...);
    }
    E::after(0, a...);
  } else {
    R result;
    if (next != nullptr) {
      result = next(a...);
    } else if constexpr (!std::is_same_v<Fallback, NoNext>) {
      result = fallback(a...);
    } else {
      errno = ENOSYS;
      if constexpr (std::is_pointer_v<R>) {
        result = nullptr;
      } else {
        result = -1;
      }
    }
    E::after(result, a...);
    return result;
  }
}

bool open_needs_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// ---- after a failure with EBADF ------------------------------------------------

template <typename R>
[[gnu::always_inline]] inline bool failed_call(R result) {
  if constexpr (std::is_pointer_v<R>) {
    return result == MAP_FAILED;
  } else {
    return result == static_cast<R>(-1);
  }
}

bool is_open(int fd) { return syscall(SYS_fcntl, fd, F_GETFD) != -1; }

// Of a call's two descriptors, the one the kernel refused (the first that is
// not open); none (INT_MIN) when both are, as for a dup2 target past the limit.
int refused_of(int a, int b) {
  const int saved = errno;
  const int bad = a < 0 || !is_open(a) ? a : (b < 0 || !is_open(b) ? b : INT_MIN);
  errno = saved;
  return bad;
}

// Asks about any number, as programs do to learn what is open: a number never
// had says nothing there.
bool fcntl_asks(int cmd) { return cmd == F_GETFD || cmd == F_GETFL || cmd == F_SETFD; }

enum class Check { kCall, kClose, kAsks };

[[gnu::noinline, gnu::cold]] void refused(const char* call, int fd, Check check) {
  if (fd == INT_MIN) return;
  misuse::failed(call, fd, check == Check::kClose, check == Check::kAsks);
}

}  // namespace
}  // namespace probe

// decltype of a libc function keeps its nonnull and warn_unused_result
// attributes, which a pointer type cannot carry; nothing is lost by dropping them.
#pragma GCC diagnostic ignored "-Wignored-attributes"

#define PROBE_UNPAREN(...) __VA_OPT__(, ) __VA_ARGS__
#define PROBE_CALL(result, name, params, args, effect, fallback)                          \
  PROBE_EXPORT result name params noexcept(probe::Nothrow<decltype(&::name)>::value) {    \
    probe::CallSite site_(__builtin_return_address(0), #name);                            \
    static probe::Real<decltype(&::name)> real{#name};                                    \
    return probe::intercept<probe::effect>(real, probe::fallback PROBE_UNPAREN args);     \
  }

// A call on a descriptor, checked after it failed with EBADF: fd names the
// descriptor (an expression of the parameters), check what kind of call it is.
#define PROBE_CHECKED(result, name, params, args, effect, fallback, fd, check)               \
  PROBE_EXPORT result name params noexcept(probe::Nothrow<decltype(&::name)>::value) {    \
    probe::CallSite site_(__builtin_return_address(0), #name);                            \
    static probe::Real<decltype(&::name)> real{#name};                                    \
    result r_ = probe::intercept<probe::effect>(real, probe::fallback PROBE_UNPAREN args); \
    if (__builtin_expect(probe::failed_call(r_), 0) && errno == EBADF) {                  \
      using enum probe::Check;                                                            \
      probe::refused(#name, fd, check);                                                   \
    }                                                                                     \
    return r_;                                                                            \
  }

// A checked call that the kernel would take on a quarantined number (a
// path-only descriptor), or refuse with another error: held names the number,
// refused here as closed.
#define PROBE_GUARDED(result, name, params, args, effect, fallback, held, fd, check)        \
  PROBE_EXPORT result name params noexcept(probe::Nothrow<decltype(&::name)>::value) {    \
    probe::CallSite site_(__builtin_return_address(0), #name);                            \
    static probe::Real<decltype(&::name)> real{#name};                                    \
    using enum probe::Check;                                                              \
    if (__builtin_expect(probe::quarantine::holds(held), 0)) {                            \
      errno = EBADF;                                                                      \
      probe::refused(#name, held, check);                                                 \
      return -1;                                                                          \
    }                                                                                     \
    result r_ = probe::intercept<probe::effect>(real, probe::fallback PROBE_UNPAREN args); \
    if (__builtin_expect(probe::failed_call(r_), 0) && errno == EBADF)                    \
      probe::refused(#name, fd, check);                                                   \
    return r_;                                                                            \
  }

// A call that makes and closes nothing, watched for its failures alone: it
// needs no call site (nothing it does is recorded), and it is the hottest path
// of all (read and write), so it keeps only the check.
#define PROBE_WATCHED(result, name, params, args, fallback, fd)                              \
  PROBE_EXPORT result name params noexcept(probe::Nothrow<decltype(&::name)>::value) {    \
    static probe::Real<decltype(&::name)> real{#name};                                    \
    result r_ = probe::intercept<probe::Effect>(real, probe::fallback PROBE_UNPAREN args); \
    if (__builtin_expect(probe::failed_call(r_), 0) && errno == EBADF)                    \
      probe::refused(#name, fd, probe::Check::kCall);                                     \
    return r_;                                                                            \
  }

// The variadic arguments, read inside the wrapper: the mode is there only when
// the flags create a file; fcntl's third is an int or a pointer depending on the
// command, and like the C library the probe passes it on as a pointer-sized value.
#define PROBE_OPEN_MODE(flags)                                  \
  ({                                                            \
    mode_t mode_ = 0;                                           \
    if (probe::open_needs_mode(flags)) {                        \
      va_list ap_;                                              \
      va_start(ap_, flags);                                     \
      mode_ = static_cast<mode_t>(va_arg(ap_, int));            \
      va_end(ap_);                                              \
    }                                                           \
    mode_;                                                      \
  })
// mq_open's mode and attributes are there only when the flags create a queue.
#define PROBE_MQ_MODE(flags) PROBE_OPEN_MODE(flags)
#define PROBE_MQ_ATTR(flags)                                    \
  ({                                                            \
    mq_attr* attr_ = nullptr;                                   \
    if ((flags) & O_CREAT) {                                    \
      va_list ap_;                                              \
      va_start(ap_, flags);                                     \
      (void)va_arg(ap_, int);                                   \
      attr_ = va_arg(ap_, mq_attr*);                            \
      va_end(ap_);                                              \
    }                                                           \
    attr_;                                                      \
  })
#define PROBE_COMMA ,
#define PROBE_VA_POINTER(last)           \
  ({                                     \
    va_list ap_;                         \
    va_start(ap_, last);                 \
    void* value_ = va_arg(ap_, void*);   \
    va_end(ap_);                         \
    value_;                              \
  })

// ---- files -------------------------------------------------------------------------
PROBE_CALL(int, open, (const char* path, int flags, ...), (path, flags, PROBE_OPEN_MODE(flags)), OpensPath<0>, raw_open)
PROBE_CALL(int, open64, (const char* path, int flags, ...), (path, flags, PROBE_OPEN_MODE(flags)), OpensPath<0>, raw_open)
PROBE_CALL(int, openat, (int dirfd, const char* path, int flags, ...), (dirfd, path, flags, PROBE_OPEN_MODE(flags)), OpensPath<1>, raw_openat)
PROBE_CALL(int, openat64, (int dirfd, const char* path, int flags, ...), (dirfd, path, flags, PROBE_OPEN_MODE(flags)), OpensPath<1>, raw_openat)
// The checked forms that _FORTIFY_SOURCE builds call when the flags are not a
// constant: they take no mode (O_CREAT without one is refused inside).
PROBE_CALL(int, __open_2, (const char* path, int flags), (path, flags), OpensPath<0>, raw_open_2)
PROBE_CALL(int, __open64_2, (const char* path, int flags), (path, flags), OpensPath<0>, raw_open_2)
PROBE_CALL(int, __openat_2, (int dirfd, const char* path, int flags), (dirfd, path, flags), OpensPath<1>, raw_openat_2)
PROBE_CALL(int, __openat64_2, (int dirfd, const char* path, int flags), (dirfd, path, flags), OpensPath<1>, raw_openat_2)
PROBE_CALL(int, creat, (const char* path, mode_t mode), (path, mode), OpensPath<0>, raw_creat)
PROBE_CALL(int, creat64, (const char* path, mode_t mode), (path, mode), OpensPath<0>, raw_creat)
PROBE_CALL(int, mkstemp, (char* tmpl), (tmpl), Opens, NoNext{})
PROBE_CALL(int, mkstemp64, (char* tmpl), (tmpl), Opens, NoNext{})
PROBE_CALL(int, mkostemp, (char* tmpl, int flags), (tmpl, flags), Opens, NoNext{})
PROBE_CALL(int, mkostemp64, (char* tmpl, int flags), (tmpl, flags), Opens, NoNext{})
PROBE_CALL(int, mkstemps, (char* tmpl, int suffixlen), (tmpl, suffixlen), Opens, NoNext{})
PROBE_CALL(int, mkstemps64, (char* tmpl, int suffixlen), (tmpl, suffixlen), Opens, NoNext{})
PROBE_CALL(int, mkostemps, (char* tmpl, int suffixlen, int flags), (tmpl, suffixlen, flags), Opens, NoNext{})
PROBE_CALL(int, mkostemps64, (char* tmpl, int suffixlen, int flags), (tmpl, suffixlen, flags), Opens, NoNext{})

// ---- descriptors of other kinds ------------------------------------------------------
PROBE_CALL(int, socket, (int domain, int type, int protocol), (domain, type, protocol), OpensSocket, NoNext{})
PROBE_CALL(int, socketpair, (int domain, int type, int protocol, int sv[2]), (domain, type, protocol, sv), OpensPair<3>, NoNext{})
PROBE_CALL(int, accept, (int sockfd, sockaddr* __restrict addr, socklen_t* __restrict len), (sockfd, addr, len), Opens, NoNext{})
PROBE_CALL(int, accept4, (int sockfd, sockaddr* __restrict addr, socklen_t* __restrict len, int flags), (sockfd, addr, len, flags), Opens, NoNext{})
PROBE_CALL(int, pipe, (int fds[2]), (fds), OpensPair<0>, NoNext{})
PROBE_CALL(int, pipe2, (int fds[2], int flags), (fds, flags), OpensPair<0>, NoNext{})
PROBE_GUARDED(int, dup, (int oldfd), (oldfd), Dups, NoNext{}, oldfd, oldfd, kCall)
PROBE_GUARDED(int, dup2, (int oldfd, int newfd), (oldfd, newfd), DupsOnto, NoNext{}, oldfd, probe::refused_of(oldfd, newfd), kCall)
PROBE_GUARDED(int, dup3, (int oldfd, int newfd, int flags), (oldfd, newfd, flags), DupsOnto, NoNext{}, oldfd, probe::refused_of(oldfd, newfd), kCall)
PROBE_GUARDED(int, fcntl, (int fd, int cmd, ...), (fd, cmd, PROBE_VA_POINTER(cmd)), DupsByCommand, raw_fcntl, fd, fd, probe::fcntl_asks(cmd) ? kAsks : kCall)
PROBE_GUARDED(int, fcntl64, (int fd, int cmd, ...), (fd, cmd, PROBE_VA_POINTER(cmd)), DupsByCommand, raw_fcntl, fd, fd, probe::fcntl_asks(cmd) ? kAsks : kCall)
PROBE_CALL(int, eventfd, (unsigned int count, int flags), (count, flags), Opens, NoNext{})
PROBE_CALL(int, epoll_create, (int size), (size), Opens, NoNext{})
PROBE_CALL(int, epoll_create1, (int flags), (flags), Opens, NoNext{})
PROBE_CALL(int, timerfd_create, (clockid_t clock, int flags), (clock, flags), Opens, NoNext{})
PROBE_CALL(int, signalfd, (int fd, const sigset_t* mask, int flags), (fd, mask, flags), OpensUnlessGivenOne, NoNext{})
PROBE_CALL(int, inotify_init, (), (), Opens, NoNext{})
PROBE_CALL(int, inotify_init1, (int flags), (flags), Opens, NoNext{})
PROBE_CALL(int, memfd_create, (const char* name, unsigned int flags), (name, flags), Opens, NoNext{})

PROBE_CHECKED(ssize_t, recvmsg, (int sockfd, msghdr* message, int flags), (sockfd, message, flags), Receives, NoNext{}, sockfd, kCall)
PROBE_CHECKED(int, recvmmsg, (int sockfd, mmsghdr* messages, unsigned int count, int flags, timespec* timeout), (sockfd, messages, count, flags, timeout), ReceivesMany, NoNext{}, sockfd, kCall)
PROBE_CALL(int, pidfd_open, (pid_t pid, unsigned int flags), (pid, flags), Opens, NoNext{})
PROBE_CALL(int, pidfd_getfd, (int pidfd, int targetfd, unsigned int flags), (pidfd, targetfd, flags), Opens, NoNext{})
PROBE_CALL(int, shm_open, (const char* name, int flags, mode_t mode), (name, flags, mode), OpensPath<0>, NoNext{})
PROBE_CALL(mqd_t, mq_open, (const char* name, int flags, ...), (name, flags, PROBE_MQ_MODE(flags), PROBE_MQ_ATTR(flags)), Opens, NoNext{})
PROBE_CALL(int, posix_openpt, (int flags), (flags), Opens, NoNext{})
PROBE_CALL(int, getpt, (), (), Opens, NoNext{})
PROBE_CALL(int, openpty, (int* master, int* slave, char* name, const termios* settings, const winsize* size), (master, slave, name, settings, size), OpensTwoApart<0 PROBE_COMMA 1>, NoNext{})
PROBE_CALL(pid_t, forkpty, (int* master, char* name, const termios* settings, const winsize* size), (master, name, settings, size), ForksWithTerminal, NoNext{})
PROBE_CALL(int, fanotify_init, (unsigned int flags, unsigned int event_flags), (flags, event_flags), Opens, NoNext{})
PROBE_CALL(int, open_by_handle_at, (int mount_fd, file_handle* handle, int flags), (mount_fd, handle, flags), Opens, NoNext{})
PROBE_CALL(int, fsopen, (const char* fs_name, unsigned int flags), (fs_name, flags), Opens, NoNext{})
PROBE_CALL(int, fsmount, (int fs_fd, unsigned int flags, unsigned int attr_flags), (fs_fd, flags, attr_flags), Opens, NoNext{})
PROBE_CALL(int, fspick, (int dirfd, const char* path, unsigned int flags), (dirfd, path, flags), Opens, NoNext{})
PROBE_CALL(int, open_tree, (int dirfd, const char* path, unsigned int flags), (dirfd, path, flags), Opens, NoNext{})

// ---- calls on a descriptor, watched for their failures alone ------------------------
// (writev is log_fallback.cpp's, which checks it the same way.)
PROBE_WATCHED(ssize_t, read, (int fd, void* buffer, size_t size), (fd, buffer, size), NoNext{}, fd)
PROBE_WATCHED(ssize_t, write, (int fd, const void* buffer, size_t size), (fd, buffer, size), NoNext{}, fd)
PROBE_WATCHED(ssize_t, pread, (int fd, void* buffer, size_t size, off_t at), (fd, buffer, size, at), NoNext{}, fd)
PROBE_WATCHED(ssize_t, pwrite, (int fd, const void* buffer, size_t size, off_t at), (fd, buffer, size, at), NoNext{}, fd)
PROBE_WATCHED(ssize_t, pread64, (int fd, void* buffer, size_t size, off64_t at), (fd, buffer, size, at), NoNext{}, fd)
PROBE_WATCHED(ssize_t, pwrite64, (int fd, const void* buffer, size_t size, off64_t at), (fd, buffer, size, at), NoNext{}, fd)
PROBE_WATCHED(ssize_t, readv, (int fd, const iovec* iov, int count), (fd, iov, count), NoNext{}, fd)
PROBE_WATCHED(ssize_t, preadv, (int fd, const iovec* iov, int count, off_t at), (fd, iov, count, at), NoNext{}, fd)
PROBE_WATCHED(ssize_t, pwritev, (int fd, const iovec* iov, int count, off_t at), (fd, iov, count, at), NoNext{}, fd)
PROBE_WATCHED(ssize_t, preadv64, (int fd, const iovec* iov, int count, off64_t at), (fd, iov, count, at), NoNext{}, fd)
PROBE_WATCHED(ssize_t, pwritev64, (int fd, const iovec* iov, int count, off64_t at), (fd, iov, count, at), NoNext{}, fd)
PROBE_WATCHED(ssize_t, send, (int fd, const void* buffer, size_t size, int flags), (fd, buffer, size, flags), NoNext{}, fd)
PROBE_WATCHED(ssize_t, sendto, (int fd, const void* buffer, size_t size, int flags, const sockaddr* to, socklen_t length), (fd, buffer, size, flags, to, length), NoNext{}, fd)
PROBE_WATCHED(ssize_t, sendmsg, (int fd, const msghdr* message, int flags), (fd, message, flags), NoNext{}, fd)
PROBE_WATCHED(int, sendmmsg, (int fd, mmsghdr* messages, unsigned int count, int flags), (fd, messages, count, flags), NoNext{}, fd)
PROBE_WATCHED(ssize_t, recv, (int fd, void* buffer, size_t size, int flags), (fd, buffer, size, flags), NoNext{}, fd)
PROBE_WATCHED(ssize_t, recvfrom, (int fd, void* __restrict buffer, size_t size, int flags, sockaddr* __restrict from, socklen_t* __restrict length), (fd, buffer, size, flags, from, length), NoNext{}, fd)
PROBE_WATCHED(int, ioctl, (int fd, unsigned long request, ...), (fd, request, PROBE_VA_POINTER(request)), NoNext{}, fd)
PROBE_GUARDED(int, fstat, (int fd, struct stat* buffer), (fd, buffer), Effect, NoNext{}, fd, fd, kCall)
PROBE_GUARDED(int, fstat64, (int fd, struct stat64* buffer), (fd, buffer), Effect, NoNext{}, fd, fd, kCall)
PROBE_WATCHED(off_t, lseek, (int fd, off_t at, int whence), (fd, at, whence), NoNext{}, fd)
PROBE_WATCHED(off64_t, lseek64, (int fd, off64_t at, int whence), (fd, at, whence), NoNext{}, fd)
PROBE_WATCHED(int, fsync, (int fd), (fd), NoNext{}, fd)
PROBE_WATCHED(int, fdatasync, (int fd), (fd), NoNext{}, fd)
PROBE_WATCHED(int, ftruncate, (int fd, off_t length), (fd, length), NoNext{}, fd)
PROBE_WATCHED(int, ftruncate64, (int fd, off64_t length), (fd, length), NoNext{}, fd)
// A sanitizer's runtime maps its memory through mmap before it has set itself
// up: a wrapper built with the sanitizer would touch shadow memory not there yet.
#if !defined(PROBE_SANITIZED)
PROBE_WATCHED(void*, mmap, (void* address, size_t length, int prot, int flags, int fd, off_t at), (address, length, prot, flags, fd, at), NoNext{}, (flags & MAP_ANONYMOUS) != 0 ? INT_MIN : fd)
PROBE_WATCHED(void*, mmap64, (void* address, size_t length, int prot, int flags, int fd, off64_t at), (address, length, prot, flags, fd, at), NoNext{}, (flags & MAP_ANONYMOUS) != 0 ? INT_MIN : fd)
#endif
// A path-only descriptor added to an epoll set fails with EPERM, not EBADF.
PROBE_GUARDED(int, epoll_ctl, (int epfd, int op, int fd, epoll_event* event), (epfd, op, fd, event), Effect, NoNext{}, fd, probe::refused_of(epfd, fd), kCall)

// ---- closing -------------------------------------------------------------------------
// close: with the quarantine on, the program's number is kept as a placeholder
// (quarantine.h); a second close of it is refused as by the kernel.
PROBE_EXPORT int close(int fd) noexcept(probe::Nothrow<decltype(&::close)>::value) {
  probe::CallSite site_(__builtin_return_address(0), "close");
  static probe::Real<decltype(&::close)> real{"close"};
  int r_;
  if (__builtin_expect(!probe::quarantine::g_enabled, 1) || !probe::quarantine::close(fd, r_))
    r_ = probe::intercept<probe::Closes>(real, probe::raw_close, fd);
  if (__builtin_expect(r_ == -1, 0) && errno == EBADF) probe::refused("close", fd, probe::Check::kClose);
  return r_;
}
PROBE_CALL(int, close_range, (unsigned int first, unsigned int last, int flags), (first, last, flags), ClosesRange, NoNext{})
PROBE_CALL(void, closefrom, (int lowfd), (lowfd), ClosesFrom, NoNext{})

// ---- streams and directories -----------------------------------------------------------
// fdopen and fdopendir wrap a descriptor that exists already: nothing to record,
// but closing their stream closes it.
PROBE_CALL(FILE*, fopen, (const char* __restrict path, const char* __restrict mode), (path, mode), OpensPath<0>, NoNext{})
PROBE_CALL(FILE*, fopen64, (const char* __restrict path, const char* __restrict mode), (path, mode), OpensPath<0>, NoNext{})
PROBE_CALL(FILE*, freopen, (const char* __restrict path, const char* __restrict mode, FILE* __restrict stream), (path, mode, stream), Reopens, NoNext{})
PROBE_CALL(FILE*, freopen64, (const char* __restrict path, const char* __restrict mode, FILE* __restrict stream), (path, mode, stream), Reopens, NoNext{})
PROBE_CALL(FILE*, tmpfile, (), (), Opens, NoNext{})
PROBE_CALL(FILE*, tmpfile64, (), (), Opens, NoNext{})
PROBE_CALL(FILE*, popen, (const char* command, const char* mode), (command, mode), OpensShellPipe, NoNext{})
PROBE_CALL(int, fclose, (FILE* stream), (stream), Closes, NoNext{})
PROBE_CALL(int, pclose, (FILE* stream), (stream), Closes, NoNext{})
PROBE_CALL(DIR*, opendir, (const char* path), (path), OpensPath<0>, NoNext{})
PROBE_CALL(int, closedir, (DIR* dir), (dir), Closes, NoNext{})

// ---- processes -----------------------------------------------------------------------

// The exec family: what stays open in the new image is written first. The
// list forms (execl...) are built on the vector forms below, as the C library's
// own would reach the kernel without passing through them.
PROBE_CALL(int, execve, (const char* path, char* const argv[], char* const envp[]), (path, argv, envp), Execs<0 PROBE_COMMA 2>, NoNext{})
PROBE_CALL(int, execvpe, (const char* file, char* const argv[], char* const envp[]), (file, argv, envp), Execs<0 PROBE_COMMA 2>, NoNext{})
PROBE_CALL(int, execveat, (int dirfd, const char* path, char* const argv[], char* const envp[], int flags), (dirfd, path, argv, envp, flags), Execs<1 PROBE_COMMA 3>, NoNext{})
PROBE_CALL(int, fexecve, (int fd, char* const argv[], char* const envp[]), (fd, argv, envp), Execs<0 PROBE_COMMA 2 PROBE_COMMA true>, NoNext{})
PROBE_CALL(int, posix_spawn, (pid_t* __restrict pid, const char* __restrict path, const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* __restrict attr, char* const argv[], char* const envp[]), (pid, path, actions, attr, argv, envp), Spawns<5>, NoNext{})
PROBE_CALL(int, posix_spawnp, (pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr, char* const argv[], char* const envp[]), (pid, file, actions, attr, argv, envp), Spawns<5>, NoNext{})

// The forms that pass the program's own environment are those that pass
// environ, as the C library's own are: so the environment is put right in one
// place, whatever the program did to environ.
PROBE_CALL(int, system, (const char* command), (command), SpawnsShell, NoNext{})

PROBE_EXPORT int execv(const char* path, char* const argv[]) noexcept { return execve(path, argv, environ); }
PROBE_EXPORT int execvp(const char* file, char* const argv[]) noexcept { return execvpe(file, argv, environ); }

// The arguments of a list form, up to its null, in an array on the stack.
#define PROBE_LIST_ARGV(first, argv, envp_out)                                 \
  size_t count_ = 1;                                                           \
  {                                                                            \
    va_list ap_;                                                               \
    va_start(ap_, first);                                                      \
    while (va_arg(ap_, const char*) != nullptr) ++count_;                      \
    va_end(ap_);                                                               \
  }                                                                            \
  char** argv = static_cast<char**>(__builtin_alloca((count_ + 1) * sizeof(char*))); \
  {                                                                            \
    va_list ap_;                                                               \
    va_start(ap_, first);                                                      \
    argv[0] = const_cast<char*>(first);                                        \
    for (size_t i_ = 1; i_ <= count_; ++i_) argv[i_] = va_arg(ap_, char*);     \
    envp_out = va_arg(ap_, char* const*);                                      \
    va_end(ap_);                                                               \
  }

PROBE_EXPORT int execl(const char* path, const char* arg0, ...) noexcept {
  char* const* envp_ = nullptr;
  PROBE_LIST_ARGV(arg0, argv, envp_)
  (void)envp_;
  return execv(path, argv);
}

PROBE_EXPORT int execlp(const char* file, const char* arg0, ...) noexcept {
  char* const* envp_ = nullptr;
  PROBE_LIST_ARGV(arg0, argv, envp_)
  (void)envp_;
  return execvp(file, argv);
}

PROBE_EXPORT int execle(const char* path, const char* arg0, ...) noexcept {
  char* const* envp = nullptr;
  PROBE_LIST_ARGV(arg0, argv, envp)
  return execve(path, argv, envp);
}

// Shells (dash among them) and forked children leave through _exit, which runs no
// exit handlers: dump here too. exit() reaches the kernel through the C library's
// own internal call, not through this, and the exit dump has disarmed the probe
// by then.
#define PROBE_EXIT(fn_name)                                                    \
  PROBE_EXPORT __attribute__((noreturn)) void fn_name(int status) {           \
    if (probe::t_state.inside == 0) probe::dump_now();                         \
    /* A plain pointer type: clang folds the noreturn variants into one. */    \
    static probe::Real<void (*)(int)> real{#fn_name};                          \
    auto next = real.get();                                                    \
    if (next != nullptr) next(status);                                         \
    syscall(SYS_exit_group, status);                                           \
    __builtin_unreachable();                                                   \
  }
PROBE_EXIT(_exit)
PROBE_EXIT(_Exit)
