// Which object file each frame of a stack lies in, for the record file and the
// mirror: the tracker's block format names a frame by function and offset only,
// and a frame without a name says nothing at all without its object, so the
// objects travel beside the blocks in "== " lines (see
// tools/stacktally-run/report.h):
//   "== object K PATH"           object K of this file (or of this mirror group)
//   "== objects B K0 K1 - K3"    the object of each frame of stack block B, '-'
//                                where none is known
// Block B counts the blocks that carry frames in the order they stand, from 0.
//
// Everything here is fixed memory and async-signal-safe: a dump in a signal
// handler writes these lines too. Object paths are the unwinder's interned
// texts (one pointer per text, alive until the process ends) or the exec
// record's copies (one per text as well), so they are told apart by pointer;
// the same text from both sources merely gets two numbers.
#ifndef STACKTALLY_PROBE_FRAME_OBJECTS_H
#define STACKTALLY_PROBE_FRAME_OBJECTS_H

#include <cstddef>
#include <cstdint>

#include <unwindstack/android_unwinder.h>

#include "fill_buffer.h"
#include "stack_groups.h"

namespace probe {

// The path of the object that holds a frame's code; null for anonymous memory
// or a program counter in no mapping.
inline const char* object_of(const unwindstack::FrameData& frame) noexcept {
  if (frame.map_info == nullptr || !frame.map_info->name) return nullptr;
  const char* path = frame.map_info->name.c_str();
  return path[0] != '\0' ? path : nullptr;
}

// The objects of one stack, frame 0 first.
struct StackObjects {
  const char* paths[stacktally::kMaxFrames];
  size_t size;

  template <typename Frames>
  void fill(const Frames& frames) noexcept {
    size = frames.size() < stacktally::kMaxFrames ? frames.size() : stacktally::kMaxFrames;
    for (size_t i = 0; i < size; ++i) paths[i] = object_of(frames[i]);
  }
};

// Distinct objects numbered in the order they are met. More than Capacity
// objects are not numbered: their frames read as of no known object.
template <size_t Capacity>
struct ObjectTable {
  static_assert((Capacity & (Capacity - 1)) == 0, "a power of two, for the index");
  const char* paths[Capacity];
  uint32_t count;
  // Open addressing by pointer, at most half full: number + 1, 0 free.
  const char* keys[2 * Capacity];
  uint16_t numbers[2 * Capacity];

  void reset() noexcept {
    for (uint32_t i = 0; i < 2 * Capacity; ++i) {
      keys[i] = nullptr;
      numbers[i] = 0;
    }
    count = 0;
  }

  // The number of path, given one when it is new; -1 for null or no room.
  int number_of(const char* path) noexcept {
    if (path == nullptr) return -1;
    size_t at = (reinterpret_cast<uintptr_t>(path) >> 3) * 0x9e3779b1u & (2 * Capacity - 1);
    for (size_t probe = 0; probe < 2 * Capacity; ++probe, at = (at + 1) & (2 * Capacity - 1)) {
      if (keys[at] == path) return numbers[at] - 1;
      if (keys[at] == nullptr) {
        if (count == Capacity) return -1;
        keys[at] = path;
        paths[count] = path;
        numbers[at] = static_cast<uint16_t>(++count);
        return static_cast<int>(count) - 1;
      }
    }
    return -1;
  }
};

// "== objects B K0 K1 ...\n" for a stack of size frames whose objects are
// paths, numbering new objects in table.
template <size_t Capacity>
void append_objects_line(stacktally::FillBuffer& fill, uint32_t block, const char* const* paths,
                         size_t size, ObjectTable<Capacity>& table) noexcept {
  fill.append("== objects %u", block);
  for (size_t j = 0; j < size; ++j) {
    const int k = table.number_of(paths[j]);
    if (k < 0) {
      fill.append(" -");
    } else {
      fill.append(" %d", k);
    }
  }
  fill.append("\n");
}

}  // namespace probe

#endif  // STACKTALLY_PROBE_FRAME_OBJECTS_H
