#include "sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace stacktally_run {
namespace {

constexpr char kLogSocket[] = "/dev/socket/logdw";

// What the child tells the parent before it execs: a one-byte verdict, then either
// the bound socket (as SCM_RIGHTS) or the reason there is no namespace.
bool send_verdict(int channel, char verdict, const std::string& text, int fd) {
  std::string payload(1, verdict);
  payload += text;
  iovec iov{payload.data(), payload.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
  }
  return sendmsg(channel, &msg, MSG_NOSIGNAL) >= 0;
}

bool write_file(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

std::string failure(const char* what) { return std::string(what) + ": " + strerror(errno); }

int bind_log_socket(std::string& why) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = failure("socket");
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, kLogSocket, sizeof(kLogSocket));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    why = failure("binding /dev/socket/logdw");
    close(fd);
    return -1;
  }
  chmod(kLogSocket, 0666);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  int size = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  return fd;
}

// The kernel queues at most net.unix.max_dgram_qlen datagrams on the socket (10
// by default), read when the socket is made, and the library's sends never wait:
// a dump's burst would be cut. The limit belongs to the network namespace, so a
// short-lived helper makes the socket in a namespace of its own with a higher
// limit; a path-bound socket is reached from every namespace, and the program
// keeps the host's network.
int make_log_socket(std::string& why) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return bind_log_socket(why);
  pid_t helper = fork();
  if (helper < 0) {
    close(pair[0]);
    close(pair[1]);
    return bind_log_socket(why);
  }
  if (helper == 0) {
    close(pair[0]);
    std::string helper_why;
    if (unshare(CLONE_NEWNET) == 0) write_file("/proc/sys/net/unix/max_dgram_qlen", "65536");
    int fd = bind_log_socket(helper_why);
    send_verdict(pair[1], fd >= 0 ? 'S' : 'N', helper_why, fd);
    _exit(0);
  }
  close(pair[1]);
  int fd = -1;
  char buffer[512];
  iovec iov{buffer, sizeof(buffer) - 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg))
      if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS)
        memcpy(&fd, CMSG_DATA(cmsg), sizeof(int));
  }
  close(pair[0]);
  while (waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (fd >= 0) return fd;
  // The helper could not bind: try once here, with the host's limit.
  unlink(kLogSocket);
  return bind_log_socket(why);
}

