// Reading slots of the real table from a test, under each slot's own lock.
#ifndef STACKTALLY_TESTS_SLOTS_H
#define STACKTALLY_TESTS_SLOTS_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <stacktally/stacktally.h>

namespace slots {

using Table = BtTableImpl<4096>;
inline constexpr uint32_t kPrimary = 4096;
inline constexpr uint32_t kCount = Table::kOverflowCount;
// The first index past the overflow block.
inline constexpr uint32_t kEnd = kPrimary + kCount;

// Frames held by the slot of index (which must have one; for an index from
// 4096 up, the block must be published or this publishes it).
inline size_t frame_count(uint32_t index) {
  BtEntry* entry = stack_traces.at(index);
  std::lock_guard<std::mutex> lock(entry->mutex);
  return entry->frames.size();
}

inline std::vector<std::string> frame_names(uint32_t index) {
  BtEntry* entry = stack_traces.at(index);
  std::lock_guard<std::mutex> lock(entry->mutex);
  std::vector<std::string> names;
  for (const auto& frame : entry->frames) names.emplace_back(frame.function_name.c_str());
  return names;
}

// The name of the first frame, or "" for an empty slot.
inline std::string top_frame(uint32_t index) {
  const std::vector<std::string> names = frame_names(index);
  return names.empty() ? std::string() : names.front();
}

}  // namespace slots

#endif  // STACKTALLY_TESTS_SLOTS_H
