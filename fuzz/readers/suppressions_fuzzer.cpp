// A suppressions file of any bytes: parsed, and each entry it yields matched
// against stacks; an entry written for a stack must read back and match it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "suppressions.h"

using namespace stacktally_run;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<Suppression> entries;
  std::string error;
  const bool parsed = parse_suppressions(text, "fuzz.supp", entries, error);
  if (!parsed && error.rfind("fuzz.supp:", 0) != 0) std::abort();  // says where
  // Stacks made of the input's own lines, so that the globs meet text they can match.
  Group group;
  size_t at = 0;
  while (at < text.size() && group.frames.size() < 8) {
    const size_t end = std::min(text.find('\n', at), text.size());
    Frame frame;
    frame.symbol.assign(text.substr(at, end - at));
    frame.object = "/lib/" + frame.symbol;
    group.frames.push_back(frame);
    at = end + 1;
  }
  for (const Suppression& entry : entries) (void)suppression_matches(entry, group.frames);
  // A name the one-line format cannot carry (a control character, a space at
  // either end, which a line loses) need not read back.
  bool sayable = !group.frames.empty();
  for (const Frame& frame : group.frames) {
    for (char c : frame.symbol) sayable = sayable && static_cast<unsigned char>(c) >= 0x20;
    sayable = sayable && (frame.symbol.empty() || (frame.symbol.front() != ' ' && frame.symbol.back() != ' '));
  }
  if (sayable) {
    group.count = 1;
    std::vector<Suppression> again;
    std::string why;
    const std::string written = suppression_entry(group, "round-trip");
    if (!parse_suppressions(written, "written.supp", again, why) || again.size() != 1 ||
        !suppression_matches(again[0], group.frames))
      std::abort();
  }
  return 0;
}
