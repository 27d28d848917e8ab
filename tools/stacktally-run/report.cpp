#include "report.h"

#include <cxxabi.h>
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace stacktally_run {
namespace {

bool parse_uint(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    if (next / 10 != v) return false;
    v = next;
  }
  value = v;
  return true;
}

bool parse_heading(std::string_view line, int& count) {
  static constexpr std::string_view kTail = " bts allocated by:";
  if (line.size() <= kTail.size() || line.substr(line.size() - kTail.size()) != kTail) return false;
  uint64_t n = 0;
  std::string_view digits = line.substr(0, line.size() - kTail.size());
  bool negative = !digits.empty() && digits[0] == '-';
  if (negative || !parse_uint(digits, n) || n > 0x7fffffff) return false;
  count = static_cast<int>(n);
  return true;
}

// "  J: NAME+OFFSET": the name runs to the last '+', so a '+' inside it is kept.
bool parse_frame(std::string_view line, Frame& frame) {
  if (line.size() < 2 || line.substr(0, 2) != "  ") return false;
  line.remove_prefix(2);
  size_t colon = line.find(": ");
  uint64_t index = 0;
  if (colon == std::string_view::npos || !parse_uint(line.substr(0, colon), index)) return false;
  line.remove_prefix(colon + 2);
  size_t plus = line.rfind('+');
  if (plus == std::string_view::npos || !parse_uint(line.substr(plus + 1), frame.offset))
    return false;
  frame.symbol.assign(line.substr(0, plus));
  return true;
}

// A command line on one line: a newline inside an argument would break the layout.
std::string one_line(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return text;
}

std::string plural(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::vector<Group> parse_record_file(std::string_view contents) {
  std::vector<Group> groups;
  Group* current = nullptr;
  size_t pos = 0;
  while (pos < contents.size()) {
    size_t newline = contents.find('\n', pos);
    size_t zero = contents.find('\0', pos);
    if (zero != std::string_view::npos && (newline == std::string_view::npos || zero < newline)) {
      // A cut block: its partial last line is lost, and the next block starts
      // right after the zero byte.
      if (current != nullptr) current->cut = true;
      current = nullptr;
      pos = zero + 1;
      continue;
    }
    if (newline == std::string_view::npos) break;  // a partial line: not ours to guess
    std::string_view line = contents.substr(pos, newline - pos);
    pos = newline + 1;
    int count = 0;
    Frame frame;
    if (parse_heading(line, count)) {
      groups.push_back(Group{count, {}, false});
      current = &groups.back();
    } else if (current != nullptr && parse_frame(line, frame)) {
      current->frames.push_back(std::move(frame));
    }
  }
  return groups;
}

void drop_interceptor_frames(std::vector<Group>& groups) {
  for (Group& group : groups) {
    size_t lead = 0;
    while (lead + 1 < group.frames.size() &&
           group.frames[lead].symbol.rfind("__interceptor_", 0) == 0)
      ++lead;
    group.frames.erase(group.frames.begin(), group.frames.begin() + static_cast<long>(lead));
  }
}

void sort_by_count(std::vector<Group>& groups) {
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.count > b.count; });
}

std::string display_name(const std::string& symbol) {
  if (symbol.empty()) return "??";
  if (symbol.compare(0, 2, "_Z") != 0) return symbol;
  int status = 0;
  std::unique_ptr<char, decltype(&free)> demangled(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &free);
  return status == 0 && demangled ? std::string(demangled.get()) : symbol;
}

int Process::descriptors() const {
  int total = 0;
  for (const Group& group : groups) total += group.count;
  return total;
}

