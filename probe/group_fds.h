// Which group of a dump each open descriptor went to, and the record file's
// lines that say so: every number of a group, and what the first few of them
// are (fd_describe.h), asked at the dump so that the recording path pays
// nothing.
//
// Fixed memory only, for the dump of a process that may be failing or inside
// a signal handler: the walk of the descriptor table notes each number's group
// in a per-number array; once the walk is over and every group has its place
// in the file, the numbers are threaded from the highest down into one list
// per group, so that each list comes out ascending in a single pass however
// many groups there are.
#ifndef STACKTALLY_PROBE_GROUP_FDS_H
#define STACKTALLY_PROBE_GROUP_FDS_H

#include <stddef.h>
#include <stdint.h>

namespace probe::account {

// What a dump says of at most this many descriptors per group; it lists
// every number.
inline constexpr size_t kDescribedPerGroup = 16;
// Numbers per "== fds" line.
inline constexpr size_t kFdsPerLine = 128;

template <size_t kNumbers, size_t kKeys>
class FdLists {
 public:
  static constexpr uint32_t kNoKey = ~uint32_t{0};

  // Forgets the notes of numbers below limit (the rest were never noted since
  // the last reset), and empties every list.
  void reset(int limit) noexcept {
    const size_t n = limit < 0 ? 0 : static_cast<size_t>(limit) < kNumbers ? static_cast<size_t>(limit) : kNumbers;
    for (size_t i = 0; i < n; ++i) tag_[i] = 0;
    for (size_t k = 0; k < kKeys; ++k) {
      head_[k] = -1;
      count_[k] = 0;
    }
  }

  // During the walk: fd's group is not known yet, only what decides it (a tag
  // from 1 to 255 and a value, both the caller's).
  void note(int fd, uint8_t tag, uint32_t value) noexcept {
    if (fd < 0 || static_cast<size_t>(fd) >= kNumbers) return;
    tag_[fd] = tag;
    link_[fd] = value;
  }

  // After the walk: key_of(tag, value) gives each noted number below limit
  // its list (kNoKey for none).
  template <typename KeyOf>
  void thread(int limit, KeyOf&& key_of) noexcept {
    int fd = limit < 0 ? -1 : static_cast<size_t>(limit) < kNumbers ? limit - 1 : static_cast<int>(kNumbers) - 1;
    for (; fd >= 0; --fd) {
      if (tag_[fd] == 0) continue;
      const uint32_t key = key_of(tag_[fd], link_[fd]);
      if (key >= kKeys) continue;
      link_[fd] = static_cast<uint32_t>(head_[key]);
      head_[key] = fd;
      ++count_[key];
    }
  }

  int first(uint32_t key) const noexcept { return key < kKeys ? head_[key] : -1; }
  int next(int fd) const noexcept { return static_cast<int>(link_[fd]); }
  uint32_t count(uint32_t key) const noexcept { return key < kKeys ? count_[key] : 0; }

 private:
  int head_[kKeys];
  uint32_t count_[kKeys];
  uint8_t tag_[kNumbers];
  // Before threading the caller's value, after it the next number of the list.
  uint32_t link_[kNumbers];
};

// Buffered output to a descriptor, a line at a time: one write per buffer, not
// per line.
class LineOut {
 public:
  // fd is a file just made empty: what it is given stops at the file-size
  // limit, since a write past it would raise SIGXFSZ in the program.
  LineOut(int fd, char* buffer, size_t size) noexcept;
  ~LineOut() { flush(); }
  LineOut(const LineOut&) = delete;
  LineOut& operator=(const LineOut&) = delete;

  // A whole line, newline included; one longer than the buffer is cut.
  void line(const char* text, size_t length) noexcept;
  // Any text, none of it cut: one longer than the buffer goes out by itself.
  void bytes(const char* text, size_t length) noexcept;
  void flush() noexcept;
  // Every byte so far reached the file.
  bool whole() const noexcept { return !failed_; }

 private:
  int fd_;
  char* buffer_;
  size_t size_;
  size_t used_ = 0;
  bool failed_ = false;
  unsigned long long at_ = 0;
  unsigned long long limit_;
};

// Working memory of the lines of one group; the short parts first, so that a
// few short lines write one page of it.
struct FdLineMemory {
  // /proc/self/fd + 1 where the dump opened it (describe_fd), else 0: no
  // initializer but zero, which keeps the dump's memory out of the file.
  int fd_dir_plus_one;
  int numbers[kFdsPerLine];
  char text[1024];
  char line[4096];
};

// The lines of one group: "== fds NAME N N..." for its numbers, from first on
// through next(), then "== fd NAME FD TEXT" for the first kDescribedPerGroup of
// them. TEXT has its control characters and backslashes escaped as \xNN, so
// that it stays on its line; a text cut short ends in "...".
template <typename Lists>
void write_group_fds(LineOut& out, FdLineMemory& memory, const char* name, const Lists& lists,
                     uint32_t key) noexcept;

// One "== fd" line (exposed for the template above).
void write_described_fd(LineOut& out, FdLineMemory& memory, const char* name, int fd) noexcept;
// One "== fds" line of count numbers from fds (exposed for the template above).
void write_fd_numbers(LineOut& out, FdLineMemory& memory, const char* name, const int* fds,
                      size_t count) noexcept;

template <typename Lists>
void write_group_fds(LineOut& out, FdLineMemory& memory, const char* name, const Lists& lists,
                     uint32_t key) noexcept {
  int* const numbers = memory.numbers;
  size_t n = 0;
  for (int fd = lists.first(key); fd >= 0; fd = lists.next(fd)) {
    numbers[n++] = fd;
    if (n == kFdsPerLine) {
      write_fd_numbers(out, memory, name, numbers, n);
      n = 0;
    }
  }
  if (n != 0) write_fd_numbers(out, memory, name, numbers, n);
  size_t described = 0;
  for (int fd = lists.first(key); fd >= 0 && described < kDescribedPerGroup; fd = lists.next(fd), ++described)
    write_described_fd(out, memory, name, fd);
}

}  // namespace probe::account

#endif  // STACKTALLY_PROBE_GROUP_FDS_H
