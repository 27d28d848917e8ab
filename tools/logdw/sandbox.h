// A child process with a /dev of its own, where /dev/socket/logdw is a socket
// of ours: for tests, benchmarks and tools that must watch what a program logs
// without touching the machine's /dev and without a different socket path
// compiled into the library. Needed only where the real path matters; a
// caller that only reads records needs receiver.h, one that prints them
// logcat.h.
//
// Sandbox runs a function (start) or another program (exec) in a child
// process. The child enters a private mount namespace and a network namespace
// of its own (and, when it is not root, a user namespace that maps its own uid
// and gid onto themselves, so getuid() answers as before), mounts a tmpfs over
// /dev, binds back the host's null, zero, full, random, urandom and tty nodes,
// adds /dev/fd, /dev/std{in,out,err} and /dev/shm, and binds a datagram socket
// at /dev/socket/logdw.
//
// Where each side lives: the child binds the socket inside its namespaces and
// passes the descriptor back to the parent over a socketpair (SCM_RIGHTS)
// before the body starts. The receiver therefore runs in the parent, outside
// the sandbox, and outlives the child: every datagram the child sent before it
// exited can still be read. The child waits for the parent's go-ahead, so the
// receiver is draining before the first record is written.
//
// Why a network namespace: the kernel queues at most net.unix.max_dgram_qlen
// datagrams on a socket (10 by default) and the writer's sockets are
// non-blocking, so a burst faster than the reader is dropped. The setting is per
// network namespace and is read when a socket is created, so the child raises
// it in its own namespace just before it creates the daemon socket. A program
// that must keep the host's network (Network::kHost) stays in it; a short-lived
// helper makes the socket in a throw-away network namespace instead, and since
// a socket bound to a path is reached from every network namespace, only that
// socket comes back.
//
// Example:
//   logdw::Sandbox::Options options;
//   auto started = logdw::Sandbox::start(options, [] {
//     return async_safe_write_log(ANDROID_LOG_INFO, "tag", "hello") == 20 ? 0 : 1;
//   });
//   if (started.status == logdw::Sandbox::Status::kUnavailable) GTEST_SKIP() << started.error;
//   ASSERT_TRUE(started.sandbox) << started.error;
//   int status = started.sandbox->wait();       // the child's wait status
//   auto records = started.sandbox->receiver()->records();  // all of them, decoded
//
// In GoogleTest, logdw_gtest.h wraps start() into one line that skips the test
// where no sandbox can be had. Not async-signal-safe and not meant to be: this
// is the observing side.
#ifndef STACKTALLY_TOOLS_LOGDW_SANDBOX_H
#define STACKTALLY_TOOLS_LOGDW_SANDBOX_H

#include <signal.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "receiver.h"
#include "unique_fd.h"

namespace logdw {

// A child process with a /dev of its own; see the top of this file.
class Sandbox {
 public:
  enum class Daemon {
    kListening,  // /dev/socket/logdw is bound and its descriptor comes back to the parent
    kAbsent,     // /dev/socket exists but holds no socket: connect fails with ENOENT
    kRefusing,   // the socket file exists but nothing listens: connect fails with ECONNREFUSED
  };

  enum class Network {
    kPrivate,  // the child has a network namespace of its own
    kHost,     // the child keeps the host's; the daemon socket is made in a throw-away one
  };

  struct Options {
    Daemon daemon = Daemon::kListening;
    // net.unix.max_dgram_qlen for the daemon socket; 0 keeps the namespace's
    // default (10).
    int max_dgram_qlen = 65536;
    // Start a Receiver on the socket (kListening only). When false, the test
    // takes the raw socket with take_socket() and reads it when it likes.
    bool drain = true;
    Receiver::Options receiver;
    // When not -1, the descriptor that becomes the child's standard error or
    // standard output (a MemoryFile's, say); otherwise the child keeps the
    // parent's.
    int stderr_fd = -1;
    int stdout_fd = -1;

