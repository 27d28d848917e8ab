// libfieldprobe.so: records the stack that created every file descriptor of the
// process it is preloaded into, and forgets it when the descriptor is closed.
//
// Each interposed call forwards to the next definition (dlsym(RTLD_NEXT)), then
// calls add_backtrace(fd) on success; a close calls remove_backtrace(fd) first, so
// that the number cannot be handed to another thread and recorded there before the
// old record is gone. Settings come from the environment, read once at load:
//   STACKTALLY_PROBE_DIR     directory of the record files (dump_backtraces(dir))
//   STACKTALLY_PROBE_SIGNAL  a signal (number or name, e.g. USR2) that dumps
// The process dumps at a normal exit, on the report signal, and on a signal that
// would end it (SIGHUP, SIGTERM, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL) when its
// disposition was the default at load: the dump runs, then the signal ends the
// process as it would have.
//
// Limits worth knowing:
// - A dump from a signal handler skips, with a log record, any slot that the
//   interrupted thread (or another one) holds at that moment: dumps only try-lock.
// - Descriptors made behind libc's exported functions (by the loader, by
//   recvmsg(SCM_RIGHTS), by raw syscall()) are not seen.
// - vfork runs as fork (as under valgrind): a vfork child would share its
//   parent's memory, and its dup2 and close calls would edit the parent's table.
//   A child made by clone(CLONE_VM) without vfork is not told apart.
// - A program that installs its own handler for the report signal replaces ours.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <type_traits>
#include <utility>

#include <stacktally/stacktally.h>

#if defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64 && !defined(__LP64__)
#error "built with _FILE_OFFSET_BITS=64: open would silently define open64"
#endif

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);
extern "C" void* __dso_handle;

namespace {

// Nonzero while this thread runs inside the tracker on our behalf: the unwinder
// and the dump open and close files themselves, and those calls must go straight
// through. initial-exec: the probe is loaded at start-up, and a dynamic TLS access
// could allocate on first use.
__thread int t_inside __attribute__((tls_model("initial-exec")));
__thread int t_resolving __attribute__((tls_model("initial-exec")));

// Recording starts once our initialiser has run, and stops at our exit dump: the
// tracker's table is torn down by exit-time destructors that run after it.
std::atomic<bool> g_armed{false};
std::atomic<int> g_high_fd{-1};
std::atomic_flag g_dumping = ATOMIC_FLAG_INIT;
char g_dir[4096];
bool g_have_dir = false;

template <typename Fn>
struct Real {
  const char* name;
  std::atomic<Fn> fn{nullptr};

  // Null only while dlsym itself is running on this thread (it has never been
  // seen to open a file, but an interposer must not assume it).
  Fn get() {
    Fn f = fn.load(std::memory_order_relaxed);
    if (f != nullptr || t_resolving) return f;
    ++t_resolving;
    f = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    --t_resolving;
    fn.store(f, std::memory_order_relaxed);
    return f;
  }

