#include "sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "async_safe/retry.h"

namespace logdw {

using async_safe::retry_on_eintr;

namespace {

std::string errno_text(const char* what) {
  const int saved = errno;
  return std::string(what) + ": " + strerror(saved);
}

bool write_file(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return whole;
}

// --- The child's half of Sandbox::start ------------------------------------

// First byte of the child's one message on the control socket.
constexpr char kReady = 'K';
constexpr char kUnavailable = 'U';
constexpr char kFailed = 'F';

struct SetupError {
  char kind;
  std::string text;
};

// How the child came to be, as both processes know it.
struct Birth {
  int flags = 0;              // the namespaces it was cloned with; 0 when forked
  std::string clone_error;    // why the clones tried before the fork failed
  std::string parent_mounts;  // the parent's mount namespace
  uid_t uid = 0;
  gid_t gid = 0;
};

std::string namespace_of(const char* kind) {
  char link[64] = {};
  const ssize_t n = readlink((std::string("/proc/self/ns/") + kind).c_str(), link, sizeof(link) - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

std::string flag_names(int flags) {
  static const std::pair<int, const char*> kNames[] = {
      {CLONE_NEWUSER, "CLONE_NEWUSER"}, {CLONE_NEWNS, "CLONE_NEWNS"}, {CLONE_NEWNET, "CLONE_NEWNET"}};
  std::string names;
  for (const auto& [flag, name] : kNames) {
    if ((flags & flag) == 0) continue;
    if (!names.empty()) names += " | ";
    names += name;
  }
  return names;
}

// The sets of namespaces to try, in order. Root needs no user namespace for
// the others unless it lacks the capability here (a container); a user
// namespace of our own gives the capabilities over the namespaces it owns.
std::vector<int> namespace_choices(const Sandbox::Options& options) {
  const int others = CLONE_NEWNS | (options.network == Sandbox::Network::kPrivate ? CLONE_NEWNET : 0);
  if (geteuid() == 0 && !options.always_user_namespace) return {others, CLONE_NEWUSER | others};
  return {CLONE_NEWUSER | others};
}

std::optional<SetupError> unshare_namespaces(const Sandbox::Options& options, int* entered) {
  std::string text;
  for (const int flags : namespace_choices(options)) {
    if (unshare(flags) == 0) {
      *entered = flags;
      return std::nullopt;
    }
    const int saved = errno;
    text = "unshare(" + flag_names(flags) + "): " + strerror(saved);
    if (saved == EINVAL && (flags & CLONE_NEWUSER) != 0) {
      text += "; a multi-threaded process (as under qemu-user) cannot enter a user namespace";
    }
  }
  return SetupError{kUnavailable, text};
}

std::optional<SetupError> enter_namespaces(const Sandbox::Options& options, const Birth& birth) {
  int flags = birth.flags;
  if (flags != 0) {
    // An emulator may run a clone as a plain fork and drop the flags; nothing
    // may be mounted then, or it would cover the host's /dev.
    if (birth.parent_mounts.empty() || namespace_of("mnt") == birth.parent_mounts) {
      return SetupError{kUnavailable, "the clone made no new mount namespace"};
    }
  } else if (std::optional<SetupError> error = unshare_namespaces(options, &flags)) {
    return error;
  }
  if ((flags & CLONE_NEWUSER) == 0) return std::nullopt;
  // Map our own ids onto themselves, so the code under test sees the uid it
  // would see outside (the tracker names its record files after it).
  const std::string uid_map = std::to_string(birth.uid) + " " + std::to_string(birth.uid) + " 1\n";
  const std::string gid_map = std::to_string(birth.gid) + " " + std::to_string(birth.gid) + " 1\n";
  write_file("/proc/self/setgroups", "deny\n");  // absent on old kernels
  if (!write_file("/proc/self/uid_map", uid_map) || !write_file("/proc/self/gid_map", gid_map)) {
    return SetupError{kUnavailable, errno_text("cannot map the user namespace's ids")};
  }
  return std::nullopt;
}

// What comes back from the host's /dev. The basic nodes are what code under
// test may open; the others let a program of the host's run as it would
// outside (terminals, shared memory, message queues, syslog).
struct HostNode {
  const char* name;
  bool basic;
};
constexpr HostNode kHostNodes[] = {
    {"null", true},  {"zero", true}, {"full", true},  {"random", true},  {"urandom", true},
    {"tty", true},   {"ptmx", false}, {"pts", false}, {"shm", false},    {"mqueue", false},
    {"log", false}};

std::optional<SetupError> build_dev(const Sandbox::Options& options) {
  // Nothing of what follows may leak into the parent's mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return SetupError{kUnavailable, errno_text("cannot make the mounts private")};
  }
  // The host's nodes are hidden once the tmpfs is over /dev, so hold on to
  // them first and bind them back through their descriptors.
  struct Held {
    int fd = -1;
    bool dir = false;
  };
  Held held[std::size(kHostNodes)];
  for (size_t i = 0; i < std::size(kHostNodes); ++i) {
    if (!kHostNodes[i].basic && !options.host_devices) continue;
    const std::string path = std::string("/dev/") + kHostNodes[i].name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    held[i].dir = S_ISDIR(st.st_mode);
    held[i].fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  }
  // Some programs run code from /dev/shm (JIT compilers); code under test has
  // no need to.
  const unsigned long flags = MS_NOSUID | (options.host_devices ? 0 : MS_NOEXEC);
  if (mount("tmpfs", "/dev", "tmpfs", flags, "mode=0755") != 0) {
    return SetupError{kUnavailable, errno_text("cannot mount a tmpfs over /dev")};
  }
  for (size_t i = 0; i < std::size(kHostNodes); ++i) {
    if (held[i].fd < 0) continue;
    const std::string target = std::string("/dev/") + kHostNodes[i].name;
    const std::string source = "/proc/self/fd/" + std::to_string(held[i].fd);
    if (held[i].dir) {
      mkdir(target.c_str(), 0755);
    } else {
      const int placeholder = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
      if (placeholder >= 0) close(placeholder);
    }
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      if (kHostNodes[i].basic) return SetupError{kFailed, errno_text(("cannot bind " + target).c_str())};
      (held[i].dir ? rmdir : unlink)(target.c_str());
    }
    close(held[i].fd);
  }
  symlink("/proc/self/fd", "/dev/fd");
  symlink("/proc/self/fd/0", "/dev/stdin");
  symlink("/proc/self/fd/1", "/dev/stdout");
  symlink("/proc/self/fd/2", "/dev/stderr");
  if (mkdir("/dev/shm", 01777) == 0) chmod("/dev/shm", 01777);  // past the umask
  if (mkdir("/dev/socket", 0755) != 0) {
    return SetupError{kFailed, errno_text("cannot make /dev/socket")};
  }
  return std::nullopt;
}

std::optional<SetupError> bind_daemon_socket(const Sandbox::Options& options, int* fd_out) {
  std::string error;
  UniqueFd fd = bind_receiving_socket(kSocketPath, options.receive_buffer, &error);
  if (!fd) return SetupError{kFailed, error};
  *fd_out = fd.release();
  return std::nullopt;
}

bool raise_dgram_qlen(const Sandbox::Options& options) {
  return options.max_dgram_qlen <= 0 ||
         write_file("/proc/sys/net/unix/max_dgram_qlen", std::to_string(options.max_dgram_qlen));
}

bool send_message(int control, char kind, const std::string& text, int fd) {
  std::string payload = kind + text;
  iovec iov{payload.data(), payload.size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control_buffer[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control_buffer;
    message.msg_controllen = sizeof(control_buffer);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &fd, sizeof(int));
  }
  return sendmsg(control, &message, MSG_NOSIGNAL) >= 0;
}

struct Message {
  char kind = 0;
  std::string text;
  UniqueFd fd;
};

// Returns recvmsg's result: the message's size, 0 when the sender is gone.
ssize_t receive_message(int control, Message* out) {
  char payload[1024];
  iovec iov{payload, sizeof(payload)};
  alignas(cmsghdr) char control_buffer[CMSG_SPACE(sizeof(int))];
  msghdr message = message_header(&iov, control_buffer, sizeof(control_buffer));
  const ssize_t size = retry_on_eintr([&] { return recvmsg(control, &message, MSG_CMSG_CLOEXEC); });
  if (size < 0) return size;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      int fd;
      memcpy(&fd, CMSG_DATA(header), sizeof(fd));
      out->fd = UniqueFd(fd);
    }
  }
  if (size > 0) {
    out->kind = payload[0];
    out->text.assign(payload + 1, static_cast<size_t>(size) - 1);
  }
  return size;
}

