#include "key_reader.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "proc_describe.h"

namespace stacktally_run {
namespace {

// How long a line that is not ours to take is left before the next look.
constexpr int kRecheckMs = 200;

// The controlling terminal's device (what /dev/tty, open as tty, stands
// for): the kernel's answer for tty, else a standard descriptor that is the
// same terminal, else /proc/self/stat's (an emulator may know only the
// second); 0 when none says.
dev_t controlling_terminal(int tty) {
  unsigned int device = 0;
  if (ioctl(tty, TIOCGDEV, &device) == 0 && device != 0)
    return makedev((device >> 8) & 0xfff, (device & 0xff) | ((device >> 12) & 0xfff00));
  // A terminal whose foreground group is the controlling terminal's is that
  // terminal: any other one refuses to tell this process its group.
  const pid_t foreground = tcgetpgrp(tty);
  for (int fd = 0; fd <= 2 && foreground > 0; ++fd) {
    struct stat st {};
    if (isatty(fd) && tcgetpgrp(fd) == foreground && fstat(fd, &st) == 0) return st.st_rdev;
  }
  FILE* in = fopen("/proc/self/stat", "re");
  if (in == nullptr) return 0;
  char text[1024];
  const size_t n = fread(text, 1, sizeof(text) - 1, in);
  fclose(in);
  text[n] = '\0';
  // "pid (comm) state ppid pgrp session tty_nr ...": comm may hold anything.
  const char* close = strrchr(text, ')');
  int tty_nr = 0;
  if (close == nullptr || sscanf(close + 1, " %*c %*d %*d %*d %d", &tty_nr) != 1 || tty_nr == 0)
    return 0;
  const unsigned major = (static_cast<unsigned>(tty_nr) >> 8) & 0xfff;
  const unsigned minor = (static_cast<unsigned>(tty_nr) & 0xff) | ((static_cast<unsigned>(tty_nr) >> 12) & 0xfff00);
  return makedev(major, minor);
}

}  // namespace

bool holds_for_reading(pid_t pid, dev_t rdev) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return errno != ENOENT && errno != ESRCH;  // gone: it holds nothing
  bool holds = false;
  while (dirent* entry = readdir(d)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st {};
    if (stat((dir + "/" + entry->d_name).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    // /dev/tty is whatever terminal controls the process: the same one, in
    // the program's session.
    if (st.st_rdev != rdev && st.st_rdev != makedev(5, 0)) continue;
    const std::string fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name;
    if (fdinfo_access_mode(fdinfo) != O_WRONLY) {
      holds = true;
      break;
    }
  }
  closedir(d);
  return holds;
}

bool KeyReader::start(int signal, std::function<std::vector<pid_t>()> tree, std::string* why) {
  tty_ = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (tty_ < 0) {
    *why = std::string("no terminal to read (/dev/tty: ") + strerror(errno) + ")";
    return false;
  }
  // Opened as /dev/tty, whose own device number says nothing of which
  // terminal it is.
  terminal_ = controlling_terminal(tty_);
  if (terminal_ == 0) {
    *why = "cannot tell which terminal /dev/tty is";
    close(tty_);
    tty_ = -1;
    return false;
  }
  if (pipe2(stop_, O_CLOEXEC) != 0) {
    *why = std::string("no pipe: ") + strerror(errno);
    close(tty_);
    tty_ = -1;
    return false;
  }
  signal_ = signal;
  tree_ = std::move(tree);
  thread_ = std::thread([this] { watch(); });
  return true;
}

KeyReader::~KeyReader() {
  if (thread_.joinable()) {
    const char stop = 0;
    while (write(stop_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int fd : {tty_, stop_[0], stop_[1]})
    if (fd >= 0) close(fd);
}

bool KeyReader::ours_to_take() const {
  if (tcgetpgrp(tty_) != getpgrp()) return false;
  termios mode {};
  if (tcgetattr(tty_, &mode) != 0 || (mode.c_lflag & ICANON) == 0) return false;
  int waiting = 0;
  // In canonical mode only whole lines count: one byte is an empty line.
  if (ioctl(tty_, FIONREAD, &waiting) != 0 || waiting != 1) return false;
  for (pid_t pid : tree_())
    if (holds_for_reading(pid, terminal_)) return false;
  return true;
}

void KeyReader::watch() {
  // A read from the background then fails with EIO instead of stopping the
  // wrapper, should the job leave the foreground between the look and the read.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTTIN);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  for (;;) {
    pollfd wait[2] = {{tty_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(wait, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (wait[1].revents != 0) return;
    if ((wait[0].revents & (POLLERR | POLLNVAL)) != 0) return;
    if ((wait[0].revents & POLLHUP) != 0 && (wait[0].revents & POLLIN) == 0) return;
    if (ours_to_take()) {
      char line[2];
      if (read(tty_, line, sizeof(line)) >= 0) {
        sigval value {};
        sigqueue(getpid(), signal_, value);
        continue;
      }
    }
    // Not ours (or gone meanwhile): look again later, or when told to stop.
    pollfd stop{stop_[0], POLLIN, 0};
    if (poll(&stop, 1, kRecheckMs) > 0) return;
  }
}

}  // namespace stacktally_run
