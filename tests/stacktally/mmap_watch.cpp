/*
 * Stands in front of mmap and munmap, passes calls on to the next definition in search order, and
 * records mappings that have the exact shape of an overflow block. For those alone a test can make
 * the call fail, or hold the callers until a set number have mapped one. The counters and switches
 * are atomics; the address list is guarded by watched_mutex. The two queries at the end bypass
 * this record and read /proc/self/maps.
 */
#include "mmap_watch.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <mutex>

namespace {

using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, size_t);

constexpr uint32_t kMaxWatched = 256;

std::atomic<uint32_t> map_count{0};
std::atomic<uint32_t> unmap_count{0};
std::atomic<bool> failing{false};
std::atomic<uint32_t> gather_target{0};
std::atomic<uint32_t> arrivals{0};
std::atomic<bool> gather_complete{false};

// Fixed arrays: the watch must not allocate inside mmap.
std::mutex watched_mutex;
// Parallel arrays: unmapped[i] belongs to mapped[i], and entries below mapped_used are valid.
// Entries are flagged, never removed, so an address the kernel hands out twice appears twice.
uintptr_t mapped[kMaxWatched];
bool unmapped[kMaxWatched];
uint32_t mapped_used = 0;

// Found on first use without a guarded static: a sanitizer's runtime maps
// memory through these while it starts, before any guard may be used. Two
// threads that look it up at once find the same function.
template <typename Fn>
Fn next(std::atomic<Fn>& cached, const char* name) {
  Fn fn = cached.load(std::memory_order_relaxed);
  if (fn == nullptr) {
    // RTLD_NEXT skips this object's own definition; a plain lookup could find it and recurse.
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    cached.store(fn, std::memory_order_relaxed);
  }
  return fn;
}

std::atomic<MmapFn> next_mmap{nullptr};
std::atomic<MunmapFn> next_munmap{nullptr};

bool block_shaped(void* addr, size_t length, int prot, int flags, int fd) {
  return addr == nullptr && length == mmap_watch::kBlockBytes &&
         prot == (PROT_READ | PROT_WRITE) && flags == (MAP_PRIVATE | MAP_ANONYMOUS) && fd == -1;
}

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Spins until `target` callers have arrived or ten seconds pass. With a target of 2, the first
// caller gets arrived 1 and waits; the second gets 2, falls through the loop and sets
// gather_complete. A later caller gets 3 and neither waits nor sets the flag.
void wait_for_gathering() {
  const uint32_t target = gather_target.load();
  if (target == 0) return;
  const uint32_t arrived = arrivals.fetch_add(1) + 1;
  const double deadline = now_seconds() + 10;
  while (arrivals.load() < target) {
    if (now_seconds() > deadline) {
      gather_complete.store(false);
      return;
    }
    sched_yield();
  }
  if (arrived == target) gather_complete.store(true);
}

void* watched_mmap(MmapFn real, void* addr, size_t length, int prot, int flags, int fd,
                   off_t offset) {
  if (!block_shaped(addr, length, prot, flags, fd)) return real(addr, length, prot, flags, fd, offset);
  // Tested before the real call, so a refused block is neither mapped nor counted and joins no
  // gathering.
  if (failing.load()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  void* result = real(addr, length, prot, flags, fd, offset);
  if (result != MAP_FAILED) {
    {
      // The lock ends with this scope, before the wait below: other callers need it to reach the
      // gathering, and would otherwise be stuck until the deadline.
      std::lock_guard<std::mutex> lock(watched_mutex);
      if (mapped_used < kMaxWatched) {
        mapped[mapped_used] = reinterpret_cast<uintptr_t>(result);
        unmapped[mapped_used] = false;
        ++mapped_used;
      }
    }
    map_count.fetch_add(1);
    wait_for_gathering();
  }
  return result;
}

}  // namespace

extern "C" {

// Visible: the build hides everything by default, and a hidden definition
// would interpose nothing.
__attribute__((visibility("default"))) void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return watched_mmap(next(next_mmap, "mmap"), addr, length, prot, flags, fd, offset);
}

__attribute__((visibility("default"))) int munmap(void* addr, size_t length) {
  const int result = next(next_munmap, "munmap")(addr, length);
  if (result == 0 && length == mmap_watch::kBlockBytes) {
    std::lock_guard<std::mutex> lock(watched_mutex);
    for (uint32_t i = 0; i < mapped_used; ++i) {
      // Skipping flagged entries keeps reused addresses apart: if entries 0 and 1 hold the same
      // address and 0 is already unmapped, this call marks 1.
      if (mapped[i] == reinterpret_cast<uintptr_t>(addr) && !unmapped[i]) {
        unmapped[i] = true;
        unmap_count.fetch_add(1);
        break;
      }
    }
  }
  return result;
}

}  // extern "C"

namespace mmap_watch {

uint32_t maps() noexcept { return map_count.load(); }
uint32_t unmaps() noexcept { return unmap_count.load(); }

// Includes blocks already unmapped, in the order they were recorded.
std::vector<uintptr_t> mapped_addresses() {
  std::lock_guard<std::mutex> lock(watched_mutex);
  return std::vector<uintptr_t>(mapped, mapped + mapped_used);
}

std::vector<uintptr_t> live_addresses() {
  std::lock_guard<std::mutex> lock(watched_mutex);
  std::vector<uintptr_t> live;
  for (uint32_t i = 0; i < mapped_used; ++i) {
    if (!unmapped[i]) live.push_back(mapped[i]);
  }
  return live;
}

void fail_block_maps() noexcept { failing.store(true); }

// The target is stored last, so a caller that sees it counts from the reset arrivals. A target of
// 0 turns waiting off.
void gather_block_maps(uint32_t callers) noexcept {
  arrivals.store(0);
  gather_complete.store(false);
  gather_target.store(callers);
}

bool gathered() noexcept { return gather_complete.load(); }

namespace {

template <typename Visit>
void for_each_mapping(Visit visit) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == nullptr) return;
  char line[512];
  while (fgets(line, sizeof(line), maps) != nullptr) {
    uintptr_t start = 0, end = 0;
    char perms[8] = {};
    if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s", &start, &end, perms) == 3) {
      visit(start, end, perms);
    }
  }
  fclose(maps);
}

}  // namespace

// Tests containment, not equality, since the kernel may merge neighbouring mappings into one line.
// A range split over two lines gives false.
bool mapped_read_write(uintptr_t address, size_t bytes) {
  bool found = false;
  for_each_mapping([&](uintptr_t start, uintptr_t end, const char* perms) {
    if (start <= address && address + bytes <= end && perms[0] == 'r' && perms[1] == 'w') {
      found = true;
    }
  });
  return found;
}

bool mapped_at_all(uintptr_t address, size_t bytes) {
  bool found = false;
  for_each_mapping([&](uintptr_t start, uintptr_t end, const char*) {
    // Half-open overlap: a mapping that ends exactly at address, or starts at address + bytes,
    // does not count.
    if (start < address + bytes && address < end) found = true;
  });
  return found;
}

}  // namespace mmap_watch