// Runs in the child, which is single-threaded. Returns the bound log socket, or -1
// with the reason in why.
std::string user_namespace() {
  char link[64] = {};
  ssize_t n = readlink("/proc/self/ns/user", link, sizeof(link) - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// In a child made by clone with the namespace flags (cloned), or by fork, which
// must then leave its parent's namespaces itself.
int make_sandbox(std::string& why, bool cloned, const std::string& parent_namespace, uid_t uid,
                 gid_t gid) {
  if (!cloned && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    why = failure("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    return -1;
  }
  // An emulator may run a clone as a plain fork and drop the flags; nothing may be
  // mounted then, or it would cover the host's /dev.
  if (parent_namespace.empty() || user_namespace() == parent_namespace) {
    why = "the new user namespace did not come into being";
    return -1;
  }
  // The program keeps its own ids, so what it creates outside is owned as before.
  write_file("/proc/self/setgroups", "deny");
  if (!write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    why = failure("writing the user namespace's id maps");
    return -1;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = failure("making the mounts private");
    return -1;
  }
  struct Keep {
    const char* name;
    int fd;
    bool dir;
  };
  Keep keep[] = {{"null", -1, false},    {"zero", -1, false},   {"full", -1, false},
                 {"random", -1, false},  {"urandom", -1, false}, {"tty", -1, false},
                 {"ptmx", -1, false},    {"pts", -1, true},     {"shm", -1, true},
                 {"mqueue", -1, true},   {"log", -1, false}};
  for (Keep& k : keep) {
    std::string path = std::string("/dev/") + k.name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    k.dir = S_ISDIR(st.st_mode);
    k.fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  }
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0) {
    why = failure("mounting a tmpfs on /dev");
    return -1;
  }
  for (Keep& k : keep) {
    if (k.fd < 0) continue;
    std::string target = std::string("/dev/") + k.name;
    if (k.dir) {
      mkdir(target.c_str(), 0755);
    } else {
      int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
    std::string source = "/proc/self/fd/" + std::to_string(k.fd);
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      (k.dir ? rmdir : unlink)(target.c_str());
    }
    close(k.fd);
  }
  symlink("/proc/self/fd", "/dev/fd");
  symlink("/proc/self/fd/0", "/dev/stdin");
  symlink("/proc/self/fd/1", "/dev/stdout");
  symlink("/proc/self/fd/2", "/dev/stderr");
  if (mkdir("/dev/socket", 0755) != 0) {
    why = failure("making /dev/socket");
    return -1;
  }
  return make_log_socket(why);
}

struct ChildSetup {
  bool sandbox;
  bool cloned;
  std::string parent_namespace;
  std::string clone_error;
  uid_t uid;
  gid_t gid;
};

[[noreturn]] void child_main(int channel, int status_pipe, const std::string& path,
                             const std::vector<std::string>& argv,
                             const std::vector<std::string>& envp, const ChildSetup& setup,
                             const sigset_t& child_mask) {
  std::string why = "not asked for (--no-sandbox)";
  int log_socket = -1;
  if (setup.sandbox) {
    log_socket = make_sandbox(why, setup.cloned, setup.parent_namespace, setup.uid, setup.gid);
    if (log_socket < 0 && !setup.cloned && !setup.clone_error.empty())
      why = setup.clone_error + "; " + why;
  }
  send_verdict(channel, log_socket >= 0 ? 'S' : 'N', log_socket >= 0 ? "" : why, log_socket);
  if (log_socket >= 0) close(log_socket);
  // The parent answers once it has taken the socket and said what it had to say.
  char go = 0;
  while (read(channel, &go, 1) < 0 && errno == EINTR) {
  }
  close(channel);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& e : envp) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  sigprocmask(SIG_SETMASK, &child_mask, nullptr);
  execve(path.c_str(), args.data(), env.data());
  int error = errno;
  ssize_t ignored = write(status_pipe, &error, sizeof(error));
  (void)ignored;
  _exit(127);
}

}  // namespace

Spawned spawn_program(const std::string& path, const std::vector<std::string>& argv,
                      const std::vector<std::string>& envp, bool sandbox,
                      const sigset_t& child_mask) {
  Spawned result;
  int channel[2];
  int status_pipe[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
    result.exec_errno = errno;
    return result;
  }
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    result.exec_errno = errno;
    close(channel[0]);
    close(channel[1]);
    return result;
  }
  // clone with the namespace flags works from a process with several threads (a
  // sanitizer's, an emulator's), where unshare refuses a new user namespace.
  ChildSetup setup{sandbox, false, user_namespace(), "", getuid(), getgid()};
  pid_t pid = -1;
  if (sandbox) {
    pid = static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWNS | SIGCHLD, 0, 0, 0, 0));
    if (pid >= 0) {
      setup.cloned = true;
    } else {
      setup.clone_error = failure("clone(CLONE_NEWUSER | CLONE_NEWNS)");
    }
  }
  if (pid < 0) pid = fork();
  if (pid < 0) {
    result.exec_errno = errno;
    for (int fd : {channel[0], channel[1], status_pipe[0], status_pipe[1]}) close(fd);
    return result;
  }
  if (pid == 0) {
    close(channel[0]);
    close(status_pipe[0]);
    child_main(channel[1], status_pipe[1], path, argv, envp, setup, child_mask);
  }
  close(channel[1]);
  close(status_pipe[1]);
  result.pid = pid;

  char buffer[1024];
  iovec iov{buffer, sizeof(buffer) - 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = recvmsg(channel[0], &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    result.no_sandbox = "the child ended while it was setting up";
  } else {
    buffer[n] = '\0';
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
      if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS)
        memcpy(&result.log_socket, CMSG_DATA(cmsg), sizeof(int));
    }
    if (buffer[0] != 'S' || result.log_socket < 0) result.no_sandbox = buffer + 1;
  }
  char go = 'g';
  ssize_t ignored = write(channel[0], &go, 1);
  (void)ignored;
  close(channel[0]);

  int error = 0;
  do {
    n = read(status_pipe[0], &error, sizeof(error));
  } while (n < 0 && errno == EINTR);
  close(status_pipe[0]);
  if (n == sizeof(error)) result.exec_errno = error;
  return result;
}