// The child keeps the host's network, so a short-lived helper makes the socket
// in a network namespace of its own, with the higher queue limit. Where the
// helper cannot, the socket is made here with the host's limit.
std::optional<SetupError> make_daemon_socket(const Sandbox::Options& options, int* fd_out) {
  if (options.network == Sandbox::Network::kPrivate) {
    if (!raise_dgram_qlen(options)) {
      return SetupError{kFailed, errno_text("cannot raise net.unix.max_dgram_qlen")};
    }
    return bind_daemon_socket(options, fd_out);
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) {
    const pid_t helper = fork();
    if (helper == 0) {
      close(pair[0]);
      if (unshare(CLONE_NEWNET) == 0) raise_dgram_qlen(options);
      int fd = -1;
      const std::optional<SetupError> error = bind_daemon_socket(options, &fd);
      send_message(pair[1], error ? error->kind : kReady, error ? error->text : "", fd);
      _exit(0);
    }
    close(pair[1]);
    UniqueFd ours(pair[0]);
    if (helper > 0) {
      Message reply;
      receive_message(ours.get(), &reply);
      retry_on_eintr([&] { return waitpid(helper, nullptr, 0); });
      if (reply.fd) {
        *fd_out = reply.fd.release();
        return std::nullopt;
      }
      unlink(kSocketPath);  // whatever the helper left
    }
  }
  return bind_daemon_socket(options, fd_out);
}