  // The next definition's result; where there is none, the function's failure
  // value (-1, which is also EOF, or a null pointer) with errno ENOSYS, or
  // nothing at all for a function that cannot fail.
  template <typename... Args>
  auto operator()(Args... args) {
    using Result = decltype(std::declval<Fn>()(args...));
    const Fn f = get();
    if (f != nullptr) return f(args...);
    if constexpr (!std::is_void_v<Result>) {
      errno = ENOSYS;
      if constexpr (std::is_pointer_v<Result>) {
        return Result{nullptr};
      } else {
        return Result{-1};
      }
    }
  }
};

// decltype of a libc function keeps its nonnull and warn_unused_result
// attributes, which a pointer type cannot carry; nothing is lost by dropping them.
#pragma GCC diagnostic ignored "-Wignored-attributes"
#define REAL(fn_name) \
  static Real<decltype(&::fn_name)> real_##fn_name{#fn_name}

bool recording() { return !t_inside && g_armed.load(std::memory_order_acquire); }

struct Inside {
  int saved_errno = errno;
  Inside() { ++t_inside; }
  ~Inside() {
    --t_inside;
    errno = saved_errno;
  }
};

void note_open(int fd) {
  if (fd < 0 || !recording()) return;
  Inside inside;
  int high = g_high_fd.load(std::memory_order_relaxed);
  while (fd > high && !g_high_fd.compare_exchange_weak(high, fd, std::memory_order_relaxed)) {
  }
  add_backtrace(fd);
}

void note_close(int fd) {
  if (fd < 0 || !recording()) return;
  Inside inside;
  remove_backtrace(fd);
}

void note_close_range(unsigned first, unsigned last) {
  if (!recording()) return;
  // Only numbers that were ever recorded can hold a record; walking further would
  // map the tracker's overflow block for nothing.
  int high = g_high_fd.load(std::memory_order_relaxed);
  if (high < 0 || first > static_cast<unsigned>(high)) return;
  if (last > static_cast<unsigned>(high)) last = static_cast<unsigned>(high);
  Inside inside;
  for (unsigned fd = first; fd <= last; ++fd) remove_backtrace(static_cast<int>(fd));
}

// What a call made, recorded on its way out.
int opened(int fd) {
  note_open(fd);
  return fd;
}
FILE* opened(FILE* fp) {
  if (fp != nullptr) note_open(fileno(fp));
  return fp;
}
DIR* opened(DIR* dir) {
  if (dir != nullptr) note_open(dirfd(dir));
  return dir;
}

bool open_needs_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// The raw system call, for the one case where the next definition is unknown.
int sys_openat(int dirfd, const char* path, int flags, mode_t mode) {
  return static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
}

void dump_now() {
  if (g_dumping.test_and_set(std::memory_order_acquire)) return;
  Inside inside;
  dump_backtraces(g_have_dir ? g_dir : nullptr);
  g_dumping.clear(std::memory_order_release);
}

void on_report_signal(int) { dump_now(); }

void on_fatal_signal(int sig) {
  // SA_RESETHAND has put the default action back; raising again ends the process
  // with this signal, so its parent sees the status it would have seen.
  dump_now();
  raise(sig);
}

void on_exit_dump(void*) {
  dump_now();
  g_armed.store(false, std::memory_order_release);
}

int parse_signal(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  if (*text >= '0' && *text <= '9') {
    char* end = nullptr;
    long n = strtol(text, &end, 10);
    return (*end == '\0' && n > 0 && n < NSIG) ? static_cast<int>(n) : 0;
  }
  if (strncmp(text, "SIG", 3) == 0) text += 3;
  static const struct {
    const char* name;
    int number;
  } kNames[] = {{"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"USR1", SIGUSR1},
                {"USR2", SIGUSR2}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"PWR", SIGPWR},
                {"WINCH", SIGWINCH}, {"URG", SIGURG}, {"PROF", SIGPROF}, {"VTALRM", SIGVTALRM}};
  for (const auto& entry : kNames)
    if (strcmp(text, entry.name) == 0) return entry.number;
  if (strncmp(text, "RTMIN+", 6) == 0) {
    int n = atoi(text + 6);
    if (SIGRTMIN + n <= SIGRTMAX) return SIGRTMIN + n;
  }
  return 0;
}

__attribute__((constructor)) void probe_init() {
  const char* dir = getenv("STACKTALLY_PROBE_DIR");
  if (dir != nullptr && *dir != '\0' && strlen(dir) < sizeof(g_dir)) {
    strcpy(g_dir, dir);
    g_have_dir = true;
  }
  int report = parse_signal(getenv("STACKTALLY_PROBE_SIGNAL"));
  if (report != 0) {
    struct sigaction action {};
    action.sa_handler = on_report_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(report, &action, nullptr);
  }
  // Not SIGINT or SIGQUIT: programs (python among them) install their own handler
  // for those only when they find the default, and would lose it.
  for (int sig : {SIGHUP, SIGTERM, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    if (sig == report) continue;
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
        old.sa_handler != SIG_DFL)
      continue;
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
  // Registered after the tracker's own exit-time teardown, so it runs before it,
  // and through the same list: a runtime that keeps atexit apart (ThreadSanitizer
  // does) would otherwise run the teardown first.
  __cxa_atexit(on_exit_dump, nullptr, &__dso_handle);
  g_armed.store(true, std::memory_order_release);
}

}  // namespace

// ---- opening files -----------------------------------------------------------

extern "C" int __open_2(const char*, int);
extern "C" int __open64_2(const char*, int);
extern "C" int __openat_2(int, const char*, int);
extern "C" int __openat64_2(int, const char*, int);

// The mode argument is there only when the flags create a file.
#define READ_OPEN_MODE(mode, flags)                                            \
  mode_t mode = 0;                                                             \
  if (open_needs_mode(flags)) {                                                \
    va_list ap;                                                                \
    va_start(ap, flags);                                                       \
    mode = static_cast<mode_t>(va_arg(ap, int));                               \
    va_end(ap);                                                                \
  }

#define DEFINE_OPEN(fn_name)                                                   \
  PROBE_EXPORT int fn_name(const char* path, int flags, ...) {                 \
    READ_OPEN_MODE(mode, flags)                                                \
    REAL(fn_name);                                                             \
    auto real = real_##fn_name.get();                                          \
    return opened(real != nullptr ? real(path, flags, mode)                    \
                                  : sys_openat(AT_FDCWD, path, flags, mode));  \
  }
DEFINE_OPEN(open)
DEFINE_OPEN(open64)

#define DEFINE_OPENAT(fn_name)                                                 \
  PROBE_EXPORT int fn_name(int dirfd, const char* path, int flags, ...) {      \
    READ_OPEN_MODE(mode, flags)                                                \
    REAL(fn_name);                                                             \
    auto real = real_##fn_name.get();                                          \
    return opened(real != nullptr ? real(dirfd, path, flags, mode)             \
                                  : sys_openat(dirfd, path, flags, mode));     \
  }
DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)

