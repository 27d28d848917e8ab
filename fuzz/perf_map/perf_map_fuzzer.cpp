// The perf-map reader on arbitrary bytes. The first bytes choose the
// addresses asked about and where the map is split into pieces; the rest is
// the map. Checked: whatever the pieces, the answers are the same, an answer
// covers its address, and it is the last line of the map that does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "perf_map.h"

using stacktally_run::parse_perf_map_line;
using stacktally_run::PerfMapEntry;
using stacktally_run::PerfMapLookup;

namespace {

uint64_t take_u64(const uint8_t*& data, size_t& size) {
  uint64_t value = 0;
  const size_t n = size < 8 ? size : 8;
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t asked = data[0] % 5;
  const size_t split = data[1];
  data += 2;
  size -= 2;
  std::vector<uint64_t> addresses;
  for (size_t i = 0; i < asked; ++i) addresses.push_back(take_u64(data, size));
  const std::string_view map(reinterpret_cast<const char*>(data), size);
  // Addresses the map itself names, so that the fuzzer reaches the answers.
  PerfMapEntry first;
  const size_t newline = map.find('\n');
  if (parse_perf_map_line(map.substr(0, newline), first)) {
    addresses.push_back(first.start);
    if (first.size > 0) addresses.push_back(first.start + first.size - 1);
    addresses.push_back(first.start + first.size);
  }

  PerfMapLookup whole(addresses);
  whole.add(map);
  whole.finish();
  PerfMapLookup pieces(addresses);
  const size_t at = size == 0 ? 0 : split % (size + 1);
  pieces.add(map.substr(0, at));
  pieces.add(map.substr(at));
  pieces.finish();
  check(whole.entries() == pieces.entries() && whole.malformed() == pieces.malformed());

  for (uint64_t address : addresses) {
    const PerfMapEntry* a = whole.find(address);
    const PerfMapEntry* b = pieces.find(address);
    check((a == nullptr) == (b == nullptr));
    // The last line that covers the address, by a plain scan of every line.
    const PerfMapEntry* last = nullptr;
    PerfMapEntry entry, kept;
    for (size_t pos = 0; pos <= map.size();) {
      const size_t end = map.find('\n', pos);
      const std::string_view line = map.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      if (line.size() <= 64 * 1024 && parse_perf_map_line(line, entry) && entry.size > 0 &&
          address >= entry.start && address - entry.start < entry.size) {
        kept = entry;
        last = &kept;
      }
      if (end == std::string_view::npos) break;
      pos = end + 1;
    }
    check((a == nullptr) == (last == nullptr));
    if (a == nullptr) continue;
    check(a->name == b->name && a->start == b->start && a->size == b->size);
    check(a->name == last->name && a->start == last->start && a->size == last->size);
    check(address >= a->start && address - a->start < a->size && !a->name.empty());
    const stacktally_run::ScriptFunction code = stacktally_run::describe_perf_name(a->name);
    check(code.line >= 0);
  }
  return 0;
}
