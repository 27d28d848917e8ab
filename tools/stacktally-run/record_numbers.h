// Numbers in the text of record files and mirrors: plain decimal digits, no
// sign, no spaces; anything else, or a value out of range, is not a number.
#ifndef STACKTALLY_RUN_RECORD_NUMBERS_H
#define STACKTALLY_RUN_RECORD_NUMBERS_H

#include <cstdint>
#include <string_view>

namespace stacktally_run {

inline bool parse_uint(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    if (next / 10 != v) return false;
    v = next;
  }
  value = v;
  return true;
}

// Counts read from a file may be anything up to INT_MAX each: their sums
// stop there instead of overflowing.
inline int add_counts(int a, int b) {
  const long long sum = static_cast<long long>(a) + b;
  return sum > 0x7fffffff ? 0x7fffffff : sum < 0 ? 0 : static_cast<int>(sum);
}

// A number that fits an int (a count, a descriptor).
inline bool parse_int(std::string_view text, int& value) {
  uint64_t v = 0;
  if (!parse_uint(text, v) || v > 0x7fffffff) return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_RECORD_NUMBERS_H