Receiver::Receiver(int socket_fd, FILE* log) : socket_fd_(socket_fd), log_(log) {
  thread_ = std::thread([this] { run(); });
}

Receiver::~Receiver() { finish(); }

void Receiver::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  if (socket_fd_ >= 0) {
    close(socket_fd_);
    socket_fd_ = -1;
  }
}

int Receiver::summaries(pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = summaries_.find(pid);
  return it == summaries_.end() ? 0 : it->second;
}

bool Receiver::wait_for_summary(pid_t pid, int seen, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return summaries_[pid] > seen; });
}

std::string Receiver::command(pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = commands_.find(pid);
  return it == commands_.end() ? std::string() : it->second;
}

void Receiver::run() {
  static char data[65536 + 1];
  for (;;) {
    pollfd p{socket_fd_, POLLIN, 0};
    int ready = poll(&p, 1, 100);
    if (ready == 0) {
      // Quiet for a moment: stop here once asked to, with nothing left queued.
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      continue;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    iovec iov{data, sizeof(data) - 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(socket_fd_, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    pid_t pid = 0;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
      if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_CREDENTIALS) {
        ucred cred;
        memcpy(&cred, CMSG_DATA(cmsg), sizeof(cred));
        pid = cred.pid;
      }
    }
    handle(data, static_cast<size_t>(n), pid);
  }
}

// The datagram: log id (1), thread id (2), seconds (4), nanoseconds (4), priority
// (1), tag and NUL, message and NUL; little-endian, unaligned.
void Receiver::handle(const char* data, size_t size, pid_t pid) {
  if (size < 14) return;
  auto le = [&](size_t at, size_t bytes) {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i)
      v |= static_cast<uint32_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
    return v;
  };
  uint32_t tid = le(1, 2);
  time_t seconds = static_cast<time_t>(le(3, 4));
  uint32_t nanos = le(7, 4);
  int priority = static_cast<unsigned char>(data[11]);
  const char* tag = data + 12;
  const char* tag_end = static_cast<const char*>(memchr(tag, '\0', size - 12));
  if (tag_end == nullptr) return;
  std::string message(tag_end + 1, data + size);
  if (!message.empty() && message.back() == '\0') message.pop_back();
  while (!message.empty() && message.back() == '\n') message.pop_back();

  bool summary = message.rfind("find most common stack, size: ", 0) == 0 ||
                 message == "failed to find most common stack";
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = commands_.find(pid) == commands_.end();
  }
  std::string command;
  bool have_command = false;
  if ((first || summary) && pid > 0) {
    // The process is still dumping, so its command line is still there; read
    // again at each summary, since an exec keeps the pid and changes the program.
    std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    if (FILE* f = fopen(path.c_str(), "re")) {
      char line[512];
      size_t got = fread(line, 1, sizeof(line) - 1, f);
      fclose(f);
      for (size_t i = 0; i + 1 < got; ++i)
        if (line[i] == '\0') line[i] = ' ';
      command.assign(line, got > 0 && line[got - 1] == '\0' ? got - 1 : got);
      have_command = got > 0;
    }
  }

  struct tm when {};
  gmtime_r(&seconds, &when);
  char stamp[64];
  strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &when);
  const char* letter = priority == 4 ? "I" : priority == 6 ? "E" : priority == 7 ? "F" : "?";
  if (log_ != nullptr) {
    fprintf(log_, "%s.%06u %5d %5u %s %s: %s\n", stamp, nanos / 1000, pid, tid, letter,
            std::string(tag, tag_end).c_str(), message.c_str());
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++records_;
    if (first || have_command) commands_[pid] = command;
    if (summary) {
      // The summary is a dump's last record: the record file is complete.
      if (log_ != nullptr) fflush(log_);
      ++summaries_[pid];
      changed_.notify_all();
    }
  }
}

}  // namespace stacktally_run
