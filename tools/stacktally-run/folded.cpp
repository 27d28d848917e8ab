#include "folded.h"

#include <vector>

#include "selection.h"

namespace stacktally_run {
namespace {

std::string frame_text(std::string name) {
  for (char& c : name) {
    if (c == ';') c = ':';
    // Without the cast, where char is signed, the bytes of a UTF-8 name are negative, compare
    // below 0x20 and turn into spaces.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return name;
}

// Outermost first: the frame's own function after the ones inlined into it.
void append_frame(const Frame& frame, std::vector<std::string>& names) {
  // A JIT's function with where it starts (two anonymous functions are not one
  // frame), and "_[j]", the suffix that flame-graph tools colour as JIT code.
  if (!frame.jit_name.empty() && !frame.source.empty()) {
    const SourceLine& code = frame.source.front();
    std::string name = code.function;
    if (!code.file.empty()) name += " " + code.file + (code.line > 0 ? ":" + std::to_string(code.line) : "");
    names.push_back(frame_text(name) + "_[j]");
    return;
  }
  if (frame.source.size() > 1) {
    for (size_t k = frame.source.size(); k-- > 0;) {
      const std::string& function = frame.source[k].function;
      if (!function.empty()) names.push_back(frame_text(display_name(function)));
    }
    return;
  }
  if (!frame.symbol.empty()) {
    names.push_back(frame_text(display_name(frame.symbol)));
  } else if (!frame.object.empty()) {
    names.push_back("[" + frame_text(frame.object.substr(frame.object.rfind('/') + 1)) + "]");
  } else {
    names.push_back("??");
  }
}

}  // namespace

std::string render_folded(const Report& report) {
  std::string out;
  for (const Process& process : report.processes) {
    std::string root = frame_text(program_name(process.command));
    if (root.empty()) root = "pid " + std::to_string(process.pid);
    for (const Group* group : listed_groups(process, report.show_all)) {
      if (group->count <= 0) continue;
      std::vector<std::string> names;
      for (size_t j = group->frames.size(); j-- > 0;) append_frame(group->frames[j], names);
      if (names.empty()) names.push_back("[" + (group->origin.empty() ? std::string("recorded") : group->origin) + "]");
      out += root;
      for (const std::string& name : names) out += ";" + name;
      out += " " + std::to_string(group->count) + "\n";
    }
  }
  return out;
}

}  // namespace stacktally_run
