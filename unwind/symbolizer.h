// Names the code at a return address from the loaded objects' symbol tables.
// This is the address cache's slow path. A lookup in an object whose table is
// read already takes no lock; walking the loader's list again, reading an
// ELF file and reading /proc/self/maps do, under one mutex. Everything it
// hands out lives until the process ends.
#ifndef STACKTALLY_UNWIND_SYMBOLIZER_H
#define STACKTALLY_UNWIND_SYMBOLIZER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "unwindstack/android_unwinder.h"

namespace unwindstack::internal {

// Walks the loaded objects now, so that the first resolution does not.
void PrepareSymbolizer();

// Reads now the symbol tables of the loaded objects whose file name (the last
// part of the path, as skip lists give it) is one of file_names, where not
// read already. Thread-safe.
void ReadSymbolsOfFiles(const std::vector<std::string>& file_names);

// The frame of return address pc: the function holding pc - 1, pc's offset from
// its start, and the mapping. Thread-safe.
FrameData ResolveReturnAddress(uintptr_t pc);

// Whether the code at address belongs to an object that can never be
// unloaded (the program, what it was linked with, what was preloaded, the
// loader, the vdso), as the loaded objects were last walked. No lock, no
// allocation.
bool CodeStaysMapped(uintptr_t address) noexcept;

// A number that changes whenever the loader adds or removes an object (the
// sum of its dlpi_adds and dlpi_subs counters). Visits the loader's list,
// under the loader's lock, for its first object only.
uint64_t LoaderGeneration();

// The loader's generation as one walk sees it: asked of the loader once, at
// the first frame or rule of an object that may be gone, and shared by every
// part of the walk that checks one (the walker's rules, the address cache).
class WalkGeneration {
 public:
  uint64_t Now() {
    if (!known_) {
      value_ = LoaderGeneration();
      known_ = true;
    }
    return value_;
  }

 private:
  uint64_t value_ = 0;
  bool known_ = false;
};

// Every FrameData::map_info the symbolizer hands out points at the info of
// one of these.
struct MapRecord {
  MapInfo info;
  // Null when the object cannot be unloaded: the program, what it was linked
  // with, what was preloaded, the vdso. Else the loader generation at which
  // the symbolizer last saw the object loaded: a frame of it is current only
  // while that equals LoaderGeneration().
  const std::atomic<uint64_t>* seen = nullptr;
};
static_assert(offsetof(MapRecord, info) == 0);

// Whether a frame the symbolizer made still describes what is mapped, given
// the loader's generation now.
inline bool FrameIsCurrent(const FrameData& frame, uint64_t generation) noexcept {
  if (frame.map_info == nullptr) return true;
  const auto* record = reinterpret_cast<const MapRecord*>(frame.map_info);
  return record->seen == nullptr || record->seen->load(std::memory_order_acquire) == generation;
}

// Whether a frame's object can be unloaded, so that using the frame later
// needs FrameIsCurrent.
inline bool FrameMayGoStale(const FrameData& frame) noexcept {
  return frame.map_info != nullptr &&
         reinterpret_cast<const MapRecord*>(frame.map_info)->seen != nullptr;
}

}  // namespace unwindstack::internal

#endif  // STACKTALLY_UNWIND_SYMBOLIZER_H
