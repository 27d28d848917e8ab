// The grouping side of a dump: the stack view that one slot is copied into, and
// the table of distinct stacks with their counts.
//
// Everything here is fixed-size plain memory: a dump can reset, fill and read a
// table without allocating, and the process-wide table is zero at load, so it
// needs no constructor and no one-time guard. Rows keep the name pointers of the
// stack view as they are; the unwinder interns its names for the life of the
// process, so a row stays readable after the slot it came from is released and
// refilled.
//
// Example:
//   StackView view;
//   view.fill(entry.frames);
//   if (view.size >= kMinGroupFrames) table.add(view.hash(), view);
//   if (const StackGroup* best = table.most_common()) ...
#ifndef STACKTALLY_STACK_GROUPS_H
#define STACKTALLY_STACK_GROUPS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stack_hash.h"

namespace stacktally {

// A slot never holds more (recordings ask the unwinder for at most 64); a
// longer stack is reported and grouped as its first 64 frames.
inline constexpr size_t kMaxFrames = 64;
// A single frame says nothing about the code path: reported, never grouped.
inline constexpr size_t kMinGroupFrames = 2;
inline constexpr uint32_t kMaxGroups = 128;

// One slot's frames as the dump reads them: a name text ("" when the frame has
// none) and an offset per frame, frame 0 first.
struct StackView {
  const char* names[kMaxFrames];
  uint64_t offsets[kMaxFrames];
  size_t size;

  // Empties the view. Only the entries of the last fill can be set, so only
  // those are cleared.
  void clear() noexcept {
    for (size_t i = 0; i < size; ++i) {
      names[i] = nullptr;
      offsets[i] = 0;
    }
    size = 0;
  }

  // Copies the first kMaxFrames frames of a frame array (anything with size()
  // and operator[] giving FrameData).
  template <typename Frames>
  void fill(const Frames& frames) noexcept {
    clear();
    const size_t n = frames.size() < kMaxFrames ? frames.size() : kMaxFrames;
    for (size_t i = 0; i < n; ++i) {
      names[i] = frames[i].function_name.c_str();
      offsets[i] = frames[i].function_offset;
    }
    size = n;
  }

  uint32_t hash() const noexcept { return stack_hash(names, offsets, size); }
};

// One distinct stack: the frames of the first slot met with this hash, and how
// many slots in this dump had the hash.
struct StackGroup {
  uint32_t hash;
  uint32_t count;
  uint32_t frame_count;
  const char* names[kMaxFrames];
  uint64_t offsets[kMaxFrames];
};

// Rows 0 to count - 1 are in use, in the order the walk met their first stack.
// During a dump rows are only appended and counts only raised.
struct StackGroupTable {
  uint32_t count;
  StackGroup rows[kMaxGroups];

  void reset() noexcept { memset(static_cast<void*>(this), 0, sizeof(*this)); }

  // Counts view (hash h) into the first row with the same hash, or opens a row
  // for it. Only hashes are compared: two stacks that collide share the row of
  // the first. With every row in use a new stack is dropped; false then.
  bool add(uint32_t h, const StackView& view) noexcept {
    for (uint32_t i = 0; i < count; ++i) {
      if (rows[i].hash == h) {
        ++rows[i].count;
        return true;
      }
    }
    if (count == kMaxGroups) return false;
    StackGroup& row = rows[count++];
    row.hash = h;
    row.count = 1;
    row.frame_count = static_cast<uint32_t>(view.size);
    memcpy(row.names, view.names, view.size * sizeof(view.names[0]));
    memcpy(row.offsets, view.offsets, view.size * sizeof(view.offsets[0]));
    return true;
  }

  // The row with the largest count, the first of them on a tie; null without rows.
  const StackGroup* most_common() const noexcept {
    const StackGroup* best = nullptr;
    uint32_t best_count = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (rows[i].count > best_count) {
        best = &rows[i];
        best_count = rows[i].count;
      }
    }
    return best;
  }
};

}  // namespace stacktally

#endif  // STACKTALLY_STACK_GROUPS_H
