// Each group's descriptors in the report: the record file's "== fds" and
// "== fd" lines (see report.h), the text that shows them under a group, and
// the other ends of pipes held across the process tree.
#ifndef STACKTALLY_RUN_GROUP_FDS_H
#define STACKTALLY_RUN_GROUP_FDS_H

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "report.h"

namespace stacktally_run {

// Gathers the descriptor lines of one record file while it is parsed, and
// gives them to their groups once every group is there: a line names a group
// by its place among the file's groups (the stack blocks and the account's
// "== group" lines, from 0), or an origin for that origin's descriptors
// outside them (the groups the parser adds last).
class FdLineReader {
 public:
  // Call for every group a heading opens, in the order of the file.
  void group_opened(size_t index) { blocks_.push_back(index); }
  // True when line (without its newline) is a descriptor line; it is kept.
  bool take(std::string_view line);
  // Hands what was kept to groups; the groups of an origin are those past
  // the last one a heading opened.
  void apply(std::vector<Group>& groups) const;

 private:
  struct Lines {
    std::vector<int> fds;
    std::vector<DescribedFd> described;
  };
  std::vector<size_t> blocks_;
  std::map<std::string, Lines, std::less<>> by_key_;
};

// "3, 5-9, 12 (7 more)": at most eight runs; unknown more numbers are counted in
// the "more" too.
std::string fold_fds(const std::vector<int>& fds, size_t unknown = 0);

// The lines under a group's heading that name its descriptors, each line
// starting with indent: one per described descriptor, then the numbers of the
// rest folded, or "descriptors N, M" when none is described. Empty when the
// group lists none.
std::string descriptor_lines(const Group& group, const std::string& indent);

// Where another process of the report (or the same one) holds the other end of
// a pipe that a described descriptor is an end of, says who after its text:
// "pipe inode 219523 (write end), read end held by process 1234 (cat)".
void name_pipe_ends(Report& report);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_GROUP_FDS_H
