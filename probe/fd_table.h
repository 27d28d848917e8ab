// The calling process's own descriptor table, as the kernel has it.
//
// A dump must account for every open descriptor, also from a signal handler
// and in a process that has thousands of them, so the reader lists
// /proc/self/fd through raw getdents64 calls into a buffer the caller owns: it
// allocates nothing, takes no lock, uses no stdio and leaves errno alone. Where
// /proc cannot be read (not mounted, a sandbox without it) it asks the kernel
// about each number below a limit the caller gives, and says so.
//
// Example:
//   char buffer[4096];
//   FdScan scan = for_each_open_fd(buffer, sizeof(buffer), 1024,
//                                  [&](int fd) { ... });
//   if (!scan.complete) ...  // only the numbers below the limit were asked
#ifndef FIELDPROBE_FD_TABLE_H
#define FIELDPROBE_FD_TABLE_H

#include <cstddef>

namespace fieldprobe {

struct FdScan {
  size_t count = 0;       // descriptors visited
  bool from_proc = false;  // listed from /proc/self/fd; else asked one by one
  // Every open descriptor was visited: true for a listing that ran to its end,
  // false for the number-by-number fallback (numbers from the limit up are
  // unknown) and for a listing that the kernel broke off.
  bool complete = false;
};

using FdVisitor = void (*)(void* context, int fd);

// Visits, in no particular order, every descriptor open in the calling process
// except the one the reader holds for the listing. buffer receives the kernel's
// directory records and must hold at least 512 bytes (any alignment); fallback_limit bounds
// the number-by-number scan.
FdScan for_each_open_fd(char* buffer, size_t size, int fallback_limit, FdVisitor visit,
                        void* context) noexcept;

template <typename Visit>
FdScan for_each_open_fd(char* buffer, size_t size, int fallback_limit, Visit&& visit) noexcept {
  return for_each_open_fd(
      buffer, size, fallback_limit,
      [](void* context, int fd) { (*static_cast<Visit*>(context))(fd); },
      static_cast<void*>(&visit));
}

// Numbers the probe holds on the program's behalf that are no descriptor of
// the program's (the quarantine's placeholders): every scan passes over them.
// Set once, at start-up, before any thread.
void set_hidden(bool (*hidden)(int fd)) noexcept;

// The path the listing reads; tests point it elsewhere to see the fallback.
// Not thread-safe: set it before any scan.
void set_fd_directory_for_testing(const char* path) noexcept;

}  // namespace fieldprobe

#endif  // FIELDPROBE_FD_TABLE_H
