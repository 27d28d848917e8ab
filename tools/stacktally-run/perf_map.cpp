#include "perf_map.h"

#include <algorithm>

namespace stacktally_run {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  return text.substr(i);
}

// A hex number at the start of text, up to the next blank; false when there is
// none or it does not fit in 64 bits.
bool take_hex(std::string_view& text, uint64_t& value) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  size_t i = 0;
  value = 0;
  for (; i < text.size() && !blank(text[i]); ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (value >> 60 != 0) return false;
    value = value << 4 | digit;
  }
  if (i == 0) return false;
  text.remove_prefix(i);
  return true;
}

// "NAME FILE:LINE:COLUMN" (or FILE:LINE): the tail that ends in one or two
// numbers after colons. A file may hold colons itself ("node:internal/fs/utils"),
// so the numbers are taken from the right. Names and paths may both hold
// spaces ("get size", "/srv/my app/m.js"): an absolute path starts at the first
// " /", anything else after the last space.
bool split_position(std::string_view text, std::string_view& head, std::string& file, int& line) {
  size_t space = text.find(" /");
  if (space == std::string_view::npos) space = text.rfind(' ');
  std::string_view tail = space == std::string_view::npos ? text : text.substr(space + 1);
  auto trailing_number = [](std::string_view& t, int& n) {
    size_t digits = 0;
    while (digits < t.size() && digits < 9 && t[t.size() - 1 - digits] >= '0' &&
           t[t.size() - 1 - digits] <= '9')
      ++digits;
    if (digits == 0 || digits == t.size() || t[t.size() - 1 - digits] != ':') return false;
    n = 0;
    for (char c : t.substr(t.size() - digits)) n = n * 10 + (c - '0');
    t.remove_suffix(digits + 1);
    return true;
  };
  int last = 0, before = 0;
  if (!trailing_number(tail, last)) return false;
  line = trailing_number(tail, before) ? before : last;
  if (tail.empty()) return false;
  file.assign(tail);
  head = space == std::string_view::npos ? std::string_view() : text.substr(0, space);
  return true;
}

}  // namespace

bool parse_perf_map_line(std::string_view line, PerfMapEntry& entry) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = skip_blanks(line);
  uint64_t start = 0, size = 0;
  if (!take_hex(line, start)) return false;
  if (line.empty() || !blank(line[0])) return false;
  line = skip_blanks(line);
  if (!take_hex(line, size)) return false;
  if (line.empty() || !blank(line[0])) return false;
  line = skip_blanks(line);
  if (line.empty()) return false;
  // The last byte must be an address: a range may end at the very top, not past it.
  if (size != 0 && size - 1 > UINT64_MAX - start) return false;
  entry.start = start;
  entry.size = size;
  entry.name.assign(line);
  return true;
}

PerfMapLookup::PerfMapLookup(std::vector<uint64_t> addresses) : addresses_(std::move(addresses)) {
  std::sort(addresses_.begin(), addresses_.end());
  addresses_.erase(std::unique(addresses_.begin(), addresses_.end()), addresses_.end());
  found_.assign(addresses_.size(), -1);
}

void PerfMapLookup::add(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    if (newline != std::string_view::npos && partial_.empty() && !partial_cut_) {
      line(piece);
    } else {
      // A line over pieces is put together, up to a length no entry needs: a
      // runaway line is counted, not kept.
      if (partial_.size() + piece.size() > kLongestLine) {
        partial_cut_ = true;
      } else {
        partial_.append(piece);
      }
      if (newline == std::string_view::npos) return;
      end_partial();
    }
    bytes.remove_prefix(newline + 1);
  }
}

void PerfMapLookup::finish() {
  if (!partial_.empty() || partial_cut_) end_partial();
}

void PerfMapLookup::end_partial() {
  if (partial_cut_) {
    ++malformed_;
  } else {
    line(partial_);
  }
  partial_.clear();
  partial_cut_ = false;
}

void PerfMapLookup::line(std::string_view text) {
  if (const std::string_view rest = skip_blanks(text); rest.empty() || rest == "\r") return;
  PerfMapEntry entry;
  if (text.size() > kLongestLine || !parse_perf_map_line(text, entry)) {
    ++malformed_;
    return;
  }
  ++entries_;
  if (entry.size == 0) return;
  auto at = std::lower_bound(addresses_.begin(), addresses_.end(), entry.start);
  const uint64_t last = entry.start + (entry.size - 1);
  long answer = -1;
  for (; at != addresses_.end() && *at <= last; ++at) {
    if (answer < 0) {
      answers_.push_back(std::move(entry));
      answer = static_cast<long>(answers_.size()) - 1;
    }
    found_[static_cast<size_t>(at - addresses_.begin())] = answer;
  }
}

const PerfMapEntry* PerfMapLookup::find(uint64_t address) const {
  const auto at = std::lower_bound(addresses_.begin(), addresses_.end(), address);
  if (at == addresses_.end() || *at != address) return nullptr;
  const long answer = found_[static_cast<size_t>(at - addresses_.begin())];
  return answer < 0 ? nullptr : &answers_[static_cast<size_t>(answer)];
}

ScriptFunction describe_perf_name(std::string_view name) {
  ScriptFunction out;
  // V8: "KIND:MARK NAME FILE:LINE:COLUMN", MARK the tier ('~' interpreted, '^'
  // baseline, '+' mid-tier, '*' optimised), NAME empty for an anonymous
  // function. Older releases name KIND "LazyCompile", "Function" or "Script".
  for (std::string_view kind : {"JS:", "Eval:", "Script:", "Function:", "LazyCompile:"}) {
    if (name.substr(0, kind.size()) != kind) continue;
    std::string_view rest = name.substr(kind.size());
    if (!rest.empty() && (rest[0] == '~' || rest[0] == '^' || rest[0] == '+' || rest[0] == '*'))
      rest.remove_prefix(1);
    out.language = "JavaScript";
    std::string_view head;
    if (split_position(rest, head, out.file, out.line)) {
      out.function.assign(head);
    } else {
      out.function.assign(rest);
    }
    return out;
  }
  // CPython 3.12 and later (-X perf): "py::QUALNAME:FILE".
  static constexpr std::string_view kPython = "py::";
  if (name.substr(0, kPython.size()) == kPython) {
    std::string_view rest = name.substr(kPython.size());
    const size_t colon = rest.find(':');
    out.language = "Python";
    out.function.assign(rest.substr(0, colon));
    if (colon != std::string_view::npos) out.file.assign(rest.substr(colon + 1));
    return out;
  }
  out.function.assign(name);
  return out;
}

}  // namespace stacktally_run