std::string render_text(const Report& report, size_t top) {
  std::string out;
  const bool at_exit = report.when == "exit";
  out += "== stacktally-run: ";
  if (!report.finished) {
    out += std::string(report.when == "signal" ? "report on signal, " : "periodic report, ") +
           report.program + " still running";
  } else if (report.term_signal != 0) {
    out += report.program + " was killed by signal " + std::to_string(report.term_signal) +
           " (" + strsignal(report.term_signal) + ")";
  } else {
    out += report.program + " exited with status " + std::to_string(report.exit_status);
  }
  out += "\n";
  for (const Process& process : report.processes) {
    out += "\nprocess " + std::to_string(process.pid);
    if (!process.command.empty()) out += " (" + one_line(process.command) + ")";
    out += ": ";
    if (process.record_file.empty() && !process.from_mirror) {
      out += "no record file";
      if (!process.note.empty()) out += ": " + process.note;
      out += "\n";
      continue;
    }
    int total = process.descriptors();
    std::string growth;
    if (process.has_growth) {
      growth = process.growth == 0 ? ", as at the last report"
                                   : std::string(", ") + (process.growth > 0 ? "+" : "") +
                                         std::to_string(process.growth) + " since the last report";
    }
    if (process.groups.empty()) {
      out += (at_exit ? "every descriptor it made was closed" : "no descriptor of its own open") +
             growth + "\n";
    } else {
      out += plural(total, "descriptor", "descriptors") + (at_exit ? " left open" : " open") +
             ", made along " + plural(static_cast<int>(process.groups.size()), "code path", "code paths") +
             growth + "\n";
    }
    size_t shown = 0;
    int hidden_descriptors = 0;
    for (const Group& group : process.groups) {
      if (shown == top) {
        hidden_descriptors += group.count;
        continue;
      }
      ++shown;
      out += "  #" + std::to_string(shown) + "  " + plural(group.count, "descriptor", "descriptors") +
             ", made by:\n";
      for (size_t j = 0; j < group.frames.size(); ++j) {
        out += "      " + std::to_string(j) + ": " + display_name(group.frames[j].symbol) + "+" +
               std::to_string(group.frames[j].offset) + "\n";
      }
      if (group.cut) out += "      ... (stack cut in the record file)\n";
    }
    if (shown < process.groups.size()) {
      out += "  ... and " +
             plural(static_cast<int>(process.groups.size() - shown), "more code path", "more code paths") +
             " holding " + plural(hidden_descriptors, "descriptor", "descriptors") +
             " (--top shows more)\n";
    }
    if (!process.record_file.empty()) {
      out += "  record file: " + process.record_file + "\n";
    } else {
      out += "  from the probe's mirror";
      if (!process.note.empty()) out += ": " + process.note;
      out += "\n";
    }
  }
  if (report.processes.empty()) out += "\nno process wrote a record file\n";
  out += "\n";
  if (report.log_file.empty()) {
    out += "log records: on the program's standard error\n";
  } else {
    out += "log records: " + report.log_file + "\n";
  }
  return out;
}

std::string json_escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escape[8];
          snprintf(escape, sizeof(escape), "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string render_json(const Report& report, size_t top) {
  auto str = [](std::string_view text) { return "\"" + json_escape(text) + "\""; };
  std::string out = "{\"program\":" + str(report.program) + ",\"when\":" + str(report.when) +
                    ",\"finished\":" + (report.finished ? "true" : "false");
  if (report.finished) {
    out += ",\"exit_status\":" + std::to_string(report.exit_status);
    out += ",\"signal\":" + std::to_string(report.term_signal);
  }
  out += ",\"record_dir\":" + str(report.record_dir);
  out += ",\"log_file\":" + (report.log_file.empty() ? std::string("null") : str(report.log_file));
  out += ",\"processes\":[";
  for (size_t p = 0; p < report.processes.size(); ++p) {
    const Process& process = report.processes[p];
    if (p != 0) out += ",";
    out += "{\"pid\":" + std::to_string(process.pid) + ",\"command\":" + str(process.command) +
           ",\"record_file\":" +
           (process.record_file.empty() ? std::string("null") : str(process.record_file)) +
           ",\"descriptors\":" + std::to_string(process.descriptors()) +
           ",\"stack_count\":" + std::to_string(process.groups.size());
    if (!process.note.empty()) out += ",\"note\":" + str(process.note);
    if (process.from_mirror) out += ",\"from_mirror\":true";
    if (process.has_growth) out += ",\"growth\":" + std::to_string(process.growth);
    out += ",\"stacks\":[";
    for (size_t g = 0; g < process.groups.size() && g < top; ++g) {
      const Group& group = process.groups[g];
      if (g != 0) out += ",";
      out += "{\"count\":" + std::to_string(group.count) +
             ",\"cut\":" + (group.cut ? "true" : "false") + ",\"frames\":[";
      for (size_t j = 0; j < group.frames.size(); ++j) {
        if (j != 0) out += ",";
        out += "{\"name\":" + str(display_name(group.frames[j].symbol)) +
               ",\"symbol\":" + str(group.frames[j].symbol) +
               ",\"offset\":" + std::to_string(group.frames[j].offset) + "}";
      }
      out += "]}";
    }
    out += "]}";
  }
  out += "]}\n";
  return out;
}

std::vector<RecordFile> list_record_files(const std::string& dir) {
  std::vector<RecordFile> files;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  static constexpr std::string_view kPrefix = "track_u";
  while (dirent* entry = readdir(d)) {
    std::string_view name = entry->d_name;
    if (name.substr(0, kPrefix.size()) != kPrefix) continue;
    const size_t separator = name.find("_p", kPrefix.size());
    uint64_t uid = 0, pid = 0;
    if (separator == std::string_view::npos ||
        !parse_uint(name.substr(kPrefix.size(), separator - kPrefix.size()), uid) ||
        !parse_uint(name.substr(separator + 2), pid) || pid == 0 || pid > 0x7fffffff)
      continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back(RecordFile{static_cast<pid_t>(pid), std::move(path), st.st_ino,
                               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                   st.st_mtim.tv_nsec});
  }
  closedir(d);
  std::sort(files.begin(), files.end(),
            [](const RecordFile& a, const RecordFile& b) { return a.pid < b.pid; });
  return files;
}

}  // namespace stacktally_run
