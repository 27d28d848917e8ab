/*
 * Turns descriptor lines of a record file into lists on the groups, and those lists into report
 * text. FdLineReader keeps the lines by key while the file is parsed; apply resolves the keys
 * afterwards, because an origin's group may not exist earlier. descriptor_lines prints what apply
 * stored. name_pipe_ends matches pipe inodes across the report's processes and extends the
 * described texts, so it has to run after apply and before descriptor_lines for its words to show.
 */
#include "group_fds.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <tuple>

#include "fd_names.h"
#include "record_numbers.h"

namespace stacktally_run {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The probe writes control characters and backslashes as \xNN.
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs four characters, so a cut or malformed one is copied as it stands. For
    // "\x0a" the digits give 0 * 16 + 10, a newline.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      const int high = hex_digit(text[i + 2]);
      const int low = hex_digit(text[i + 3]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Control characters would break the report's lines: shown as the probe
// escapes them.
std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Read as unsigned: where char is signed, UTF-8 bytes would be negative and pass for control
  // characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

bool FdLineReader::take(std::string_view line) {
  const bool numbers = line.substr(0, 7) == "== fds ";
  const bool described = !numbers && line.substr(0, 6) == "== fd ";
  if (!numbers && !described) return false;
  line.remove_prefix(numbers ? 7 : 6);
  const size_t space = line.find(' ');
  // A malformed descriptor line still returns true, so the caller does not take it for another
  // kind of line.
  if (space == 0 || space == std::string_view::npos) return true;  // ours, but empty
  // Lines with the same key add to one entry, so a group's numbers may be spread over several
  // lines.
  Lines& lines = by_key_[std::string(line.substr(0, space))];
  line.remove_prefix(space + 1);
  if (numbers) {
    while (!line.empty()) {
      const size_t end = line.find(' ');
      int fd = 0;
      // A word that parse_int rejects is skipped, and the rest of the line is still read.
      if (parse_int(line.substr(0, end), fd)) lines.fds.push_back(fd);
      if (end == std::string_view::npos) break;
      line.remove_prefix(end + 1);
    }
    return true;
  }
  const size_t end = line.find(' ');
  DescribedFd fd;
  if (end == std::string_view::npos || !parse_int(line.substr(0, end), fd.fd)) return true;
  fd.what = unescape(line.substr(end + 1));
  lines.described.push_back(std::move(fd));
  return true;
}

void FdLineReader::apply(std::vector<Group>& groups) const {
  // Indexes are kept in file order, so the last one marks where the parser's own groups begin:
  // after 0, 1 and 3 the search for an origin starts at 4.
  const size_t first_outside = blocks_.empty() ? 0 : blocks_.back() + 1;
  for (const auto& [key, lines] : by_key_) {
    Group* group = nullptr;
    int ordinal = 0;
    if (parse_int(key, ordinal)) {
      // A negative ordinal becomes a huge size_t and fails the first bound. The second guards
      // against an index beyond the groups passed in.
      if (static_cast<size_t>(ordinal) < blocks_.size() && blocks_[ordinal] < groups.size())
        group = &groups[blocks_[ordinal]];
    } else {
      for (size_t i = first_outside; i < groups.size() && group == nullptr; ++i)
        if (groups[i].origin == key && groups[i].frames.empty()) group = &groups[i];
    }
    if (group == nullptr) continue;
    group->fds = lines.fds;
    // std::unique drops only neighbouring duplicates, so the sort must come first.
    std::sort(group->fds.begin(), group->fds.end());
    group->fds.erase(std::unique(group->fds.begin(), group->fds.end()), group->fds.end());
    group->described = lines.described;
    std::sort(group->described.begin(), group->described.end(),
              [](const DescribedFd& a, const DescribedFd& b) { return a.fd < b.fd; });
  }
}

std::string fold_fds(const std::vector<int>& fds, size_t unknown) {
  std::string out;
  // fold_runs returns how many numbers its runs left out; these join unknown in one total. For 3,
  // 5, 6, 7 with 2 unknown the text is "3, 5-7 (2 more)".
  const size_t rest = fieldprobe::fold_runs(fds.data(), fds.size(), [&](int from, int to) {
    if (!out.empty()) out += ", ";
    out += std::to_string(from);
    if (to != from) out += "-" + std::to_string(to);
  });
  if (rest + unknown != 0) out += (out.empty() ? "(" : " (") + std::to_string(rest + unknown) + " more)";
  return out;
}

std::string descriptor_lines(const Group& group, const std::string& indent) {
  if (group.fds.empty() && group.described.empty()) return {};
  // Both lists can name the same descriptor, so the longer one counts as listed, not their sum: a
  // count of 10 with 6 numbers and 2 descriptions leaves 4 unknown.
  const size_t listed = std::max(group.fds.size(), group.described.size());
  const size_t unknown = group.count > 0 && static_cast<size_t>(group.count) > listed
                             ? static_cast<size_t>(group.count) - listed
                             : 0;
  std::string out;
  // A standard number in a group of the process's own was made by it (the
  // streams it was given are never grouped so): say so, beside what it is.
  const bool own_group = group.origin.empty() || group.origin == "recorded";
  auto standard = [&](int fd) { return own_group && fd >= 0 && fd <= 2; };
  if (group.described.empty()) {
    std::string made;
    for (int fd : group.fds)
      if (standard(fd)) made += (made.empty() ? "" : ", ") + std::to_string(fd);
    return indent + "descriptors " + fold_fds(group.fds, unknown) +
           (made.empty() ? "" : " (" + made + " made on a standard number)") + "\n";
  }
  // Numbers are padded to the widest plus two spaces, so the texts line up: beside 12, a 7 is
  // followed by three spaces.
  size_t width = 0;
  for (const DescribedFd& fd : group.described) width = std::max(width, std::to_string(fd.fd).size());
  std::set<int> said;
  for (const DescribedFd& fd : group.described) {
    const std::string number = std::to_string(fd.fd);
    out += indent + number + std::string(width - number.size() + 2, ' ') + printable(fd.what) +
           (standard(fd.fd) ? " (made on a standard number)" : "") + "\n";
    said.insert(fd.fd);
  }
  // Numbers that already have a line of their own are left out, so none is shown twice.
  std::vector<int> rest;
  for (int fd : group.fds)
    if (said.count(fd) == 0) rest.push_back(fd);
  if (!rest.empty() || unknown != 0) out += indent + "and " + fold_fds(rest, unknown) + "\n";
  return out;
}

namespace {

enum class End { kRead, kWrite, kBoth };

// "pipe inode N (read end)" and the like, as both describers write them.
bool pipe_end(const std::string& what, uint64_t& inode, End& end) {
  static constexpr std::string_view kHead = "pipe inode ";
  if (what.compare(0, kHead.size(), kHead) != 0) return false;
  size_t at = kHead.size();
  uint64_t n = 0;
  size_t digits = 0;
  while (at < what.size() && what[at] >= '0' && what[at] <= '9') {
    n = n * 10 + static_cast<uint64_t>(what[at++] - '0');
    ++digits;
  }
  if (digits == 0) return false;
  // Only the start of the tail is compared, so words after the closing bracket, such as those
  // name_pipe_ends adds, do not prevent a match.
  const std::string_view tail = std::string_view(what).substr(at);
  if (tail.rfind(" (read end)", 0) == 0) {
    end = End::kRead;
  } else if (tail.rfind(" (write end)", 0) == 0) {
    end = End::kWrite;
  } else if (tail.rfind(" (read-write)", 0) == 0) {
    end = End::kBoth;
  } else {
    return false;
  }
  inode = n;
  return true;
}

// Cuts at the first space, then after the last slash: "/usr/bin/cat notes" gives "cat".
std::string program_name(const std::string& command) {
  std::string first = command.substr(0, command.find(' '));
  const size_t slash = first.rfind('/');
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

}  // namespace

void name_pipe_ends(Report& report) {
  struct Holder {
    size_t process;
    int fd;
    End end;
  };
  // Holders are gathered from the whole report before any text changes, so an end in the first
  // process can be matched with one in the last.
  std::map<uint64_t, std::vector<Holder>> holders;
  for (size_t p = 0; p < report.processes.size(); ++p) {
    for (const Group& group : report.processes[p].groups) {
      for (const DescribedFd& fd : group.described) {
        uint64_t inode = 0;
        End end;
        if (pipe_end(fd.what, inode, end)) holders[inode].push_back(Holder{p, fd.fd, end});
      }
    }
  }
  for (size_t p = 0; p < report.processes.size(); ++p) {
    for (Group& group : report.processes[p].groups) {
      for (DescribedFd& fd : group.described) {
        uint64_t inode = 0;
        End end;
        // A read-write descriptor gets no note of its own, but below it counts as a holder of
        // either end.
        if (!pipe_end(fd.what, inode, end) || end == End::kBoth) continue;
        const End other = end == End::kRead ? End::kWrite : End::kRead;
        std::vector<std::string> who;
        std::vector<int> here;
        std::set<size_t> named;
        for (const Holder& h : holders[inode]) {
          if (h.end != other && h.end != End::kBoth) continue;
          const Process& by = report.processes[h.process];
          const int64_t asked = report.processes[p].described_ns;
          // Leaves out another process whose held_until_ns lies before this one's described_ns. A
          // zero on either side turns the test off, and the process is kept.
          if (h.process != p && asked != 0 && by.held_until_ns != 0 && by.held_until_ns < asked) continue;
          if (h.process == p) {
            // This process lists each matching number, while another process is named once however
            // many descriptors it holds.
            here.push_back(h.fd);
          } else if (named.insert(h.process).second) {
            const Process& holder = report.processes[h.process];
            std::string name = "process " + std::to_string(holder.pid);
            const std::string program = program_name(holder.command);
            if (!program.empty()) name += " (" + program + ")";
            who.push_back(std::move(name));
          }
        }
        if (!here.empty()) {
          std::sort(here.begin(), here.end());
          std::string numbers;
          for (int n : here) numbers += (numbers.empty() ? "" : ", ") + std::to_string(n);
          who.insert(who.begin(), "this process (" + numbers + ")");
        }
        if (who.empty()) continue;
        std::string list;
        // Joins the names as "a, b and c", with this process first when it holds the other end
        // too.
        for (size_t i = 0; i < who.size(); ++i)
          list += (i == 0 ? "" : i + 1 == who.size() ? " and " : ", ") + who[i];
        fd.what += std::string(", ") + (other == End::kRead ? "read" : "write") + " end held by " + list;
      }
    }
  }
}

}  // namespace stacktally_run
