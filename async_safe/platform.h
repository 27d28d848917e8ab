// The two C library services the format engine needs, in forms that are safe in
// a signal handler on every C library we build for.
#ifndef ASYNC_SAFE_PLATFORM_H
#define ASYNC_SAFE_PLATFORM_H

#include <stddef.h>

namespace async_safe::platform {

// Reports "file:line: message" on standard error and aborts. Allocates nothing
// (the C library's own assertion path may).
[[noreturn]] void assert_fail(const char* file, int line, const char* message);

// Writes the English description of errnum into buffer (cut to size - 1
// characters and NUL-terminated), "Unknown error N" for values without one.
// Never translates, so never loads a catalogue or allocates.
void describe_errno(int errnum, char* buffer, size_t size);

}  // namespace async_safe::platform

#endif  // ASYNC_SAFE_PLATFORM_H
