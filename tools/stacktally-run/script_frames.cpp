#include "script_frames.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "perf_map.h"

namespace stacktally_run {
namespace {

constexpr std::string_view kPerfMapOption = "--perf-basic-prof-only-functions";
constexpr std::string_view kNativeFramesOption = "--interpreted-frames-native-stack";

// V8 takes its flags with '_' or '-' alike.
std::string flag_name(std::string_view word) {
  std::string name(word.substr(0, word.find('=')));
  for (char& c : name)
    if (c == '_') c = '-';
  return name;
}

// Any of the options that make V8 write a perf map ("--perf-prof" writes
// another file, but says that the user is profiling, and wants the files).
bool asks_for_perf_map(std::string_view word) {
  const std::string name = flag_name(word);
  return name.rfind("--perf-basic-prof", 0) == 0 || name.rfind("--perf-prof", 0) == 0;
}

std::vector<std::string_view> blank_separated(std::string_view text) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    at = text.find_first_not_of(" \t\n", at);
    if (at == std::string_view::npos) break;
    const size_t end = text.find_first_of(" \t\n", at);
    words.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? text.size() : end;
  }
  return words;
}

int64_t mtime_of(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Opens the map without following a link planted at its name, and without
// waiting on a FIFO; -1 when it is not a regular file.
int open_map(const std::string& path, struct stat& st) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Feeds the file at fd to lookup, from its start; false on a read error.
bool read_into(int fd, PerfMapLookup& lookup) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    lookup.add(std::string_view(buffer, static_cast<size_t>(n)));
  }
  lookup.finish();
  return true;
}