// The checked forms that _FORTIFY_SOURCE builds call when the flags are not a
// constant: they take no mode (O_CREAT without one is refused inside).
#define DEFINE_OPEN_2(fn_name)                                                 \
  PROBE_EXPORT int fn_name(const char* path, int flags) {                      \
    REAL(fn_name);                                                             \
    auto real = real_##fn_name.get();                                          \
    return opened(real != nullptr ? real(path, flags) : sys_openat(AT_FDCWD, path, flags, 0)); \
  }
DEFINE_OPEN_2(__open_2)
DEFINE_OPEN_2(__open64_2)

#define DEFINE_OPENAT_2(fn_name)                                               \
  PROBE_EXPORT int fn_name(int dirfd, const char* path, int flags) {           \
    REAL(fn_name);                                                             \
    auto real = real_##fn_name.get();                                          \
    return opened(real != nullptr ? real(dirfd, path, flags) : sys_openat(dirfd, path, flags, 0)); \
  }
DEFINE_OPENAT_2(__openat_2)
DEFINE_OPENAT_2(__openat64_2)

#define DEFINE_CREAT(fn_name)                                                  \
  PROBE_EXPORT int fn_name(const char* path, mode_t mode) {                    \
    REAL(fn_name);                                                             \
    auto real = real_##fn_name.get();                                          \
    return opened(real != nullptr                                              \
                      ? real(path, mode)                                       \
                      : sys_openat(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode)); \
  }
DEFINE_CREAT(creat)
DEFINE_CREAT(creat64)