[[noreturn]] void run_child(int control, const Sandbox::Options& options, const Birth& birth,
                            const std::function<int()>& body) {
  std::optional<SetupError> error;
  int daemon_fd = -1;
  if (!options.namespaces) {
    error = SetupError{kUnavailable, "not asked for"};
  } else {
    error = enter_namespaces(options, birth);
    if (!error) error = build_dev(options);
    if (!error && options.daemon != Sandbox::Daemon::kAbsent) {
      error = make_daemon_socket(options, &daemon_fd);
      if (!error && options.daemon == Sandbox::Daemon::kRefusing) {
        close(daemon_fd);  // the socket file stays, with nobody behind it
        daemon_fd = -1;
      }
    }
    if (error && birth.flags == 0 && !birth.clone_error.empty()) {
      error->text = birth.clone_error + "; " + error->text;
    }
  }
  if (error) {
    send_message(control, error->kind, error->text, -1);
    if (!options.run_unsandboxed) _exit(126);
  } else if (!send_message(control, kReady, "", daemon_fd)) {
    _exit(126);
  }
  if (daemon_fd >= 0) close(daemon_fd);
  if (options.parent_death_signal != 0 && prctl(PR_SET_PDEATHSIG, options.parent_death_signal) != 0)
    _exit(126);
  char go = 0;
  const ssize_t got = retry_on_eintr([&] { return read(control, &go, 1); });
  if (got != 1) _exit(126);  // the parent gave up
  close(control);

  if (options.stdout_fd >= 0 && options.stdout_fd != STDOUT_FILENO) {
    dup2(options.stdout_fd, STDOUT_FILENO);
  }
  if (options.stderr_fd >= 0 && options.stderr_fd != STDERR_FILENO) {
    dup2(options.stderr_fd, STDERR_FILENO);
  }
  const int result = body();
  fflush(nullptr);
  // _exit, not exit: the parent's exit-time handlers (a test framework's among
  // them) belong to the parent.
  _exit(result);
}

}  // namespace

// --- Sandbox ----------------------------------------------------------------

Sandbox::Started Sandbox::start(const Options& options, std::function<int()> body) {
  return launch(options, body, false);
}

Sandbox::Started Sandbox::exec(const Options& options, const Program& program) {
  // A failed execve says why through this pipe; a successful one closes it.
  int failure[2];
  if (pipe2(failure, O_CLOEXEC) != 0) {
    Started started;
    started.error = errno_text("pipe2");
    return started;
  }
  UniqueFd failure_read(failure[0]);
  UniqueFd failure_write(failure[1]);
  Started started = launch(
      options,
      [&] {
        std::vector<char*> argv;
        for (const std::string& arg : program.argv) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& entry : program.envp) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        for (int sig = 1; sig < NSIG; ++sig) {
          if (sigismember(&program.ignored, sig) == 1) {
            signal(sig, SIG_IGN);
          } else if (sigismember(&program.defaulted, sig) == 1) {
            signal(sig, SIG_DFL);
          }
        }
        sigprocmask(SIG_SETMASK, &program.signal_mask, nullptr);
        execve(program.path.c_str(), argv.data(), envp.data());
        const int error = errno;
        (void)!write(failure_write.get(), &error, sizeof(error));
        return 127;
      },
      true);
  failure_write = UniqueFd();  // or the read below would wait for our own end
  if (started.sandbox) {
    int error = 0;
    const ssize_t size =
        retry_on_eintr([&] { return read(failure_read.get(), &error, sizeof(error)); });
    if (size == static_cast<ssize_t>(sizeof(error))) started.exec_error = error;
  }
  return started;
}

