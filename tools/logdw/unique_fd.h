// A descriptor with one owner, and the one message-header helper that the
// receiver and the sandbox's control socket both fill in.
#ifndef STACKTALLY_TOOLS_LOGDW_UNIQUE_FD_H
#define STACKTALLY_TOOLS_LOGDW_UNIQUE_FD_H

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>

namespace logdw {

// Owns a descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A message header for one buffer, with room for ancillary data.
inline msghdr message_header(iovec* iov, void* control, size_t control_size) {
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = control_size;
  return message;
}

}  // namespace logdw

#endif  // STACKTALLY_TOOLS_LOGDW_UNIQUE_FD_H
