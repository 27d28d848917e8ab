// Composes a report (a heading, then lines) into one fixed buffer.
//
// Each piece is formatted at the cursor with the room that is left, and the
// cursor moves by the piece's whole length, also when it had to be cut. So a
// piece that does not fit is cut to room - 1 characters and ends the buffer with
// a zero byte, and every later piece is passed over: the buffer holds the first
// min(T, size - 1) characters of the text T and a zero after them, and
// text_length() is T when it fitted, at least size otherwise. Async-signal-safe.
//
// Example:
//   char block[4096];
//   FillBuffer fill(block, sizeof(block));
//   fill.append("%d bts allocated by:\n", count);
//   fill.append("  %zu: %s+%llu\n", j, name, offset);
//   write(fd, block, fill.stored_length());  // 4096 with a zero last when cut
#ifndef STACKTALLY_FILL_BUFFER_H
#define STACKTALLY_FILL_BUFFER_H

#include <cstdarg>
#include <cstddef>
#include <cstring>

#include <async_safe/log.h>

namespace stacktally {

class FillBuffer {
 public:
  // Clears all size bytes of buffer.
  FillBuffer(char* buffer, size_t size) noexcept : buffer_(buffer), size_(size) {
    memset(buffer, 0, size);
  }

  void append(const char* format, ...) noexcept ASYNC_SAFE_FORMAT(2, 3) {
    if (used_ >= size_) return;
    va_list args;
    va_start(args, format);
    used_ += static_cast<size_t>(
        async_safe_format_buffer_va_list(buffer_ + used_, size_ - used_, format, args));
    va_end(args);
  }

  // The cursor's distance from the start.
  size_t text_length() const noexcept { return used_; }
  // The bytes of the buffer that make the report: the whole text when it
  // fitted, else the whole buffer with its zero byte last.
  size_t stored_length() const noexcept { return used_ < size_ ? used_ : size_; }

 private:
  char* buffer_;
  size_t size_;
  size_t used_ = 0;
};

}  // namespace stacktally

#endif  // STACKTALLY_FILL_BUFFER_H