// Whether the first entry of the map at fd is V8's: it writes its builtins
// first, before any script runs.
bool written_by_v8(int fd) {
  char buffer[4096];
  ssize_t n;
  do {
    n = pread(fd, buffer, sizeof(buffer), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  std::string_view text(buffer, static_cast<size_t>(n));
  PerfMapEntry entry;
  const size_t newline = text.find('\n');
  if (newline == std::string_view::npos || !parse_perf_map_line(text.substr(0, newline), entry)) return false;
  for (std::string_view kind : {"Builtin:", "BytecodeHandler:", "JS:", "LazyCompile:", "Script:", "Eval:"})
    if (entry.name.rfind(kind, 0) == 0) return true;
  return false;
}

}  // namespace

void add_script_frame_options(std::vector<std::string>& env, bool& user_asked) {
  static constexpr std::string_view kName = "NODE_OPTIONS=";
  std::string* entry = nullptr;
  for (std::string& e : env)
    if (e.compare(0, kName.size(), kName) == 0) entry = &e;
  const std::string user = entry != nullptr ? entry->substr(kName.size()) : std::string();
  user_asked = false;
  bool has_native_frames = false;
  for (std::string_view word : blank_separated(user)) {
    user_asked = user_asked || asks_for_perf_map(word);
    has_native_frames = has_native_frames || flag_name(word) == kNativeFramesOption;
  }
  std::string value = user;
  auto append = [&](std::string_view option) {
    if (!value.empty() && value.back() != ' ') value += ' ';
    value += option;
  };
  if (!user_asked) append(kPerfMapOption);
  if (!has_native_frames) append(kNativeFramesOption);
  if (entry != nullptr) {
    *entry = std::string(kName) + value;
  } else {
    env.push_back(std::string(kName) + value);
  }
}

bool outside_every_object(const Frame& frame) {
  // A bracketed object is a named anonymous mapping ("[anon:v8]"): no file either.
  return frame.symbol.empty() && (frame.object.empty() || frame.object[0] == '[');
}

std::string script_tag(const Frame& frame) {
  if (frame.language == "JavaScript") return "JS";
  if (frame.language == "Python") return "py";
  if (!frame.language.empty()) return frame.language;
  return frame.jit_name.empty() ? std::string() : "jit";
}

std::string ScriptFrames::map_path(pid_t pid) const {
  return map_dir_ + "/perf-" + std::to_string(pid) + ".map";
}

void ScriptFrames::note_start(bool made_by_us) {
  made_by_us_ = made_by_us;
  // The coarse clock is the one file times come from: a map written after
  // this is never stamped earlier than it.
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  started_ns_ = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool ScriptFrames::written_in_run(const struct stat& st) const { return mtime_of(st) >= started_ns_; }

void ScriptFrames::resolve(Process& process) {
  std::vector<uint64_t> addresses;
  for (const Group& group : process.groups)
    for (const Frame& frame : group.frames)
      if (outside_every_object(frame) && frame.offset > 0) addresses.push_back(frame.offset - 1);
  if (addresses.empty()) return;
  const std::string path = map_path(process.pid);
  struct stat st {};
  const int fd = open_map(path, st);
  if (fd < 0) return;
  // A map left by an earlier process of the same pid, untouched since, names
  // other code. V8 truncates the map it opens, so the run's own process has
  // written it since the start, whatever was there before.
  if (!written_in_run(st)) {
    close(fd);
    return;
  }
  PerfMapLookup lookup(std::move(addresses));
  const bool read_whole = read_into(fd, lookup);
  close(fd);
  if (!read_whole) return;
  for (Group& group : process.groups) {
    for (Frame& frame : group.frames) {
      if (!outside_every_object(frame) || frame.offset == 0) continue;
      const PerfMapEntry* entry = lookup.find(frame.offset - 1);
      if (entry == nullptr) continue;
      const ScriptFunction code = describe_perf_name(entry->name);
      frame.jit_name = entry->name;
      frame.language = code.language;
      std::string function = code.function;
      if (function.empty()) function = code.language.empty() ? entry->name : "(anonymous)";
      frame.source = {SourceLine{std::move(function), code.file, code.line}};
    }
  }
}

void ScriptFrames::leave_out_map_descriptor(Process& process) const {
  if (!made_by_us_) return;
  for (const std::string& word : process.argv)
    if (asks_for_perf_map(word)) return;
  // Found by the stack that opened it: a mirror read after the process ended
  // has no path for it.
  // Moved only with its numbers, which the probe's own list gives.
  auto opens_the_map = [](const Group& group) {
    if (!shown_by_default(group.origin) || group.fds.size() != static_cast<size_t>(group.count)) return false;
    for (const Frame& frame : group.frames)
      if (frame.symbol.find("LinuxPerfBasicLogger") != std::string::npos) return true;
    return false;
  };
  std::vector<Group> own;
  for (const Group& group : process.groups)
    if (opens_the_map(group))
      for (int fd : group.fds) own.push_back(make_group(fd, "own", "node's perf map, for stacktally-run"));
  if (own.empty()) return;
  process.groups.erase(std::remove_if(process.groups.begin(), process.groups.end(), opens_the_map),
                       process.groups.end());
  // The account's open figure leaves the probe's own out.
  for (Group& group : process.groups)
    if (group.origin == "account") group.count -= static_cast<int>(own.size());
  process.groups.insert(process.groups.end(), std::make_move_iterator(own.begin()),
                        std::make_move_iterator(own.end()));
}

void ScriptFrames::saw(pid_t pid, uid_t uid, const std::vector<std::string>& argv) {
  seen_[pid] = Seen{uid, argv};
}

std::vector<std::string> ScriptFrames::remove_made() {
  std::vector<std::string> removed;
  if (!made_by_us_) return removed;
  for (const auto& [pid, seen] : seen_) {
    const std::string path = map_path(pid);
    bool asked = false;
    for (const std::string& word : seen.argv) asked = asked || asks_for_perf_map(word);
    if (asked) continue;
    struct stat st {};
    const int fd = open_map(path, st);
    if (fd < 0) continue;
    const bool ours = st.st_uid == seen.uid && written_in_run(st) && written_by_v8(fd);
    close(fd);
    if (ours && unlink(path.c_str()) == 0) removed.push_back(path);
  }
  return removed;
}

}  // namespace stacktally_run
