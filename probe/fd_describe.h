// What a descriptor is, in words a person acts on: the path of a file, the
// addresses of a socket, the inode of a pipe, the kind of an anonymous inode.
//
// The report asks at dump time, so the recording path pays nothing; the dump may
// run in a signal handler or a failing process, hence everything here is
// async-signal-safe: no allocation, no lock, no stdio, only raw system calls
// (which also keeps sanitizer interceptors and the probe's own wrappers out of
// the way) and the library's own formatter. Working memory is the caller's
// buffer and the stack: about 1.7 KiB at the deepest, the formatter's frames
// included (gcc -O2, x86_64; a little less on 32-bit ARM).
//
// Example texts:
//   /etc/hostname
//   directory /tmp
//   character device /dev/null
//   FIFO /run/ctl (read end)
//   pipe inode 219523 (write end)
//   AF_INET stream socket 127.0.0.1:40112 <-> 127.0.0.1:8080
//   AF_INET6 stream socket [::1]:8080 listening
//   AF_UNIX stream socket @bus <-> unnamed
//   AF_UNIX stream socket unnamed <-> unnamed, inode 81234
//   AF_NETLINK raw socket NETLINK_ROUTE port 4242
//   eventfd    epoll    timerfd    signalfd    inotify    pidfd    io_uring
//   memfd pool (the name given to memfd_create)
//   not open
#ifndef STACKTALLY_PROBE_FD_DESCRIBE_H
#define STACKTALLY_PROBE_FD_DESCRIBE_H

#include <stddef.h>
#include <stdint.h>

#include "fd_names.h"

namespace fieldprobe {

enum class FdKind : uint8_t {
  kNotOpen,
  kFile,
  kDirectory,
  kCharDevice,
  kBlockDevice,
  kSymlink,  // opened with O_PATH | O_NOFOLLOW
  kFifo,
  kPipe,
  kSocket,
  kAnonInode,  // eventfd, epoll, timerfd, signalfd, inotify, pidfd, io_uring...
  kMemfd,
  kOther,  // a namespace, a kernel object without a type of its own
};

struct FdDescription {
  FdKind kind = FdKind::kNotOpen;
  // The inode the descriptor refers to (0 when the kernel would not say): the two
  // ends of one pipe share it, so a caller can pair them up.
  uint64_t inode = 0;
  size_t length = 0;  // characters written, the NUL not counted
  bool cut = false;   // the text did not fit in the buffer and ends early
};

// Describes descriptor fd of the calling process into buffer[0, size): at most
// size - 1 characters and a NUL (nothing when size is 0). A path that does not fit
// is cut at the end of the buffer. fd_dir, where not -1, is /proc/self/fd
// opened by the caller: each link is then read one level down from it rather
// than by its whole path (about 1.5 us against 2.5 here).
FdDescription describe_fd(int fd, char* buffer, size_t size, int fd_dir = -1) noexcept;

// Descriptor lists fold runs and stop after kFoldedRuns runs (fd_names.h):
// "3, 5-9, 12 (7 more)". fds must be ascending; an element that is not above
// its predecessor starts a new run. Returns the characters written (the text is
// cut, NUL-terminated, when the buffer is shorter than kFoldedListMax).
// Room for the longest folded list: kFoldedRuns runs of two 10-digit numbers and
// a separator, " (N more)" with a 20-digit N, and the NUL.
constexpr size_t kFoldedListMax = kFoldedRuns * (10 + 1 + 10 + 2) + 2 + 20 + 6 + 1;
size_t fold_fd_list(const int* fds, size_t count, char* buffer, size_t size) noexcept;

// An IPv6 address (16 bytes, network order) as inet_ntop writes it: the first
// longest run of two or more zero groups as "::", lower-case hex, and the
// IPv4-mapped and IPv4-compatible forms in dotted quads. Needs 46 bytes.
size_t format_ipv6(const uint8_t address[16], char* buffer, size_t size) noexcept;

}  // namespace fieldprobe

#endif  // STACKTALLY_PROBE_FD_DESCRIBE_H
