#include "platform.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "format_engine.h"

#if defined(__ANDROID__)
extern "C" void __assert(const char* file, int line, const char* message) __attribute__((noreturn));
extern "C" char* __gnu_strerror_r(int errnum, char* buffer, size_t size);
#endif

namespace async_safe::platform {
namespace {

// The engine itself rather than the exported async_safe_format_buffer: an
// exported function may be interposed, so a call to it goes through the PLT
// and could land in another definition.
[[maybe_unused]] int compose(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  BufferOutputStream stream(buffer, size);
  out_vformat(stream, format, args);
  va_end(args);
  return stream.produced;
}

}  // namespace

// Both texts below are composed by the engine itself: their formats hold no
// "%m" and no unsupported directive, so they cannot come back here.

void assert_fail(const char* file, int line, const char* message) {
#if defined(__ANDROID__)
  __assert(file, line, message);
#else
  char report[512];
  const int length = compose(report, sizeof(report), "%s:%d: %s\n", file, line, message);
  const size_t stored = length < static_cast<int>(sizeof(report)) ? static_cast<size_t>(length)
                                                                  : sizeof(report) - 1;
  // One write, so that the report cannot interleave with another thread's output.
  while (write(STDERR_FILENO, report, stored) < 0 && errno == EINTR) {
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
  if (description != nullptr) {
    compose(buffer, size, "%s", description);
  } else {
    compose(buffer, size, "Unknown error %d", errnum);
  }
#endif
}

}  // namespace async_safe::platform