    // For running someone's program as it would run outside, rather than code
    // under test (stacktally-run sets all of these):
    Network network = Network::kPrivate;
    // Also bind the host's /dev/ptmx, /dev/pts, /dev/shm, /dev/mqueue and
    // /dev/log where it has them, and leave /dev executable.
    bool host_devices = false;
    // A user namespace even for root, so that the child holds no capability
    // over the host's own namespaces.
    bool always_user_namespace = false;
    // Where no sandbox can be had, run the child anyway, as it is, and say why
    // in why_unsandboxed(); otherwise start() and exec() run nothing then.
    bool run_unsandboxed = false;
    // false: no namespaces at all, a plain child (a tool's --no-sandbox); only
    // with run_unsandboxed.
    bool namespaces = true;
    // SO_RCVBUF for the daemon socket (forced where the process may); 0 keeps
    // the kernel's default.
    int receive_buffer = 0;
    // When not 0, the signal the child gets when the thread that started it
    // ends (PR_SET_PDEATHSIG): a program that must not outlive its runner. Set
    // before the child waits for its go, so that a parent gone before that is
    // seen there; the caller starts the child from a thread that lives as long
    // as the child should.
    int parent_death_signal = 0;
  };

  enum class Status {
    kStarted,
    kUnavailable,  // the namespaces cannot be had here: tests skip, with error saying why
    kFailed,       // anything else went wrong: a real failure
  };

  struct Started {
    Status status = Status::kFailed;
    std::string error;
    std::unique_ptr<Sandbox> sandbox;
    // exec(): errno of an execve that failed; the child has then exited with 127.
    int exec_error = 0;
  };

  // Forks, builds the sandbox in the child and runs body there; the child
  // exits with body's result.
  static Started start(const Options& options, std::function<int()> body);

  // A program to exec: path as it is (no PATH lookup), its argv and envp, the
  // signal mask it starts with, and the signals it starts ignoring (a caller
  // that changed its own dispositions hands the program those it inherited).
  struct Program {
    std::string path;
    std::vector<std::string> argv;
    std::vector<std::string> envp;
    sigset_t signal_mask;
    sigset_t ignored{};
    // Signals the caller ignores for itself that the program starts with at
    // their default.
    sigset_t defaulted{};
  };

  // Like start, with a child that execs program once the sandbox is built.
  // The child is made by clone() with the namespace flags, which works in a
  // process that has threads (a sanitizer's runtime, an emulator's), where a
  // forked child cannot unshare a user namespace; fork is the fallback. Such
  // a child skips the C library's fork handling, so call this before the
  // caller starts threads of its own: one could hold a lock the child needs
  // before it execs. Returns once the program runs or exec failed.
  static Started exec(const Options& options, const Program& program);

  ~Sandbox();  // kills and reaps a child that is still running

  pid_t pid() const { return pid_; }
  Receiver* receiver() { return receiver_.get(); }
  UniqueFd take_socket() { return std::move(socket_); }
  // Why the child runs without its sandbox (Options::run_unsandboxed); empty
  // when it has one.
  const std::string& why_unsandboxed() const { return why_unsandboxed_; }

  // The child's wait status once it has ended; std::nullopt while it runs.
  std::optional<int> try_wait();

  // For a caller that reaps every child itself (a subreaper): the child is
  // gone with this status, so nothing is left to kill or wait for.
  void reaped(int status) {
    status_ = status;
    reaped_ = true;
  }

  // Waits for the child and returns its wait status; with a receiver, also
  // syncs it, so every record the child sent is in. A child still running after
  // timeout is killed with SIGKILL and timed_out() turns true.
  int wait(std::chrono::milliseconds timeout = std::chrono::minutes(5));
  bool timed_out() const { return timed_out_; }

 private:
  Sandbox() = default;

  static Started launch(const Options& options, const std::function<int()>& body, bool may_clone);

  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  bool timed_out_ = false;
  UniqueFd socket_;
  std::unique_ptr<Receiver> receiver_;
  std::string why_unsandboxed_;
};

// Anonymous in-memory file for a child's output: no pipe to fill up, and the
// parent reads it whole after the child is gone.
class MemoryFile {
 public:
  MemoryFile();
  int fd() const { return fd_.get(); }
  std::string contents() const;

 private:
  UniqueFd fd_;
};

// One T in memory that a sandbox child and its parent share: the child writes
// what it saw (results, counts, times), the parent checks it after wait().
// Made before start(); T must be trivially copyable (no pointers into either
// process's heap).
template <typename T>
class Shared {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Shared() {
    void* memory = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) abort();
    value_ = new (memory) T{};
  }
  ~Shared() { munmap(value_, sizeof(T)); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }

 private:
  T* value_;
};

}  // namespace logdw

#endif  // STACKTALLY_TOOLS_LOGDW_SANDBOX_H
