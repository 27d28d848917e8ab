#include "janitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "janitor_spawn.h"

namespace stacktally_run {
namespace {

constexpr char kDone = 'k';

// Empties the directory open at fd, one level of subdirectories deep (a
// dump's directory holds only its record file). Never follows a link.
void empty_directory(int fd, int depth) {
  const int listing = dup(fd);
  if (listing < 0) return;
  DIR* d = fdopendir(listing);
  if (d == nullptr) {
    close(listing);
    return;
  }
  rewinddir(d);
  while (dirent* entry = readdir(d)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    if (unlinkat(fd, name, 0) == 0 || errno != EISDIR || depth == 0) continue;
    const int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    empty_directory(sub, depth - 1);
    close(sub);
    unlinkat(fd, name, AT_REMOVEDIR);
  }
  closedir(d);
}

// Removes the directory at path when it is still the one open at fd. A
// process of the program that outlived the wrapper may be making a region
// while this runs, so it is emptied until the removal takes.
void remove_directory(const char* path, int fd) {
  struct stat open_one {}, named {};
  if (fstat(fd, &open_one) != 0) return;
  for (int round = 0; round < 100; ++round) {
    empty_directory(fd, 1);
    if (lstat(path, &named) != 0 || named.st_dev != open_one.st_dev || named.st_ino != open_one.st_ino)
      return;
    if (rmdir(path) == 0 || errno != ENOTEMPTY) return;
  }
}

}  // namespace

void run_janitor(int pipe, const char* mirror, int mirror_fd, const char* output, int output_fd) {
  // Out of the terminal's process group: a Ctrl-C or a group's SIGKILL aimed at
  // the wrapper must not take the janitor with it.
  setsid();
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Holding the wrapper's standard output or error would keep whoever reads
  // them waiting for an end of file after the wrapper has gone.
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    if (null > 2) close(null);
  }
  // Nothing else of the wrapper's: its files, sockets and pipes would stay
  // open for as long as the run's last process lives.
  if (DIR* fds = opendir("/proc/self/fd")) {
    int to_close[4096];
    int count = 0;
    while (dirent* entry = readdir(fds)) {
      const int fd = atoi(entry->d_name);
      if (fd > 2 && fd != pipe && fd != mirror_fd && fd != output_fd && fd != dirfd(fds) && count < 4096)
        to_close[count++] = fd;
    }
    closedir(fds);
    for (int i = 0; i < count; ++i) close(to_close[i]);
  }
  char said = 0;
  ssize_t n;
  do {
    n = read(pipe, &said, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1 || said != kDone) {
    if (mirror_fd >= 0) remove_directory(mirror, mirror_fd);
    if (output_fd >= 0) remove_directory(output, output_fd);
  }
  _exit(0);
}

void remove_run_directory(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  remove_directory(path.c_str(), fd);
  close(fd);
}

namespace {

// Twice forked, so that the janitor is not the wrapper's child: the wrapper
// waits until it has no child left. The pid to wait for, or -1.
pid_t fork_janitor(int read_end, int write_end, const std::string& mirror, int mirror_fd,
                   const std::string& output, int output_fd) {
  const pid_t middle = fork();
  if (middle == 0) {
    if (fork() == 0) {
      close(write_end);
      run_janitor(read_end, mirror.c_str(), mirror_fd, output.c_str(), output_fd);
    }
    _exit(0);
  }
  return middle;
}

}  // namespace

bool Janitor::start(const std::string& mirror_dir, const std::string& output_made) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  mirror_ = mirror_dir;
  output_ = output_made;
  mirror_fd_ =
      mirror_dir.empty() ? -1 : open(mirror_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  output_fd_ =
      output_made.empty() ? -1 : open(output_made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  read_end_ = ends[0];
  pipe_ = ends[1];
  // Started by a program of its own where there is one (see janitor_spawn.h),
  // else forked.
  const std::string program = janitor_program();
  middle_ = program.empty() ? -1 : spawn_janitor(program, read_end_, mirror_, mirror_fd_, output_, output_fd_);
  spawned_ = middle_ > 0;
  if (!spawned_) middle_ = fork_janitor(read_end_, pipe_, mirror_, mirror_fd_, output_, output_fd_);
  if (middle_ < 0) {
    const int saved = errno;
    close(pipe_);
    pipe_ = -1;
    close_kept();
    errno = saved;
    return false;
  }
  if (!spawned_) close_kept();
  return true;
}

void Janitor::close_kept() {
  for (int* fd : {&read_end_, &mirror_fd_, &output_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void Janitor::settle() {
  if (middle_ <= 0) return;
  int status = 0;
  while (waitpid(middle_, &status, 0) < 0 && errno == EINTR) {
  }
  middle_ = -1;
  // An exec that failed where the C library cannot tell (an emulator makes
  // the spawn a fork, and its child's word about the exec never reaches this
  // process) ends the first process with another status: forked instead.
  if (spawned_ && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    spawned_ = false;
    const pid_t middle = fork_janitor(read_end_, pipe_, mirror_, mirror_fd_, output_, output_fd_);
    if (middle > 0) {
      while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
      }
    } else {
      // No janitor: nothing reads the pipe, and a word on it would only
      // raise SIGPIPE.
      close(pipe_);
      pipe_ = -1;
    }
  }
  close_kept();
}

void Janitor::release() {
  settle();
  if (pipe_ < 0) return;
  const char done = kDone;
  while (write(pipe_, &done, 1) < 0 && errno == EINTR) {
  }
  close(pipe_);
  pipe_ = -1;
}

}  // namespace stacktally_run