Sandbox::Started Sandbox::launch(const Options& options, const std::function<int()>& body,
                                 bool may_clone) {
  Started started;
  int control[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0) {
    started.error = errno_text("socketpair");
    return started;
  }
  Birth birth;
  birth.parent_mounts = namespace_of("mnt");
  birth.uid = geteuid();
  birth.gid = getegid();
  fflush(nullptr);  // or the child would write the parent's buffered output again
  pid_t pid = -1;
  if (may_clone && options.namespaces) {
    // The namespaces are the new process's from birth, so no thread of the
    // parent's (nor one a runtime restarts in a forked child) stands in the way.
    for (const int flags : namespace_choices(options)) {
      pid = static_cast<pid_t>(syscall(SYS_clone, flags | SIGCHLD, 0, 0, 0, 0));
      if (pid >= 0) {
        birth.flags = flags;
        break;
      }
      birth.clone_error = errno_text(("clone(" + flag_names(flags) + ")").c_str());
    }
  }
  if (pid < 0) pid = fork();
  if (pid < 0) {
    started.error = errno_text("fork");
    close(control[0]);
    close(control[1]);
    return started;
  }
  if (pid == 0) {
    close(control[0]);
    run_child(control[1], options, birth, body);
  }
  close(control[1]);
  UniqueFd parent_end(control[0]);
  std::unique_ptr<Sandbox> sandbox(new Sandbox);
  sandbox->pid_ = pid;

  Message message;
  const ssize_t size = receive_message(parent_end.get(), &message);
  if (size <= 0) {
    started.error = size < 0 ? errno_text("sandbox control socket")
                             : "the sandbox child died while setting up";
    return started;  // ~Sandbox reaps the child
  }
  sandbox->socket_ = std::move(message.fd);
  if (message.kind != kReady) {
    if (!options.run_unsandboxed) {
      started.status = message.kind == kUnavailable ? Status::kUnavailable : Status::kFailed;
      started.error = "logdw sandbox: " + message.text;
      return started;
    }
    sandbox->why_unsandboxed_ = message.text;
  } else if (options.daemon == Daemon::kListening && !sandbox->socket_) {
    started.error = "logdw sandbox: the daemon socket did not come back";
    return started;
  }
  if (options.drain && sandbox->socket_) {
    sandbox->receiver_ = std::make_unique<Receiver>(std::move(sandbox->socket_), options.receiver);
  }
  const char go = 1;
  if (write(parent_end.get(), &go, 1) != 1) {
    started.error = errno_text("sandbox control socket");
    return started;
  }
  started.status = Status::kStarted;
  started.sandbox = std::move(sandbox);
  return started;
}

Sandbox::~Sandbox() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    retry_on_eintr([&] { return waitpid(pid_, &status_, 0); });
  }
}

std::optional<int> Sandbox::try_wait() {
  if (!reaped_) {
    const pid_t done = retry_on_eintr([&] { return waitpid(pid_, &status_, WNOHANG); });
    if (done == 0) return std::nullopt;
    reaped_ = true;  // or it cannot be waited for at all
  }
  return status_;
}

int Sandbox::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(100);
  while (!try_wait()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out_ = true;
      kill(pid_, SIGKILL);
      retry_on_eintr([&] { return waitpid(pid_, &status_, 0); });
      reaped_ = true;
      break;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
  if (receiver_) receiver_->sync();
  return status_;
}

// --- MemoryFile -------------------------------------------------------------

MemoryFile::MemoryFile() : fd_(memfd_create("logdw-output", MFD_CLOEXEC)) {
  if (!fd_) {
    char name[] = "/tmp/logdw-output-XXXXXX";
    fd_ = UniqueFd(mkostemp(name, O_CLOEXEC));
    if (fd_) unlink(name);
  }
  if (!fd_) {
    perror("logdw: cannot make an output file");
    abort();
  }
}

std::string MemoryFile::contents() const {
  std::string text;
  char chunk[4096];
  for (off_t offset = 0;;) {
    const ssize_t n = retry_on_eintr([&] { return pread(fd_.get(), chunk, sizeof(chunk), offset); });
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

}  // namespace logdw
