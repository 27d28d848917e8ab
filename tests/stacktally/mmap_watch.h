// Watches the overflow block's mappings from inside a test binary.
//
// Linking mmap_watch.cpp puts mmap and munmap definitions into the executable,
// which take precedence over the C library's for every caller in the process,
// libstacktally.so included. Only calls shaped like the overflow block's mapping
// (no hint, kBlockBytes, read-write, private and anonymous) are watched; every
// call is passed on to the next definition (the sanitizer's or the C
// library's).
#ifndef STACKTALLY_TESTS_MMAP_WATCH_H
#define STACKTALLY_TESTS_MMAP_WATCH_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <stacktally/stacktally.h>

namespace mmap_watch {

inline constexpr size_t kBlockBytes = BtTableImpl<4096>::kOverflowBytes;

// Block-shaped mappings made and unmapped since the process started.
uint32_t maps() noexcept;
uint32_t unmaps() noexcept;
// Every address a block-shaped mapping returned, in order.
std::vector<uintptr_t> mapped_addresses();
// The block-shaped mappings made and not unmapped since.
std::vector<uintptr_t> live_addresses();

// From now on block-shaped mappings fail with ENOMEM.
void fail_block_maps() noexcept;
// From now on a block-shaped mapping waits (after it is made, before it
// returns) until `callers` of them have arrived, or until a few seconds have
// passed; returns whether the last gathering was complete.
void gather_block_maps(uint32_t callers) noexcept;
bool gathered() noexcept;

// True when [address, address + bytes) lies inside one line of
// /proc/self/maps that is readable and writable; `mapped_at_all` when any byte
// of it is mapped.
bool mapped_read_write(uintptr_t address, size_t bytes);
bool mapped_at_all(uintptr_t address, size_t bytes);

}  // namespace mmap_watch

#endif  // STACKTALLY_TESTS_MMAP_WATCH_H
