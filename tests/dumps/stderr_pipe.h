// Reads the library's standard-error fallback lines in-process: fd 2 becomes a
// pipe that a reader thread drains. Because a writer blocks once the pipe is
// full and the reader only reads on after its hook returns, a hook can act at a
// known point in the middle of a dump.
#ifndef STACKTALLY_TESTS_DUMPS_STDERR_PIPE_H
#define STACKTALLY_TESTS_DUMPS_STDERR_PIPE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace dump_test {

// True when records go to standard error, not to a log daemon.
inline bool logs_to_stderr() {
  struct stat st;
  return stat("/dev/socket/logdw", &st) != 0;
}

inline size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

class StderrPipe {
 public:
  // hook(text so far) runs on the reader thread after every read.
  explicit StderrPipe(std::function<void(const std::string&)> hook = {}) : hook_(std::move(hook)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    read_end_ = fds[0];
    saved_stderr_ = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    reader_ = std::thread([this] {
      char chunk[4096];
      for (;;) {
        const ssize_t n = read(read_end_, chunk, sizeof(chunk));
        if (n <= 0) break;
        std::string so_far;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          text_.append(chunk, static_cast<size_t>(n));
          so_far = text_;
        }
        if (hook_) hook_(so_far);
      }
    });
  }
  ~StderrPipe() { finish(); }

  bool ok() const { return read_end_ >= 0; }

  // Puts fd 2 back and gives everything that was written to it.
  std::string finish() {
    if (saved_stderr_ >= 0) {
      dup2(saved_stderr_, STDERR_FILENO);
      close(saved_stderr_);
      saved_stderr_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (read_end_ >= 0) close(read_end_), read_end_ = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::function<void(const std::string&)> hook_;
  int read_end_ = -1;
  int saved_stderr_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;
};

// Sends fd 2 to /dev/null while it lives.
class StderrToNull {
 public:
  StderrToNull() : saved_(dup(STDERR_FILENO)) {
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null_fd, STDERR_FILENO);
    close(null_fd);
  }
  ~StderrToNull() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

}  // namespace dump_test

#endif  // STACKTALLY_TESTS_DUMPS_STDERR_PIPE_H
