// Test side of the dumps: filling slots with chosen frames, and the records and
// file bytes a dump must produce for them, built with std::string alone so that
// they do not share a line of code with the library's formatter.
#ifndef STACKTALLY_TESTS_DUMPS_DUMP_EXPECT_H
#define STACKTALLY_TESTS_DUMPS_DUMP_EXPECT_H

#include <stacktally/stacktally.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace dump_test {

struct Frame {
  const char* name;  // null for a frame without a name; must outlive the process
  uint64_t offset;
};
using Stack = std::vector<Frame>;

// Replaces what slot index holds with frames, as a recording would.
inline void put_stack(uint32_t index, const Stack& stack) {
  BtEntry* entry = stack_traces.at(index);
  std::lock_guard<std::mutex> lock(entry->mutex);
  entry->frames.clear();
  for (const Frame& frame : stack) {
    unwindstack::FrameData data;
    data.function_offset = frame.offset;
    if (frame.name != nullptr) {
      data.function_name = unwindstack::SharedString::FromImmortal(frame.name);
    }
    entry->frames.push_back(data);
  }
}

// What a slot holds now, read back as frames (for stacks the unwinder made).
inline Stack stack_of(uint32_t index) {
  BtEntry* entry = stack_traces.at(index);
  std::lock_guard<std::mutex> lock(entry->mutex);
  Stack stack;
  for (const auto& frame : entry->frames) {
    stack.push_back({frame.function_name ? frame.function_name.c_str() : nullptr,
                     frame.function_offset});
  }
  return stack;
}

inline std::string frame_line(size_t j, const Frame& frame) {
  return "  " + std::to_string(j) + ": " + (frame.name != nullptr ? frame.name : "") + "+" +
         std::to_string(frame.offset);
}

// The records of one slot holding two frames or more.
inline std::vector<std::string> slot_records(int index, const Stack& stack) {
  std::vector<std::string> records{"Backtrace for index " + std::to_string(index) + ":\n"};
  for (size_t j = 0; j < stack.size() && j < 64; ++j) records.push_back(frame_line(j, stack[j]));
  return records;
}

// The records of one group, as log_all_backtraces logs them.
inline std::vector<std::string> group_records(uint32_t count, const Stack& stack) {
  std::vector<std::string> records{std::to_string(count) + " bts allocated by:\n"};
  for (size_t j = 0; j < stack.size() && j < 64; ++j) {
    records.push_back(frame_line(j, stack[j]) + "\n");
  }
  return records;
}

// A heading and the frame lines as one text, cut by the fill rule to size bytes.
inline std::string filled(const std::string& heading, const Stack& stack, size_t size) {
  std::string text = heading;
  for (size_t j = 0; j < stack.size() && j < 64; ++j) text += frame_line(j, stack[j]) + "\n";
  if (text.size() < size) return text;
  return text.substr(0, size - 1) + std::string(1, '\0');
}

// The record file's block for one group.
inline std::string block_bytes(uint32_t count, const Stack& stack) {
  return filled(std::to_string(count) + " bts allocated by:\n", stack, 4096);
}

// The summary record's message (the zero byte of a cut summary is not sent).
inline std::string summary_record(uint32_t count, const Stack& stack) {
  std::string text =
      filled("find most common stack, size: " + std::to_string(count) + ", =\n", stack, 1024);
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

inline const char kNoSummary[] = "failed to find most common stack";

inline void append(std::vector<std::string>& to, const std::vector<std::string>& records) {
  to.insert(to.end(), records.begin(), records.end());
}

}  // namespace dump_test

#endif  // STACKTALLY_TESTS_DUMPS_DUMP_EXPECT_H
