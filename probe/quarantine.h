// The quarantine (stacktally-run --quarantine): a number the program closes is
// not handed out again at once, so that a second close of it, or a write
// through a stale copy of it, meets no other code path's descriptor and is
// caught as the misuse it is.
//
// A close does not close: it replaces the program's descriptor with a
// path-only, close-on-exec descriptor of /dev/null in one dup3, so the number
// stays taken and the file the program held is released as by a close. The
// kernel refuses a path-only descriptor to read, write, send, ioctl, lseek,
// fsync and mmap with EBADF, as it would a closed number; fstat, fcntl, dup,
// dup2/dup3 (as the copied number) and close it accepts, and epoll_ctl refuses
// it with EPERM, so those wrappers ask here first and fail the call with EBADF
// themselves.
//
// The placeholders live in a ring of kRing numbers; when it is full the oldest
// is closed for real. kRing is 64: the program's next open takes the lowest
// free number, so a double close races the very next opens, and 64 closes
// later covers any pair of closes a code path makes close together; 64
// descriptors are 6% of the usual soft limit of 1024, and a process whose
// limit is lower gets a ring of a sixteenth of it.
//
// Never 0-2 (a standard stream closed and reopened is how daemons detach), and
// only the program's close(): fclose, closedir and close_range close for real
// (their closes run inside the C library or sweep numbers the program never
// had).
//
// Everything here is atomics and raw system calls: async-signal-safe, and a
// forked child inherits the ring and its placeholders together, as one copy.
#ifndef STACKTALLY_PROBE_QUARANTINE_H
#define STACKTALLY_PROBE_QUARANTINE_H

#include <atomic>
#include <cstdint>

#include "runtime.h"

namespace probe::quarantine {

inline constexpr unsigned kRing = 64;
// Numbers kept apart; a close of a higher one closes for real.
inline constexpr uint32_t kSpace = 1u << 16;

enum : uint8_t { kFree = 0, kEntering, kHeld, kReleasing };

extern bool g_enabled;
extern std::atomic<uint8_t> g_state[kSpace];

// From STACKTALLY_PROBE_QUARANTINE, at start-up.
void init(const char* setting);

// A number the program must find closed: a placeholder, or on its way to or
// from being one. One load and a branch when the quarantine is off.
inline bool holds(int fd) {
  return __builtin_expect(g_enabled, 0) && fd > 2 && static_cast<uint32_t>(fd) < kSpace &&
         g_state[fd].load(std::memory_order_acquire) != kFree;
}

// The program's close of fd. True when the quarantine took the call (result
// and errno are then the call's); false when the close goes to the kernel as
// without it (not open, a standard number, past kSpace, the probe's own call).
// Inline, in three steps, so that the closer's walk is made from the
// interposed call's own frame (one of the probe's fewer for it to pass):
// close_begin takes the number in (kReplace: from is the placeholders'
// source), the close is noted, and close_end puts the placeholder there.
enum class Step : uint8_t { kNotTaken, kDone, kReplace };
Step close_begin(int fd, int& result, int& from);
int close_end(int fd, int from);
inline bool close(int fd, int& result) {
  int from = -1;
  switch (close_begin(fd, result, from)) {
    case Step::kNotTaken: return false;
    case Step::kDone: return true;
    case Step::kReplace: break;
  }
  on_closing_into_quarantine(fd);
  result = close_end(fd, from);
  return true;
}

// A number the kernel gave the program: it is no placeholder (one closed
// behind the probe, whose number came back).
inline void made(int fd) {
  if (__builtin_expect(g_enabled, 0) && fd > 2 && static_cast<uint32_t>(fd) < kSpace)
    g_state[fd].store(kFree, std::memory_order_release);
}

// Around the program's dup2/dup3 onto newfd: a placeholder there is taken out
// of the quarantine (the call replaces it), and put back if the call fails.
// The probe's own source descriptor, if newfd is its number, moves first.
// Returns what to pass to after_onto.
bool before_onto(int newfd);
void after_onto(int newfd, bool taken, int result);

// Before a close_range/closefrom over [first, last]: the kernel closes the
// placeholders in it, and the source if it is there.
void closing_range(unsigned first, unsigned last);

// The source's number, or a placeholder's: hidden from every scan and report.
bool hidden(int fd);

}  // namespace probe::quarantine

#endif  // STACKTALLY_PROBE_QUARANTINE_H
