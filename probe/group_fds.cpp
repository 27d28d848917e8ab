// The record file's descriptor lines; see group_fds.h. Async-signal-safe: the
// caller's buffers, raw writes, the library's formatter.
#include "group_fds.h"

#include <errno.h>
#include <string.h>
#include <sys/syscall.h>

#include <async_safe/log.h>

#include "fd_describe.h"
#include "raw_syscall.h"

namespace probe::account {

// Formats a group's descriptor lines in the caller's FdLineMemory and gathers them in LineOut's
// buffer, which is flushed when the next text does not fit. A failed write only sets failed_, so
// output goes on and whole() tells the outcome.
LineOut::LineOut(int fd, char* buffer, size_t size) noexcept
    : fd_(fd), buffer_(buffer), size_(size), limit_(fieldprobe::file_size_limit()) {}

void LineOut::line(const char* text, size_t length) noexcept {
  // Cut before the room is checked, so that after a flush the copy cannot overrun the buffer.
  if (length > size_) length = size_;
  if (used_ + length > size_) flush();
  memcpy(buffer_ + used_, text, length);
  used_ += length;
}

void LineOut::bytes(const char* text, size_t length) noexcept {
  if (used_ + length > size_) flush();
  // Longer than size_ also means the flush above has run, so earlier text still comes first in the
  // file.
  if (length > size_) {
    if (!fieldprobe::raw_write_within(fd_, text, length, &at_, limit_)) failed_ = true;
    return;
  }
  memcpy(buffer_ + used_, text, length);
  used_ += length;
}

void LineOut::flush() noexcept {
  if (!fieldprobe::raw_write_within(fd_, buffer_, used_, &at_, limit_)) failed_ = true;
  used_ = 0;
}

void write_fd_numbers(LineOut& out, FdLineMemory& memory, const char* name, const int* fds,
                      size_t count) noexcept {
  char* const line = memory.line;
  const size_t size = sizeof(memory.line);
  int used = async_safe_format_buffer(line, size, "== fds %s", name);
  // A space and an int take at most 12 characters, so stopping at size - 16 leaves room for the
  // newline.
  for (size_t i = 0; i < count && used >= 0 && static_cast<size_t>(used) < size - 16; ++i)
    used += async_safe_format_buffer(line + used, size - static_cast<size_t>(used), " %d", fds[i]);
  if (used < 0 || static_cast<size_t>(used) >= size - 1) return;
  line[used++] = '\n';
  out.line(line, static_cast<size_t>(used));
}

void write_described_fd(LineOut& out, FdLineMemory& memory, const char* name, int fd) noexcept {
  // Zeroed memory gives -1 here, not descriptor 0.
  const fieldprobe::FdDescription description = fieldprobe::describe_fd(fd, memory.text, sizeof(memory.text), memory.fd_dir_plus_one - 1);
  char* const line = memory.line;
  const size_t size = sizeof(memory.line);
  int head = async_safe_format_buffer(line, size, "== fd %s %d ", name, fd);
  if (head < 0 || static_cast<size_t>(head) >= size) return;
  size_t used = static_cast<size_t>(head);
  // Room for the longest escape, "...", and the newline.
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  // With 4096 bytes the last pass starts at 4088 or lower: an escape reaches 4092, the dots 4095,
  // the newline 4096.
  for (; i < description.length && used + 4 + 3 + 1 <= size; ++i) {
    const auto c = static_cast<unsigned char>(memory.text[i]);
    // A newline becomes \x0a; a backslash becomes \x5c, so a literal "\x0a" in the text stays
    // distinguishable. Bytes above 0x7f pass unchanged.
    if (c < 0x20 || c == 0x7f || c == '\\') {
      line[used++] = '\\';
      line[used++] = 'x';
      line[used++] = kHex[c >> 4];
      line[used++] = kHex[c & 0xf];
    } else {
      line[used++] = static_cast<char>(c);
    }
  }
  if (description.cut || i < description.length) {
    memcpy(line + used, "...", 3);
    used += 3;
  }
  line[used++] = '\n';
  out.line(line, used);
}

}  // namespace probe::account
