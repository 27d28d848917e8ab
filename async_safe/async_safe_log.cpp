// The exported formatting entry points: each builds one stream on the caller's
// stack and runs the engine over it.
#include <async_safe/log.h>

#include "format_engine.h"

using async_safe::BufferOutputStream;
using async_safe::DescriptorOutputStream;
using async_safe::out_vformat;

namespace {

// The exported functions are interposable, so calling one from another goes
// through the PLT; both buffer forms call this instead.
int format_buffer(char* buffer, size_t buffer_size, const char* format, va_list args) {
  BufferOutputStream stream(buffer, buffer_size);
  out_vformat(stream, format, args);
  return stream.produced;
}

}  // namespace

extern "C" int async_safe_format_buffer_va_list(char* buffer, size_t buffer_size,
                                                const char* format, va_list args) {
  return format_buffer(buffer, buffer_size, format, args);
}

extern "C" int async_safe_format_buffer(char* buffer, size_t buffer_size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int produced = format_buffer(buffer, buffer_size, format, args);
  va_end(args);
  return produced;
}

extern "C" int async_safe_format_fd_va_list(int fd, const char* format, va_list args) {
  DescriptorOutputStream stream(fd);
  out_vformat(stream, format, args);
  return stream.produced;
}

extern "C" int async_safe_format_fd(int fd, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int produced = async_safe_format_fd_va_list(fd, format, args);
  va_end(args);
  return produced;
}
