// Async-signal-safe formatting and logging.
//
// Every function here may be called from any thread, from a signal handler, and
// from a process that is already failing: none allocates memory, takes a lock,
// touches stdio or keeps state between calls. All working memory is on the
// caller's stack (at most a 1024-byte line buffer plus 64 bytes per conversion).
//
// The formats are a fixed subset of printf:
//   %[flags][width][length]conversion
//   flags       "-" (fill after the text), "0" (fill with zeros), "#" (0x/0b/0 prefix)
//   width       decimal digits, the minimum field length
//   length      hh h l ll z t
//   conversion  c s p m d i o u x X b B %
// The fill always stands outside the whole text: %05d of -42 is "00-42".
// "o" is signed, "b"/"B" print base 2, "m" prints the description of errno.
// A blank or "+" flag or a precision stops the process with
// "sign/precision unsupported"; any other conversion (%f, %n, %*d, ...) stops it
// with "conversion specifier unsupported". Formats are the program's own text,
// never outside input.
//
// Example:
//   char line[64];
//   async_safe_format_buffer(line, sizeof(line), "  %zu: %s+%llu\n", i, name, off);
//   async_safe_format_log(ANDROID_LOG_INFO, "stacktally", "fd %d: %m", fd);
#ifndef ASYNC_SAFE_LOG_H
#define ASYNC_SAFE_LOG_H

#include <stdarg.h>
#include <stddef.h>

#define ASYNC_SAFE_EXPORT __attribute__((visibility("default")))
#define ASYNC_SAFE_FORMAT(format_index, first_arg) \
  __attribute__((__format__(__printf__, format_index, first_arg)))

#ifdef __cplusplus
extern "C" {
#endif

// Log priorities understood by the log daemon. Exactly ANDROID_LOG_FATAL routes a
// record to the crash log; every other value goes to the main log.
enum {
  ANDROID_LOG_INFO = 4,
  ANDROID_LOG_ERROR = 6,
  ANDROID_LOG_FATAL = 7,
};

// Formats into buffer[0, buffer_size): at most buffer_size - 1 characters and a
// NUL (nothing at all is written when buffer_size is 0, so buffer may then be
// null). Returns the length of the complete output, whether or not it fitted.
ASYNC_SAFE_EXPORT int async_safe_format_buffer(char* buffer, size_t buffer_size,
                                               const char* format, ...)
    ASYNC_SAFE_FORMAT(3, 4);
ASYNC_SAFE_EXPORT int async_safe_format_buffer_va_list(char* buffer, size_t buffer_size,
                                                       const char* format, va_list args)
    ASYNC_SAFE_FORMAT(3, 0);

// Writes each piece of the output straight to fd as it is produced, retrying on
// EINTR; a failing write loses the rest of its piece only. Returns the length of
// the complete output, whether or not the writes succeeded; errno is left as the
// last failing write set it.
ASYNC_SAFE_EXPORT int async_safe_format_fd(int fd, const char* format, ...)
    ASYNC_SAFE_FORMAT(2, 3);
ASYNC_SAFE_EXPORT int async_safe_format_fd_va_list(int fd, const char* format, va_list args)
    ASYNC_SAFE_FORMAT(2, 0);

// Sends one record to the log daemon at /dev/socket/logdw as a single datagram,
// or, when the daemon cannot be reached, writes "tag: msg\n" to standard error.
// Returns the bytes sent (strlen(tag) + strlen(msg) + 14) or -1 when the send
// failed (a full daemon queue drops the record at once: the socket never blocks);
// on the fallback path, the result of the write to standard error.
ASYNC_SAFE_EXPORT int async_safe_write_log(int priority, const char* tag, const char* msg);

// Formats a message of at most 1023 bytes (longer output is cut there) and sends
// it with async_safe_write_log. errno is left exactly as it was found, so "%m"
// reports the caller's errno.
ASYNC_SAFE_EXPORT int async_safe_format_log(int priority, const char* tag,
                                            const char* format, ...)
    ASYNC_SAFE_FORMAT(3, 4);
ASYNC_SAFE_EXPORT int async_safe_format_log_va_list(int priority, const char* tag,
                                                    const char* format, va_list args)
    ASYNC_SAFE_FORMAT(3, 0);

// Composes "prefix: text" (or the text alone when prefix is null), at most 1023
// bytes, and reports it three ways, in this order: a line on standard error, a
// FATAL record under the tag "libc", and the process's abort message where the C
// library keeps one. Returns: ending the process is the caller's business.
ASYNC_SAFE_EXPORT void async_safe_fatal_va_list(const char* prefix, const char* format,
                                                va_list args) ASYNC_SAFE_FORMAT(2, 0);
ASYNC_SAFE_EXPORT void async_safe_fatal_no_abort(const char* format, ...)
    ASYNC_SAFE_FORMAT(1, 2);

#ifdef __cplusplus
}
#endif

#endif  // ASYNC_SAFE_LOG_H
