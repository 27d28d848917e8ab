// Perf maps: the text file in which a JIT names the code it generates, one
// entry a line, "START SIZE NAME" (START and SIZE in hex, with or without 0x;
// NAME the rest of the line, spaces included). A runtime appends as it
// compiles, and code space that is freed and reused gets a new entry over the
// old range, so a later entry wins wherever entries overlap.
//
// The map is written by the program under test, in a directory every user
// can write to: everything in it is outside bytes. Lines that do not parse
// are counted and skipped; nothing in a line can make the reader fail.
#ifndef STACKTALLY_RUN_PERF_MAP_H
#define STACKTALLY_RUN_PERF_MAP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace stacktally_run {

struct PerfMapEntry {
  uint64_t start = 0;
  uint64_t size = 0;
  std::string name;
};

// Finds, for a fixed set of addresses, the entry that covers each, reading the
// map once from start to end and keeping nothing but the answers: a
// long-running program's map holds hundreds of thousands of entries, a report
// asks about a few dozen addresses.
class PerfMapLookup {
 public:
  explicit PerfMapLookup(std::vector<uint64_t> addresses);

  // The map's bytes, in any pieces: a line may run over from one to the next.
  void add(std::string_view bytes);
  // The last line, when the map does not end in a newline (a runtime killed
  // mid-write leaves one cut short: it is parsed like any other).
  void finish();

  // The entry covering address, the last one in the map that does; null when none.
  const PerfMapEntry* find(uint64_t address) const;

  size_t entries() const { return entries_; }
  size_t malformed() const { return malformed_; }

 private:
  static constexpr size_t kLongestLine = 64 * 1024;
  void line(std::string_view text);
  void end_partial();

  std::vector<uint64_t> addresses_;  // sorted, unique
  std::vector<long> found_;          // index into answers_ per address, -1 none
  std::vector<PerfMapEntry> answers_;
  std::string partial_;       // a line begun in an earlier piece
  bool partial_cut_ = false;  // ... and longer than kLongestLine
  size_t entries_ = 0;
  size_t malformed_ = 0;
};

// One line as a map entry; false when it is not one (no start, no size, no
// name, a number that does not fit, a range that wraps past the top).
bool parse_perf_map_line(std::string_view line, PerfMapEntry& entry);

// What a runtime's entry name says of the code, for the runtimes whose naming
// is known; any other name is kept whole as the function.
struct ScriptFunction {
  std::string language;  // "JavaScript", "Python"; empty when not known
  std::string function;  // empty for an anonymous function
  std::string file;      // empty when the name gives none
  int line = 0;          // 0 when the name gives none
};
ScriptFunction describe_perf_name(std::string_view name);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_PERF_MAP_H
