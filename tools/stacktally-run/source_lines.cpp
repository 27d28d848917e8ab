#include "source_lines.h"

#include <cstdio>

#include "script_frames.h"

namespace stacktally_run {

void add_source_lines(std::vector<Group>& groups, stacktally_symbolize::Symbolizer& symbolizer) {
  for (Group& group : groups) {
    for (Frame& frame : group.frames) {
      frame.source.clear();
      if (frame.object.empty()) continue;
      const stacktally_symbolize::Location* where = nullptr;
      if (frame.symbol.empty()) {
        where = &symbolizer.at_file_offset(frame.object, frame.offset, true);
      } else {
        uint64_t start = 0;
        // A named frame's offset counts from its function, so the start is needed first: start
        // 0x1000 and offset 0x2a look up 0x102a. A symbol that is not found leaves the source
        // empty.
        if (!symbolizer.function_address(frame.object, frame.symbol, frame.offset, &start)) continue;
        where = &symbolizer.at_address(frame.object, start + frame.offset, true);
      }
      for (const stacktally_symbolize::SourceFrame& level : where->frames) {
        // A static symbol table names a versioned symbol with its version
        // ("__libc_start_main@@GLIBC_2.34"); the name alone is what is called.
        const size_t version = level.function.find('@');
        // An '@' in first place would leave an empty name, so such a name stays whole.
        frame.source.push_back(SourceLine{level.function.substr(0, version != 0 ? version : std::string::npos),
                                          level.file, level.line});
      }
    }
  }
}

namespace {

// The leading space separates it from the function name; without a positive line number only the
// file is given.
std::string where_in_file(const SourceLine& level) {
  if (level.file.empty()) return {};
  return " " + level.file + (level.line > 0 ? ":" + std::to_string(level.line) : "");
}

// What the record itself says of a frame.
std::string recorded_text(const Frame& frame) {
  if (!frame.symbol.empty()) return display_name(frame.symbol) + "+" + std::to_string(frame.offset);
  if (!frame.object.empty()) return stacktally_symbolize::unnamed_frame(frame.object, frame.offset);
  // Outside every object the offset is the address itself.
  char address[2 + 16 + 1];
  snprintf(address, sizeof(address), "0x%llx", static_cast<unsigned long long>(frame.offset));
  return std::string("?? ") + address;
}

}  // namespace

std::string frame_text(const Frame& frame, size_t index, const std::string& indent) {
  const std::string head = std::to_string(index) + ": ";
  if (frame.source.empty()) return indent + head + recorded_text(frame) + "\n";
  // A JIT's frame says so first, where the eye runs down the stack.
  if (const std::string tag = script_tag(frame); !tag.empty()) {
    const SourceLine& line = frame.source.front();
    return indent + head + "[" + tag + "] " + line.function + where_in_file(line) + "\n";
  }
  std::string out;
  for (size_t level = 0; level < frame.source.size(); ++level) {
    const SourceLine& line = frame.source[level];
    const bool inlined = level + 1 < frame.source.size();
    out += indent + (level == 0 ? head : std::string(head.size(), ' '));
    if (line.file.empty()) {
      // No line to show: the outermost level is the record's own frame, and
      // says where in its object it lies.
      if (!inlined) {
        out += frame.symbol.empty() && !line.function.empty()
                   ? display_name(line.function) + " (" + recorded_text(frame) + ")"
                   : recorded_text(frame);
      } else {
        out += (line.function.empty() ? "??" : display_name(line.function)) + " (inlined)";
      }
    } else {
      out += (line.function.empty() ? (inlined ? "??" : recorded_text(frame))
                                    : display_name(line.function)) +
             (inlined ? " (inlined)" : "") + where_in_file(line);
    }
    out += "\n";
  }
  return out;
}

}  // namespace stacktally_run
