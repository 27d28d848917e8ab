// The probe's key for a walked stack, shared by the misuse store and the
// mirror's index, so that the look under the slot's lock after an open hashes
// the frames once for both.
//
// Interned names and mappings: equal stacks of one process image have equal
// words, so each value costs one multiply, and the bits are spread once at the
// end (a table takes its slot from the low ones). Never 0, which marks a free
// place in both tables.
#ifndef STACKTALLY_PROBE_FRAMES_KEY_H
#define STACKTALLY_PROBE_FRAMES_KEY_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <unwindstack/android_unwinder.h>

namespace probe {

// The first size frames.
inline uint64_t frames_key(const std::vector<unwindstack::FrameData>& frames, size_t size) {
  constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t j = 0; j < size; ++j) {
    const unwindstack::FrameData& frame = frames[j];
    hash = (hash ^ reinterpret_cast<uintptr_t>(frame.function_name.c_str())) * kMultiplier;
    hash = (hash ^ frame.function_offset) * kMultiplier;
    hash = (hash ^ reinterpret_cast<uintptr_t>(frame.map_info)) * kMultiplier;
  }
  hash ^= hash >> 32;
  hash *= kMultiplier;
  hash ^= hash >> 29;
  return hash == 0 ? 1 : hash;
}

}  // namespace probe

#endif  // STACKTALLY_PROBE_FRAMES_KEY_H
