/*
 * Reads suppression entries from text, takes the descriptor groups they match out of a process,
 * and writes new entries for groups that remain. parse_suppressions turns text into entries whose
 * frame lines hold globs, and apply_suppressions tries them in order against each group, the first
 * match winning and adding to a tally in process.suppressed. Groups with a stack are matched frame
 * by frame, and those without one by the descriptions of their descriptors. Frame::source has to
 * be filled before matching, or src: lines and inlined functions find nothing. suppression_entry
 * writes the same syntax that the parser reads.
 */
#include "suppressions.h"

#include <algorithm>
#include "record_numbers.h"

#include <fstream>
#include <sstream>

#include "selection.h"

namespace stacktally_run {
namespace {

// The result is a view into the caller's text, so whatever outlives that text must be copied.
// Stripping '\r' lets files with CRLF line ends parse: "  }\r" has first = last = 2 and gives "}".
std::string_view trimmed(std::string_view line) {
  const size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

// FILE:LINE of each source level, FILE alone where the line is unknown.
bool source_matches(std::string_view glob, const Frame& frame) {
  for (const SourceLine& line : frame.source) {
    if (line.file.empty()) continue;
    // The glob has to cover the line number too: src:sq.c does not match "sq.c:10", while
    // src:sq.c:* does.
    if (glob_match(glob, line.line > 0 ? line.file + ":" + std::to_string(line.line) : line.file)) return true;
  }
  return false;
}

// Tests one line of an entry against one frame. Function globs are tried on the raw symbol and on
// its display name, so an entry may be written in either form.
bool frame_matches(const SuppressionFrame& want, const Frame& frame) {
  auto function_matches = [&](std::string_view glob) {
    if (glob_match(glob, frame.symbol) || glob_match(glob, display_name(frame.symbol))) return true;
    // An inlined function is as much the frame's as the one it was inlined into.
    for (const SourceLine& line : frame.source)
      if (glob_match(glob, line.function) || glob_match(glob, display_name(line.function)))
        return true;
    return false;
  };
  switch (want.kind) {
    case SuppressionFrame::kFunction: return function_matches(want.glob);
    // An empty object is refused here, so obj:* does not match a frame without an object, whereas
    // fun:* matches even a frame without a symbol.
    case SuppressionFrame::kObject: return !frame.object.empty() && glob_match(want.glob, frame.object);
    case SuppressionFrame::kSource: return source_matches(want.glob, frame);
    case SuppressionFrame::kAnywhere: {
      // A leak: glob may match any part of a name, object or source position, so it is wrapped in
      // stars: leak:conf is tried as *conf*.
      const std::string inside = "*" + want.glob + "*";
      return function_matches(inside) || (!frame.object.empty() && glob_match(inside, frame.object)) ||
             source_matches(inside, frame);
    }
    case SuppressionFrame::kAnyFrames: return true;
    case SuppressionFrame::kUnseen: return false;  // it has no stack to match
  }
  return false;
}

}  // namespace

// The whole text must match, not a part of it. Pattern a*c on "abcc": the star is noted at resume
// 1, 'b' fails and moves resume to 2, the first 'c' matches but leaves text over, so resume
// becomes 3 and the last 'c' ends both.
bool glob_match(std::string_view pattern, std::string_view text) {
  // The classic two-pointer walk: on a mismatch, the last '*' takes one more
  // character. Linear in practice, and never recursive.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p, ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Entries collect in parsed and reach out only when the whole text is valid, so a failure leaves
// out as it was. On success they are appended, which lets several sources share one list, earlier
// ones taking precedence when matched.
bool parse_suppressions(std::string_view text, const std::string& file,
                        std::vector<Suppression>& out, std::string& error) {
  std::vector<Suppression> parsed;
  bool inside = false, named = false;
  int opened_at = 0, number = 0, last = 0;  // last: the last line that was not blank
  auto fail = [&](int line, const std::string& what) {
    error = file + ":" + std::to_string(line) + ": " + what;
    return false;
  };
  size_t pos = 0;
  // pos equal to the size still gives one last, empty line, which is skipped as blank; a text
  // without a final newline ends by setting pos to size + 1.
  while (pos <= text.size()) {
    const size_t newline = text.find('\n', pos);
    const std::string_view raw =
        text.substr(pos, newline == std::string_view::npos ? std::string_view::npos : newline - pos);
    pos = newline == std::string_view::npos ? text.size() + 1 : newline + 1;
    ++number;
    const std::string_view line = trimmed(raw);
    if (line.empty() || line[0] == '#') continue;
    last = number;
    if (!inside) {
      if (line == "{") {
        inside = true;
        named = false;
        opened_at = number;
        parsed.push_back(Suppression{});
      } else if (line.substr(0, 5) == "leak:") {
        if (line.size() == 5) return fail(number, "leak: wants a glob");
        // The whole line serves as the name, so leak:foo is tallied as "leak:foo" while its glob
        // is "foo".
        parsed.push_back(Suppression{std::string(line),
                                     {{SuppressionFrame::kAnywhere, std::string(line.substr(5))}}});
      } else {
        return fail(number, "expected '{' to open an entry, or a leak: line, not '" +
                                std::string(line) + "'");
      }
      continue;
    }
    Suppression& entry = parsed.back();
    if (line == "}") {
      if (!named) return fail(number, "the entry opened at line " + std::to_string(opened_at) + " has no name");
      // Later code relies on this: take_unseen reads frames[0] of each entry without checking.
      if (entry.frames.empty())
        return fail(number, "the entry '" + entry.name + "' has no frame line (fun:, obj:, src: or ...)");
      const bool unseen = std::any_of(entry.frames.begin(), entry.frames.end(), [](const SuppressionFrame& f) {
        return f.kind == SuppressionFrame::kUnseen;
      });
      // An unseen: line describes a descriptor rather than a frame, so it must stand alone; a
      // second unseen: line is refused as well.
      if (unseen && entry.frames.size() > 1)
        return fail(number, "the entry '" + entry.name + "' mixes unseen: with other lines");
      inside = false;
    } else if (line == "{") {
      return fail(number, "'{' inside the entry opened at line " + std::to_string(opened_at));
    } else if (!named) {
      // The first line inside the braces is the name whatever it looks like, even "..." or
      // fun:open.
      entry.name = std::string(line);
      named = true;
    } else if (line == "...") {
      entry.frames.push_back({SuppressionFrame::kAnyFrames, ""});
    } else if (line.substr(0, 4) == "fun:" || line.substr(0, 4) == "obj:" || line.substr(0, 4) == "src:") {
      if (line.size() == 4) return fail(number, std::string(line) + " wants a glob");
      entry.frames.push_back({line[0] == 'f'   ? SuppressionFrame::kFunction
                              : line[0] == 'o' ? SuppressionFrame::kObject
                                               : SuppressionFrame::kSource,
                              std::string(line.substr(4))});
    } else if (line.substr(0, 7) == "unseen:") {
      if (line.size() == 7) return fail(number, "unseen: wants a glob");
      entry.frames.push_back({SuppressionFrame::kUnseen, std::string(line.substr(7))});
    } else if (line == "stacktally:fd" && entry.frames.empty()) {
      // The kind, where valgrind's entries name theirs.
    } else {
      return fail(number, "expected fun:GLOB, obj:GLOB, src:GLOB, ... or '}', not '" + std::string(line) + "'");
    }
  }
  // Reported at the last line with content, not at trailing blanks or comments.
  if (inside) return fail(last, "the entry opened at line " + std::to_string(opened_at) + " is not closed");
  for (Suppression& entry : parsed) out.push_back(std::move(entry));
  return true;
}

bool load_suppressions(const std::string& path, std::vector<Suppression>& out,
                       std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read the suppressions " + path;
    return false;
  }
  std::stringstream text;
  // An empty file makes this insertion set failbit on text, not on in, so it parses to no entries
  // and succeeds.
  text << in.rdbuf();
  if (in.bad()) {
    error = "cannot read the suppressions " + path;
    return false;
  }
  return parse_suppressions(text.str(), path, out, error);
}

// Lines are matched from frame 0 on, and frames left over after the last line do not matter. For
// fun:a, ..., fun:c on the stack a, b, c, d, reach holds {0}, then {1}, then {1 to 4}, then {3}: a
// match.
bool suppression_matches(const Suppression& entry, const std::vector<Frame>& frames) {
  const std::vector<SuppressionFrame>& want = entry.frames;
  // A leak: entry is not tied to the top of the stack: any one frame will do.
  if (want.size() == 1 && want[0].kind == SuppressionFrame::kAnywhere) {
    for (const Frame& frame : frames)
      if (frame_matches(want[0], frame)) return true;
    return false;
  }
  // reach[j]: the lines so far can match frames 0 to j-1. A table, not a
  // recursion: "..." lines would otherwise try every split again.
  std::vector<char> reach(frames.size() + 1, 0), next(frames.size() + 1, 0);
  reach[0] = 1;
  for (const SuppressionFrame& line : want) {
    std::fill(next.begin(), next.end(), 0);
    for (size_t j = 0; j <= frames.size(); ++j) {
      if (!reach[j]) continue;
      if (line.kind == SuppressionFrame::kAnyFrames) {
        for (size_t k = j; k <= frames.size(); ++k) next[k] = 1;
        // The smallest reachable j already covers every later position.
        break;
      }
      if (j < frames.size() && frame_matches(line, frames[j])) next[j + 1] = 1;
    }
    reach.swap(next);
  }
  for (char r : reach)
    if (r) return true;
  return false;
}

namespace {

// Entries of the same name share one tally. The reference lasts only until the next call, which
// may grow the vector.
Suppressed& tally_for(Process& process, const std::string& name) {
  for (Suppressed& s : process.suppressed)
    if (s.name == name) return s;
  process.suppressed.push_back(Suppressed{name, 0, 0});
  return process.suppressed.back();
}

// Takes the described descriptors that an unseen: entry matches out of a
// group without a stack. Only what the dump or /proc described can match: a
// number alone says nothing of whose it is.
void take_unseen(const std::vector<Suppression>& entries, Group& group, Process& process) {
  std::vector<DescribedFd> kept;
  std::vector<const Suppression*> touched;  // each entry counts this group once
  for (DescribedFd& fd : group.described) {
    const Suppression* by = nullptr;
    for (const Suppression& entry : entries)
      if (entry.frames[0].kind == SuppressionFrame::kUnseen && glob_match(entry.frames[0].glob, fd.what)) {
        by = &entry;
        break;
      }
    if (by == nullptr) {
      kept.push_back(std::move(fd));
      continue;
    }
    Suppressed& tally = tally_for(process, by->name);
    ++tally.descriptors;
    if (std::find(touched.begin(), touched.end(), by) == touched.end()) {
      touched.push_back(by);
      ++tally.groups;
    }
    // count, fds and described are reduced together. Descriptors without a description stay in
    // count: with 3 open, 2 of them described and both matched, the group is kept with a count of
    // 1.
    --group.count;
    group.fds.erase(std::remove(group.fds.begin(), group.fds.end(), fd.fd), group.fds.end());
  }
  group.described = std::move(kept);
}

}  // namespace

// Groups that no entry takes keep their order. Every entry must have at least one frame line, as
// the parser ensures.
void apply_suppressions(const std::vector<Suppression>& entries, Process& process) {
  if (entries.empty()) return;
  std::vector<Group> kept;
  for (Group& group : process.groups) {
    if (group.frames.empty() && group.origin == "unseen") {
      take_unseen(entries, group, process);
      if (group.count > 0) kept.push_back(std::move(group));
      continue;
    }
    const Suppression* by = nullptr;
    // Groups of an origin not shown by default pass through untouched, even when an entry would
    // match their stack.
    if (!group.frames.empty() && shown_by_default(group.origin)) {
      for (const Suppression& entry : entries) {
        if (suppression_matches(entry, group.frames)) {
          by = &entry;
          break;
        }
      }
    }
    if (by == nullptr) {
      kept.push_back(std::move(group));
      continue;
    }
    Suppressed& tally = tally_for(process, by->name);
    tally.descriptors = add_counts(tally.descriptors, group.count);
    ++tally.groups;
  }
  process.groups = std::move(kept);
}

// Gives one line per frame, so the entry asks for this stack from its top. The group needs a
// stack: without frames the entry has no frame line, and parse_suppressions refuses it.
std::string suppression_entry(const Group& group, const std::string& name) {
  std::string out = "{\n   " + name + "\n   stacktally:fd\n";
  for (const Frame& frame : group.frames) {
    // Tested before the object, since a script's frame may lie in a named anonymous mapping such
    // as "[anon:v8]", which would say nothing of the function.
    if (!frame.jit_name.empty() && !frame.source.empty()) {
      // A script's function by name; an anonymous one by where it starts.
      const SourceLine& code = frame.source.front();
      if (code.function != "(anonymous)" || code.file.empty()) {
        out += "   fun:" + code.function + "\n";
      } else {
        // The same FILE:LINE form that source_matches builds, with the line left out when unknown.
        out += "   src:" + code.file + (code.line > 0 ? ":" + std::to_string(code.line) : "") + "\n";
      }
    } else if (!frame.symbol.empty()) {
      out += "   fun:" + frame.symbol + "\n";
    } else if (!frame.object.empty()) {
      out += "   obj:" + frame.object + "\n";
    } else {
      out += "   fun:*\n";  // no name and no object: any one frame
    }
  }
  return out + "}\n";
}

// For "/usr/bin/make -j4" and group 2 this gives "make-leak-2"; an empty command gives
// "process-leak-2".
std::string suppression_name(const Process& process, size_t group_number) {
  std::string name = program_name(process.command);
  if (name.empty()) name = "process";
  name += "-leak-" + std::to_string(group_number);
  return name;
}

}  // namespace stacktally_run