#define DEFINE_MKSTEMP(fn_name, params, args)                                  \
  PROBE_EXPORT int fn_name params {                                            \
    REAL(fn_name);                                                             \
    return opened(real_##fn_name args);                                        \
  }
DEFINE_MKSTEMP(mkstemp, (char* tmpl), (tmpl))
DEFINE_MKSTEMP(mkstemp64, (char* tmpl), (tmpl))
DEFINE_MKSTEMP(mkostemp, (char* tmpl, int flags), (tmpl, flags))
DEFINE_MKSTEMP(mkostemp64, (char* tmpl, int flags), (tmpl, flags))
DEFINE_MKSTEMP(mkstemps, (char* tmpl, int suffixlen), (tmpl, suffixlen))
DEFINE_MKSTEMP(mkstemps64, (char* tmpl, int suffixlen), (tmpl, suffixlen))
DEFINE_MKSTEMP(mkostemps, (char* tmpl, int suffixlen, int flags), (tmpl, suffixlen, flags))
DEFINE_MKSTEMP(mkostemps64, (char* tmpl, int suffixlen, int flags), (tmpl, suffixlen, flags))

// ---- descriptors of other kinds ------------------------------------------------

// One descriptor out, -1 on failure: the common shape of the rest.
#define DEFINE_FD_MAKER(fn_name, params, args)                                 \
  PROBE_EXPORT int fn_name params noexcept {                                   \
    REAL(fn_name);                                                             \
    return opened(real_##fn_name args);                                        \
  }
DEFINE_FD_MAKER(socket, (int domain, int type, int protocol), (domain, type, protocol))
DEFINE_FD_MAKER(dup, (int oldfd), (oldfd))
DEFINE_FD_MAKER(eventfd, (unsigned int count, int flags), (count, flags))
DEFINE_FD_MAKER(epoll_create, (int size), (size))
DEFINE_FD_MAKER(epoll_create1, (int flags), (flags))
DEFINE_FD_MAKER(timerfd_create, (clockid_t clock, int flags), (clock, flags))
DEFINE_FD_MAKER(inotify_init, (), ())
DEFINE_FD_MAKER(inotify_init1, (int flags), (flags))
DEFINE_FD_MAKER(memfd_create, (const char* name, unsigned int flags), (name, flags))

PROBE_EXPORT int signalfd(int fd, const sigset_t* mask, int flags) noexcept {
  REAL(signalfd);
  int result = real_signalfd(fd, mask, flags);
  if (fd == -1) note_open(result);  // otherwise it changed the mask of fd
  return result;
}

PROBE_EXPORT int accept(int sockfd, sockaddr* __restrict addr, socklen_t* __restrict len) {
  REAL(accept);
  return opened(real_accept(sockfd, addr, len));
}

PROBE_EXPORT int accept4(int sockfd, sockaddr* __restrict addr, socklen_t* __restrict len,
                         int flags) {
  REAL(accept4);
  return opened(real_accept4(sockfd, addr, len, flags));
}

#define DEFINE_PAIR_MAKER(fn_name, params, args, pair)                         \
  PROBE_EXPORT int fn_name params noexcept {                                   \
    REAL(fn_name);                                                             \
    int result = real_##fn_name args;                                          \
    if (result == 0) {                                                         \
      note_open(pair[0]);                                                      \
      note_open(pair[1]);                                                      \
    }                                                                          \
    return result;                                                             \
  }
DEFINE_PAIR_MAKER(pipe, (int fds[2]), (fds), fds)
DEFINE_PAIR_MAKER(pipe2, (int fds[2], int flags), (fds, flags), fds)
DEFINE_PAIR_MAKER(socketpair, (int domain, int type, int protocol, int sv[2]),
                  (domain, type, protocol, sv), sv)

// dup2 and dup3 close newfd first when it is open; the new record replaces the old
// one in the same slot, so the descriptor is counted once. dup2(fd, fd) changes
// nothing and keeps the original stack.
#define DEFINE_DUP_ONTO(fn_name, params, args)                                 \
  PROBE_EXPORT int fn_name params noexcept {                                   \
    REAL(fn_name);                                                             \
    int fd = real_##fn_name args;                                              \
    if (fd >= 0 && oldfd != newfd) note_open(fd);                              \
    return fd;                                                                 \
  }
DEFINE_DUP_ONTO(dup2, (int oldfd, int newfd), (oldfd, newfd))
DEFINE_DUP_ONTO(dup3, (int oldfd, int newfd, int flags), (oldfd, newfd, flags))

// fcntl's third argument is an int or a pointer depending on the command; like
// the C library, pass it on as a pointer-sized value.
#define DEFINE_FCNTL(fn_name)                                                  \
  PROBE_EXPORT int fn_name(int fd, int cmd, ...) {                             \
    va_list ap;                                                                \
    va_start(ap, cmd);                                                         \
    void* arg = va_arg(ap, void*);                                             \
    va_end(ap);                                                                \
    REAL(fn_name);                                                             \
    auto real = real_##fn_name.get();                                          \
    int result = real != nullptr ? real(fd, cmd, arg)                          \
                                 : static_cast<int>(syscall(SYS_fcntl, fd, cmd, arg)); \
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) note_open(result);           \
    return result;                                                             \
  }
DEFINE_FCNTL(fcntl)
extern "C" int fcntl64(int, int, ...);
DEFINE_FCNTL(fcntl64)

// ---- closing -----------------------------------------------------------------

PROBE_EXPORT int close(int fd) {
  note_close(fd);
  REAL(close);
  auto real = real_close.get();
  return real != nullptr ? real(fd) : static_cast<int>(syscall(SYS_close, fd));
}

PROBE_EXPORT int close_range(unsigned int first, unsigned int last, int flags) noexcept {
  if ((flags & CLOSE_RANGE_CLOEXEC) == 0) note_close_range(first, last);
  REAL(close_range);
  return real_close_range(first, last, flags);
}

PROBE_EXPORT void closefrom(int lowfd) noexcept {
  if (lowfd >= 0) note_close_range(static_cast<unsigned>(lowfd), ~0u);
  REAL(closefrom);
  real_closefrom(lowfd);
}

// ---- new processes ---------------------------------------------------------------

PROBE_EXPORT pid_t vfork() noexcept { return fork(); }

// ---- ending the process -------------------------------------------------------

// Shells (dash among them) and forked children leave through _exit, which runs no
// exit handlers: dump here too. exit() reaches the kernel through the C library's
// own internal call, not through this, and our exit dump has disarmed us by then.
#define DEFINE_EXIT(fn_name)                                                   \
  PROBE_EXPORT __attribute__((noreturn)) void fn_name(int status) {           \
    if (recording()) dump_now();                                               \
    /* A plain pointer type: clang folds the noreturn variants into one. */    \
    static Real<void (*)(int)> real_##fn_name{#fn_name};                       \
    auto real = real_##fn_name.get();                                          \
    if (real != nullptr) real(status);                                         \
    syscall(SYS_exit_group, status);                                           \
    __builtin_unreachable();                                                   \
  }
DEFINE_EXIT(_exit)
DEFINE_EXIT(_Exit)

// ---- streams and directories -----------------------------------------------------

#define DEFINE_FOPEN(fn_name)                                                  \
  PROBE_EXPORT FILE* fn_name(const char* __restrict path, const char* __restrict mode) { \
    REAL(fn_name);                                                             \
    return opened(real_##fn_name(path, mode));                                 \
  }
DEFINE_FOPEN(fopen)
DEFINE_FOPEN(fopen64)

// freopen closes the stream's descriptor and opens another (often the same number).
#define DEFINE_FREOPEN(fn_name)                                                \
  PROBE_EXPORT FILE* fn_name(const char* __restrict path, const char* __restrict mode, \
                             FILE* __restrict stream) {                        \
    REAL(fn_name);                                                             \
    /* Without a next definition the stream stays as it is, and so its record. */ \
    if (stream != nullptr && real_##fn_name.get() != nullptr) note_close(fileno(stream)); \
    return opened(real_##fn_name(path, mode, stream));                         \
  }
DEFINE_FREOPEN(freopen)
DEFINE_FREOPEN(freopen64)

#define DEFINE_TMPFILE(fn_name)                                                \
  PROBE_EXPORT FILE* fn_name() {                                               \
    REAL(fn_name);                                                             \
    return opened(real_##fn_name());                                           \
  }
DEFINE_TMPFILE(tmpfile)
DEFINE_TMPFILE(tmpfile64)

PROBE_EXPORT FILE* popen(const char* command, const char* mode) {
  REAL(popen);
  return opened(real_popen(command, mode));
}

// fdopen and fdopendir wrap a descriptor that exists already: nothing to record,
// but closing their stream closes it.
PROBE_EXPORT int fclose(FILE* stream) {
  if (stream != nullptr) note_close(fileno(stream));
  REAL(fclose);
  return real_fclose(stream);
}

PROBE_EXPORT int pclose(FILE* stream) {
  if (stream != nullptr) note_close(fileno(stream));
  REAL(pclose);
  return real_pclose(stream);
}

PROBE_EXPORT DIR* opendir(const char* path) {
  REAL(opendir);
  return opened(real_opendir(path));
}

PROBE_EXPORT int closedir(DIR* dir) {
  note_close(dirfd(dir));
  REAL(closedir);
  return real_closedir(dir);
}
