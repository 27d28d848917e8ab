// System calls straight to the kernel, for the probe's own use.
//
// The probe interposes the C library's syscall(), so its own calls through it
// would be seen and recorded as the program's; and the descriptor-table reader
// runs inside signal handlers, where errno must not move. These go to the
// kernel without the C library: the result is the kernel's, a negative error
// number on failure, and errno is left as it was.
#ifndef FIELDPROBE_RAW_SYSCALL_H
#define FIELDPROBE_RAW_SYSCALL_H

#include <sys/syscall.h>

namespace fieldprobe {

#if defined(__x86_64__)

inline long raw_syscall(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                        long f = 0) noexcept {
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
}

#elif defined(__arm__)

inline long raw_syscall(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                        long f = 0) noexcept {
  register long r0 __asm__("r0") = a;
  register long r1 __asm__("r1") = b;
  register long r2 __asm__("r2") = c;
  register long r3 __asm__("r3") = d;
  register long r4 __asm__("r4") = e;
  register long r5 __asm__("r5") = f;
  // r7 is the frame pointer in Thumb code; it is saved around the call.
  __asm__ volatile(
      "push {r7}\n\t"
      "mov r7, %[nr]\n\t"
      "svc #0\n\t"
      "pop {r7}"
      : "+r"(r0)
      : [nr] "r"(nr), "r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r5)
      : "memory");
  return r0;
}

#elif defined(__aarch64__)

inline long raw_syscall(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                        long f = 0) noexcept {
  register long x8 __asm__("x8") = nr;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc #0"
                   : "+r"(x0)
                   : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                   : "memory");
  return x0;
}

#else
#error "raw_syscall: no system-call sequence for this architecture"
#endif

// A result of raw_syscall that is an error (the kernel's -4095 to -1).
inline bool raw_failed(long result) noexcept {
  return static_cast<unsigned long>(result) > static_cast<unsigned long>(-4096L);
}

// Writes all of data to fd, again after EINTR and short writes; false on any
// other failure (a dump has no one to tell, but it can keep what it would
// otherwise replace).
inline bool raw_write_all(int fd, const char* data, size_t length) noexcept {
  while (length > 0) {
    const long n = raw_syscall(SYS_write, fd, reinterpret_cast<long>(data), static_cast<long>(length));
    if (n == -EINTR) continue;
    if (raw_failed(n) || n == 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The file-size limit (RLIMIT_FSIZE): a write past it raises SIGXFSZ, which
// ends a program that left the signal at its default. The probe's files stop
// short of it instead.
inline unsigned long long file_size_limit() noexcept {
  struct {
    unsigned long long soft, hard;  // the system call's layout on every target
  } limit{~0ull, ~0ull};
  if (raw_failed(raw_syscall(SYS_prlimit64, 0, 1 /* RLIMIT_FSIZE */, 0, reinterpret_cast<long>(&limit))))
    return ~0ull;
  return limit.soft;
}

// raw_write_all of what fits below limit from offset *at (advanced); false
// when any of it was cut or failed.
inline bool raw_write_within(int fd, const char* data, size_t length, unsigned long long* at,
                             unsigned long long limit) noexcept {
  bool whole = true;
  if (*at >= limit) return length == 0;
  if (length > limit - *at) {
    length = static_cast<size_t>(limit - *at);
    whole = false;
  }
  if (!raw_write_all(fd, data, length)) return false;
  *at += length;
  return whole;
}

}  // namespace fieldprobe

#endif  // FIELDPROBE_RAW_SYSCALL_H
