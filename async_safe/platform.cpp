#include "platform.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "format_engine.h"

#if defined(__ANDROID__)
extern "C" void __assert(const char* file, int line, const char* message) __attribute__((noreturn));
extern "C" char* __gnu_strerror_r(int errnum, char* buffer, size_t size);
#endif

namespace async_safe::platform {

void assert_fail(const char* file, int line, const char* message) {
#if defined(__ANDROID__)
  __assert(file, line, message);
#else
  char line_buffer[512];
  BufferOutputStream stream(line_buffer, sizeof(line_buffer));
  const char* pieces[] = {file, ":"};
  for (const char* piece : pieces) stream.Emit(piece, static_cast<int>(strlen(piece)));
  char digits[16];
  const size_t n = detail::store_digits<10>(static_cast<uint64_t>(line < 0 ? 0 : line), digits,
                                            sizeof(digits) - 1, false);
  stream.Emit(digits, static_cast<int>(n));
  stream.Emit(": ", 2);
  stream.Emit(message, static_cast<int>(strlen(message)));
  stream.Emit("\n", 1);
  const size_t length = static_cast<size_t>(stream.cursor - line_buffer);
  // One write, so that the report cannot interleave with another thread's output.
  while (write(STDERR_FILENO, line_buffer, length) < 0 && errno == EINTR) {
  }
  abort();
#endif
}

void describe_errno(int errnum, char* buffer, size_t size) {
#if defined(__ANDROID__)
  __gnu_strerror_r(errnum, buffer, size);
#else
  // glibc's strerror_r may translate (loading a catalogue, allocating) and may
  // return a static text instead of filling the buffer; the untranslated table
  // is a plain lookup.
  const char* description = strerrordesc_np(errnum);
  BufferOutputStream stream(buffer, size);
  if (description != nullptr) {
    stream.Emit(description, static_cast<int>(strlen(description)));
    return;
  }
  stream.Emit("Unknown error ", 14);
  char digits[24];
  size_t n = 0;
  uint64_t magnitude = static_cast<uint64_t>(errnum);
  if (errnum < 0) {
    digits[n++] = '-';
    magnitude = 0 - magnitude;
  }
  n += detail::store_digits<10>(magnitude, digits + n, sizeof(digits) - 1 - n, false);
  stream.Emit(digits, static_cast<int>(n));
#endif
}

}  // namespace async_safe::platform
