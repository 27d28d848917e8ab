/*
 * Turns the text of a record file into groups of descriptors, and a Report into the text a person
 * reads. parse_record_file walks the bytes once and sets object paths, origin totals and
 * descriptor lines aside, because they can be applied only when the groups exist. The account's
 * figures travel in the same vector, as groups of origin account, own and end; is_meta keeps them
 * out of lists and totals, and Process::account gathers them again. render_text, listed_groups and
 * Process::descriptors share the filter shown, so a printed total covers the same groups as the
 * list under it.
 */
#include "misuses.h"
#include "report.h"

#include "compact.h"
#include "source_lines.h"
#include "suppressions.h"

#include <cxxabi.h>
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "group_fds.h"
#include "record_numbers.h"

namespace stacktally_run {
namespace {

// "3 bts allocated by:" gives 3. The size test demands at least one character before the tail and
// keeps the subtraction from wrapping; count is written only on success.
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
  // "  2: operator++16" gives the symbol "operator+" and the offset 16. The index 2 must be a
  // number but is then dropped, as frames are kept in the order of their lines.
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
  // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there, so
  // below 0x20, and would turn into spaces.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return text;
}

std::string plural(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

namespace {

// The words of a line, split at single spaces.
std::vector<std::string_view> words(std::string_view line) {
  // The words are views into line and live no longer than its text. Two spaces in a row give an
  // empty word between them, while a space at the end gives none.
  std::vector<std::string_view> out;
  while (!line.empty()) {
    size_t space = line.find(' ');
    out.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return out;
}

// The "== object" and "== objects" lines: they may stand anywhere, so they are
// applied once the whole file is read.
struct FrameObjects {
  // Keyed by object number; a later line with the same number replaces the path.
  std::map<uint64_t, std::string> paths;
  // The numbers stay views into the file's text, so apply has to run while that text is alive.
  std::vector<std::pair<uint64_t, std::vector<std::string_view>>> lists;  // block, numbers

  // True means that the line has one of the two prefixes, even if the rest is malformed and
  // nothing was stored; the caller then does not try it as an account line.
  bool parse(std::string_view line) {
    static constexpr std::string_view kObject = "== object ", kObjects = "== objects ";
    uint64_t n = 0;
    if (line.substr(0, kObjects.size()) == kObjects) {
      std::vector<std::string_view> w = words(line.substr(kObjects.size()));
      if (!w.empty() && parse_uint(w[0], n)) lists.emplace_back(n, std::vector(w.begin() + 1, w.end()));
      return true;
    }
    if (line.substr(0, kObject.size()) == kObject) {
      std::string_view rest = line.substr(kObject.size());
      const size_t space = rest.find(' ');
      if (space != std::string_view::npos && space + 1 < rest.size() && parse_uint(rest.substr(0, space), n))
        paths[n] = std::string(rest.substr(space + 1));
      return true;
    }
    return false;
  }

  // "== objects 1 4 4 7" speaks of block 1, counted from 0: its frames 0 and 1 get the path of
  // object 4 and frame 2 that of object 7. Surplus numbers, words that are no number and objects
  // without a path are passed over, and the frame's object stays as it was.
  void apply(const std::vector<size_t>& blocks, std::vector<Group>& groups) const {
    for (const auto& [block, numbers] : lists) {
      if (block >= blocks.size()) continue;
      std::vector<Frame>& frames = groups[blocks[block]].frames;
      for (size_t j = 0; j < numbers.size() && j < frames.size(); ++j) {
        uint64_t k = 0;
        if (!parse_uint(numbers[j], k)) continue;
        const auto path = paths.find(k);
        if (path != paths.end()) frames[j].object = path->second;
      }
    }
  }
};

// One "== " line of the account; the group it opens, if any.
Group* parse_account_line(std::string_view line, std::vector<Group>& groups,
                          std::vector<std::pair<std::string, int>>& origins) {
  // Only a "group" line returns a pointer, because only that kind is followed by frames. The
  // pointer lasts until the next push_back, so the caller must turn it into an index at once. A
  // line with a known first word but too few words or a bad number adds nothing.
  std::vector<std::string_view> w = words(line.substr(3));
  int n = 0;
  if (w.empty()) return nullptr;
  if (w[0] == "account") {
    // "== account" alone has no figures, and the text after it must not be
    // looked for past its end.
    Group account = make_group(0, "account", std::string(line.size() > 11 ? line.substr(11) : ""));
    for (std::string_view field : w)
      if (field.substr(0, 5) == "open=") parse_int(field.substr(5), account.count);
    groups.push_back(std::move(account));
  } else if (w[0] == "origin" && w.size() == 3 && parse_int(w[2], n)) {
    origins.emplace_back(std::string(w[1]), n);
  } else if (w[0] == "own" && w.size() >= 2 && parse_int(w[1], n)) {
    // In "== own 5 name" the text starts at 3 + 4 + 1 + 1 = 9: the marker, "own ", one digit and a
    // space. It is cut from the line, not put together from the words, so spaces inside it
    // survive.
    std::string whose(w.size() > 2 ? line.substr(3 + 4 + w[1].size() + 1) : std::string_view());
    groups.push_back(make_group(n, "own", whose));
  } else if (w[0] == "group" && w.size() >= 3 && parse_int(w[2], n)) {
    // For "== group unseen 3 why", head is 3 + 6 + 6 + 1 + 1 = 17, the end of the count, and the
    // detail starts at 18. A line that ends at or just after head has an empty detail.
    size_t head = 3 + 6 + w[1].size() + 1 + w[2].size();
    std::string detail(line.size() > head + 1 ? line.substr(head + 1) : std::string_view());
    groups.push_back(make_group(n, std::string(w[1]), detail));
    return &groups.back();
  } else if (w[0] == "end") {
    groups.push_back(make_group(0, "end"));
  }
  return nullptr;
}

}  // namespace

// Works as a small state machine: current is the group that takes the frame lines now being read,
// or -1 when none does. A heading or a "group" line sets it; a cut block, a descriptor line or
// another "== " line clears it. Lines of no known form are skipped, so damaged text gives fewer
// groups and not a failure.
std::vector<Group> parse_record_file(std::string_view contents) {
  std::vector<Group> groups;
  std::vector<std::pair<std::string, int>> origins;
  FrameObjects objects;
  std::vector<size_t> blocks;  // the group of each stack block, in file order
  FdLineReader fd_lines;
  // Indices, not pointers: the vector grows.
  long current = -1;
  size_t pos = 0;
  while (pos < contents.size()) {
    size_t newline = contents.find('\n', pos);
    size_t zero = contents.find('\0', pos);
    // A zero byte counts here only if it comes before the next newline; one further on is met
    // again when pos reaches its line.
    if (zero != std::string_view::npos && (newline == std::string_view::npos || zero < newline)) {
      // A cut block: its partial last line is lost, and the next block starts
      // right after the zero byte.
      if (current >= 0) groups[static_cast<size_t>(current)].cut = true;
      current = -1;
      pos = zero + 1;
      continue;
    }
    if (newline == std::string_view::npos) break;  // a partial line: not ours to guess
    std::string_view line = contents.substr(pos, newline - pos);
    pos = newline + 1;
    int count = 0;
    Frame frame;
    if (fd_lines.take(line)) {
      current = -1;
    } else if (line.substr(0, 3) == "== ") {
      if (objects.parse(line)) {
        current = -1;
        continue;
      }
      Group* opened = parse_account_line(line, groups, origins);
      current = opened != nullptr ? static_cast<long>(opened - groups.data()) : -1;
      if (opened != nullptr) {
        // Stack blocks are numbered by their place in this vector, which differs from the index in
        // groups as soon as an account, own or end entry stands between them. The "== objects"
        // lines use the block number.
        blocks.push_back(static_cast<size_t>(current));
        fd_lines.group_opened(static_cast<size_t>(current));
      }
    } else if (parse_heading(line, count)) {
      groups.push_back(make_group(count, ""));
      current = static_cast<long>(groups.size()) - 1;
      blocks.push_back(static_cast<size_t>(current));
      fd_lines.group_opened(static_cast<size_t>(current));
    } else if (current >= 0 && parse_frame(line, frame)) {
      groups[static_cast<size_t>(current)].frames.push_back(std::move(frame));
    }
  }
  objects.apply(blocks, groups);
  // What the stack groups of an origin do not hold gets a group of its own.
  for (const auto& [origin, total] : origins) {
    // Plain headings have an empty origin, so the total of "recorded" is compared with the groups
    // of both names. With "== origin recorded 10" and stack groups holding 7 together, a group of
    // 3 without frames is added; a total no larger than what is held adds nothing.
    const std::string name = origin == "recorded" ? "" : origin;
    int held = 0;
    for (const Group& group : groups)
      if (group.origin == name || (name.empty() && group.origin == origin))
        held = add_counts(held, group.count);
    if (total > held) groups.push_back(make_group(total - held, origin));
  }
  fd_lines.apply(groups);
  return groups;
}

// Frames named __interceptor_open, open_log and main become open_log and main. The test lead + 1 <
// size leaves the last frame in place, so a stack made of interceptors alone does not turn into a
// group without a stack.
void drop_interceptor_frames(std::vector<Group>& groups) {
  for (Group& group : groups) {
    size_t lead = 0;
    while (lead + 1 < group.frames.size() &&
           group.frames[lead].symbol.rfind("__interceptor_", 0) == 0)
      ++lead;
    group.frames.erase(group.frames.begin(), group.frames.begin() + static_cast<long>(lead));
  }
}

// The sort is stable, so groups of equal count keep the order they had.
void sort_by_count(std::vector<Group>& groups) {
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.count > b.count; });
}

// "_Z3foov" becomes "foo()"; a name that does not demangle is returned as it is. __cxa_demangle
// hands back memory from malloc, hence free as the deleter.
std::string display_name(const std::string& symbol) {
  if (symbol.empty()) return "??";
  if (symbol.compare(0, 2, "_Z") != 0) return symbol;
  int status = 0;
  std::unique_ptr<char, decltype(&free)> demangled(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &free);
  return status == 0 && demangled ? std::string(demangled.get()) : symbol;
}

// An origin not named here, including a word from the file that this code does not know, stays
// hidden unless everything is asked for.
bool shown_by_default(const std::string& origin) {
  return origin.empty() || origin == "recorded" || origin == "kept-across-exec" ||
         origin == "beyond-range" || origin == "in-signal-handler" || origin == "unseen" ||
         origin == "unseen-while-attached";
}

namespace {

// The account's figures and markers: not descriptors of the process.
bool is_meta(const std::string& origin) {
  return origin == "account" || origin == "own" || origin == "end";
}

// The account's figures stay out even with show_all, since the count of an "account" group is the
// process's whole open total and would be added on top of the groups.
bool shown(const Group& group, bool show_all) {
  return !is_meta(group.origin) && (show_all || shown_by_default(group.origin));
}

// For the detail "open=12 beyond=3" and the name beyond, the search in the string with a space in
// front finds 8, which is where the name starts in detail itself; 8 + 6 + 1 = 15 is the digit 3.
// The leading space lets the first field match and keeps a name from matching the end of a longer
// one. A missing or unreadable field gives 0.
int field(const std::string& detail, const std::string& name) {
  size_t at = (" " + detail).find(" " + name + "=");
  if (at == std::string::npos) return 0;
  std::string_view rest = std::string_view(detail).substr(at + name.size() + 1);
  int value = 0;
  parse_int(rest.substr(0, rest.find(' ')), value);
  return value;
}

// Why a group without a stack has none, for a person.
std::string origin_text(const std::string& origin) {
  if (origin == "standard") return "standard (0-2)";
  if (origin == "inherited") return "inherited when the program started";
  if (origin == "from-parent") return "held from its parent";
  if (origin == "beyond-range") return "beyond the tracked range (from 8192 up), no stack";
  if (origin == "in-signal-handler") return "made in a signal handler, where no stack could be recorded";
  if (origin == "unseen")
    return "received or made where no stack could be recorded (a system call the probe does not "
           "know, a call inside the C library, or a walk that found no frame)";
  if (origin == "recorded" || origin.empty()) return "made here, stack not kept (too many code paths)";
  if (origin == "kept-across-exec") return "kept open across exec, stack not kept";
  if (origin == "baseline") return "open at the baseline";
  if (origin == "before-attach") return "open before attach";
  if (origin == "unseen-while-attached")
    return "made while attached by a call not followed (received over a socket, or an event "
           "the kernel dropped)";
  // An unknown origin is shown by its own word.
  return origin;
}

}  // namespace

// The pointers lead into process.groups and are good only until that vector changes or the process
// goes away.
std::vector<const Group*> listed_groups(const Process& process, bool show_all) {
  std::vector<const Group*> listed;
  for (const Group& group : process.groups)
    if (shown(group, show_all)) listed.push_back(&group);
  return listed;
}

int Process::descriptors(bool show_all) const {
  int total = 0;
  for (const Group& group : groups)
    if (shown(group, show_all)) total = add_counts(total, group.count);
  return total;
}

// Hidden origins are counted too, which is how render_text can name what it does not list.
// "recorded" and the empty origin count as one.
int Process::count_of(const std::string& origin) const {
  const std::string name = origin == "recorded" ? "" : origin;
  int total = 0;
  for (const Group& group : groups)
    if (group.origin == name || (name.empty() && group.origin == "recorded")) total = add_counts(total, group.count);
  return total;
}

// Collects what parse_account_line spread over several groups. field gives 0 for a missing figure,
// so complete needs an explicit complete=1, and whole needs the "end" line to have been read.
Account Process::account() const {
  Account account;
  for (const Group& group : groups) {
    if (group.origin == "account") {
      account.present = true;
      account.open = group.count;
      account.beyond = field(group.detail, "beyond");
      account.complete = field(group.detail, "complete") == 1;
      account.forgotten = field(group.detail, "forgotten");
    } else if (group.origin == "own") {
      account.own.emplace_back(group.count, group.detail);
    } else if (group.origin == "end") {
      account.whole = true;
    }
  }
  // The pairs sort by descriptor number first, so the report names them in ascending order.
  std::sort(account.own.begin(), account.own.end());
  return account;
}

// Groups are printed and numbered in the order they have in the process; nothing is sorted here,
// so a caller that wants the largest first runs sort_by_count before. At most top groups are
// written out for each process, and the others are summed in one line.
std::string render_text(const Report& report, size_t top) {
  std::string out;
  const bool at_exit = report.when == "exit" || report.when == "directory";
  out += "== stacktally-run: ";
  if (!report.attach_summary.empty()) {
    out += (report.finished ? std::string()
                            : std::string(report.when == "signal" ? "report on signal, " : "periodic report, ")) +
           report.attach_summary;
  } else if (report.when == "directory") {
    out += "records of " + report.program + " in " + report.record_dir;
  } else if (!report.finished) {
    out += std::string(report.when == "signal" ? "report on signal, "
                       : report.when == "key" ? "report on a key, "
                                              : "periodic report, ") +
           report.program;
    if (!report.program_ended) {
      out += " still running";
    } else if (report.term_signal != 0) {
      out += " was killed by signal " + std::to_string(report.term_signal) + "; what it started still runs";
    } else {
      out += " exited with status " + std::to_string(report.exit_status) + "; what it started still runs";
    }
  } else if (report.term_signal != 0) {
    out += report.program + " was killed by signal " + std::to_string(report.term_signal) +
           " (" + strsignal(report.term_signal) + ")";
  } else {
    out += report.program + " exited with status " + std::to_string(report.exit_status);
  }
  out += "\n";
  int quiet = 0, quiet_suppressed = 0, replaced = 0;
  for (const Process& process : report.processes) {
    // An image an exec replaced is the same process as the next section of
    // its pid: listed with --show-all, not counted as a process of its own.
    if (report.finished && !report.show_all && process.replaced_by_exec) {
      ++replaced;
      continue;
    }
    // An attached process is one the user named: it always has its section.
    if (report.finished && !report.show_all && !process.attached && !has_something_to_say(process)) {
      ++quiet;
      for (const Suppressed& entry : process.suppressed) quiet_suppressed += entry.descriptors;
      continue;
    }
    out += "\nprocess " + std::to_string(process.pid);
    if (!process.command.empty()) out += " (" + one_line(process.command) + ")";
    out += ": ";
    // Without a record file, a mirror or an attachment there are no figures to print, so the
    // section ends after the note.
    if (process.record_file.empty() && !process.from_mirror && !process.attached) {
      out += "no record file";
      if (!process.note.empty()) out += ": " + process.note;
      out += "\n";
      continue;
    }
    const bool all = report.show_all;
    const int total = process.descriptors(all);
    std::vector<const Group*> listed;
    for (const Group& group : process.groups)
      if (shown(group, all)) listed.push_back(&group);
    std::string growth;
    if (process.has_growth) {
      // Only the plus sign is added by hand, as to_string writes the minus: 2 gives ", +2 since
      // the last report" and -2 gives ", -2 since the last report".
      growth = process.growth == 0 ? ", as at the last report"
                                   : std::string(", ") + (process.growth > 0 ? "+" : "") +
                                         std::to_string(process.growth) + " since the last report";
    }
    if (listed.empty()) {
      // A process still running holds what it holds: nothing is left yet.
      const bool ended = at_exit && !process.still_running;
      out += (ended ? "every descriptor it made was closed" : "no descriptor of its own open") +
             growth + "\n";
    } else {
      int paths = 0;
      // Groups without frames add to the total but not to the code paths.
      for (const Group* group : listed) paths += group->frames.empty() ? 0 : 1;
      out += plural(total, "descriptor", "descriptors") +
             (at_exit && !process.still_running ? " left open" : " open");
      if (paths > 0) out += ", made along " + plural(paths, "code path", "code paths");
      out += growth + "\n";
    }
    out += misuses_text(process);
    size_t shown_groups = 0;
    int hidden_descriptors = 0;
    bool hidden_all_stacks = true;
    for (const Group* group : listed) {
      // With top at 3 and stack groups of 9, 5, 4, 2 and 1 descriptors, the first three are
      // printed and the line below says 2 more code paths holding 3 descriptors.
      if (shown_groups == top) {
        hidden_descriptors = add_counts(hidden_descriptors, group->count);
        // One hidden group without a stack is enough to make that line say "group" instead of
        // "code path".
        hidden_all_stacks = hidden_all_stacks && !group->frames.empty();
        continue;
      }
      ++shown_groups;
      out += "  #" + std::to_string(shown_groups) + "  " +
             plural(group->count, "descriptor", "descriptors");
      if (group->has_growth && group->growth != 0)
        out += std::string(" (") + (group->growth > 0 ? "+" : "") + std::to_string(group->growth) +
               " since the last report)";
      // A group without a stack ends here: it gets its reason and its descriptor lines, but no
      // frames, cut mark or suppression entry.
      if (group->frames.empty()) {
        // The cause, where the probe found it: which object, and what to do.
        const bool cause = group->origin == "unseen" && !group->detail.empty();
        out += ", " + (cause ? "made where no stack could be walked: " + one_line(group->detail)
                             : origin_text(group->origin)) +
               "\n" + descriptor_lines(*group, "      ");
        continue;
      }
      // The order of the cases matters: the branch for any other non-empty origin would also take
      // "kept-across-exec", "from-parent" and "unseen", and their own wording and detail would be
      // lost.
      if (group->origin == "kept-across-exec") {
        out += " kept open across exec into " + one_line(group->detail) + ", made by:\n";
      } else if (group->origin == "from-parent") {
        out += " held from its parent, made by:\n";
      } else if (group->origin == "unseen" && !group->detail.empty()) {
        out += " (made where no stack could be walked: " + one_line(group->detail) + "), made by:\n";
      } else if (group->origin == "recorded" && !group->detail.empty()) {
        out += " (" + one_line(group->detail) + "), made by:\n";
      } else if (!group->origin.empty() && group->origin != "recorded") {
        out += " (" + origin_text(group->origin) + "), made by:\n";
      } else {
        out += ", made by:\n";
      }
      out += descriptor_lines(*group, "      ");
      for (size_t j = 0; j < group->frames.size(); ++j) out += frame_text(group->frames[j], j, "      ");
      if (group->cut) out += "      ... (stack cut in the record file)\n";
      if (report.gen_suppressions)
        out += suppression_entry(*group, suppression_name(process, shown_groups));
    }
    if (shown_groups < listed.size()) {
      out += "  ... and " +
             plural(static_cast<int>(listed.size() - shown_groups),
                    hidden_all_stacks ? "more code path" : "more group",
                    hidden_all_stacks ? "more code paths" : "more groups") +
             " holding " + plural(hidden_descriptors, "descriptor", "descriptors") +
             " (--top shows more)\n";
    }
    for (const Suppressed& entry : process.suppressed)
      out += "  suppressed: " + plural(entry.descriptors, "descriptor", "descriptors") + " by " +
             entry.name + " (" + plural(entry.groups, "group", "groups") + ")\n";
    const Account account = process.account();
    if (account.present) {
      if (account.beyond > 0)
        out += "  " + plural(account.beyond, "of them lies", "of them lie") +
               " beyond the tracked range (from 8192 up), counted with the group of their call site\n";
      // These five origins are hidden by shown_by_default. With everything shown they already
      // stand in the list above, so the line would only repeat them.
      if (!all) {
        std::string also;
        for (const char* origin : {"standard", "inherited", "from-parent", "baseline", "before-attach"}) {
          const int n = process.count_of(origin);
          if (n == 0) continue;
          if (!also.empty()) also += ", ";
          also += std::to_string(n) + " " + origin_text(origin);
        }
        if (!also.empty()) out += "  also open, not shown: " + also + "\n";
      }
      if (!account.own.empty()) {
        std::string names;
        for (const auto& [fd, whose] : account.own)
          names += (names.empty() ? "" : ", ") + std::to_string(fd) + " (" + whose + ")";
        out += "  not counted: " +
               plural(static_cast<int>(account.own.size()), "descriptor", "descriptors") +
               " of the probe and the tracker: " + names + "\n";
      }
      // For a process read from its mirror, an incomplete table is told by the source line further
      // down instead.
      if (!account.complete && !process.from_mirror)
        out += "  the descriptor table could not be read whole (no /proc?): only the numbers the "
               "probe had seen were asked\n";
      if (!account.whole) out += "  the account was cut short (the process ended while it was written?)\n";
    }
    for (const std::string& fault : process.damage) out += "  bad bytes: " + fault + "\n";
    if (process.attached) {
      out += "  from the kernel's events while attached, checked against /proc";
      if (!process.note.empty()) out += ": " + process.note;
      out += "\n";
    } else if (!process.record_file.empty()) {
      out += "  record file: " + process.record_file + "\n";
    } else {
      // Without the kernel's table beside it, the mirror lacks what the probe
      // did not see made.
      out += account.present && !account.complete ? "  from the probe's mirror alone"
                                                  : "  from the probe's mirror and /proc";
      if (!process.note.empty()) out += ": " + process.note;
      out += "\n";
    }
    for (const std::string& remark : process.remarks) out += "  note: " + one_line(remark) + "\n";
  }
  // The second figure is the number of sections printed: of 10 processes with 3 quiet and 2
  // replaced, 5 remain.
  if (quiet > 0)
    out += "\n" + quiet_processes_line(quiet, static_cast<int>(report.processes.size()) - quiet - replaced,
                                       quiet_suppressed) + "\n";
  if (report.processes_left_out > 0)
    out += "\n" + plural(report.processes_left_out, "process", "processes") +
           " left out by --only, --ignore or --no-children\n";
  if (report.events_lost > 0)
    out += "\nthe kernel dropped " + plural(static_cast<int>(report.events_lost), "event", "events") +
           " (its buffer was full): a descriptor made or closed then may be missing, and numbers "
           "open that no event made are listed as not followed\n";
  // A report on attached processes stops here, without the closing lines on record files and the
  // log.
  if (!report.attach_summary.empty()) return out;
  if (report.processes.empty() && report.processes_left_out == 0)
    out += "\nno process wrote a record file\n";
  out += "\n";
  if (report.log_file.empty()) {
    out += "log records: no receiver; each process's are in " + report.record_dir +
           "/stacktally.log.p<pid>\n";
  } else {
    out += "log records: " + report.log_file + "\n";
  }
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
    // The search starts behind the prefix, and both parts must be digits to the end:
    // "track_u1000_p42" gives uid 1000 and pid 42, while "track_u1000_p42.old" is skipped.
    const size_t separator = name.find("_p", kPrefix.size());
    uint64_t uid = 0, pid = 0;
    if (separator == std::string_view::npos ||
        !parse_uint(name.substr(kPrefix.size(), separator - kPrefix.size()), uid) ||
        !parse_uint(name.substr(separator + 2), pid) || pid == 0 || pid > 0x7fffffff)
      continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The modification time is kept as one number of nanoseconds: 2 seconds and 5 nanoseconds
    // become 2000000005.
    files.push_back(RecordFile{static_cast<pid_t>(pid), std::move(path), st.st_ino,
                               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                   st.st_mtim.tv_nsec});
  }
  closedir(d);
  // Only the pid is compared, so files of the same pid under different uids stand next to each
  // other in no fixed order.
  std::sort(files.begin(), files.end(),
            [](const RecordFile& a, const RecordFile& b) { return a.pid < b.pid; });
  return files;
}

}  // namespace stacktally_run
