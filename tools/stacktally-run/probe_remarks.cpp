/*
 * Collects short remarks on what went wrong for a process, from the counters of a mirror image and
 * from the notes inside a record file, and lists the log files left in the record directory. The
 * functions share no state, but remarks_of and unsent_log_files both spell out the log file's
 * prefix, so the two must change together.
 */
#include "probe_remarks.h"

#include <dirent.h>

#include <algorithm>

namespace stacktally_run {
namespace {

std::string records(unsigned n) { return std::to_string(n) + (n == 1 ? " log record" : " log records"); }

}  // namespace

std::vector<std::string> remarks_of(const Image& image, const std::string& dir) {
  std::vector<std::string> remarks;
  if (image.record_failed)
    remarks.push_back("its exit dump could not write its record file; this account is its mirror's");
  if (image.lost_stacks != 0)
    remarks.push_back("its mirror had no room for " + std::to_string(image.lost_stacks) +
                      (image.lost_stacks == 1 ? " stack" : " stacks"));
  if (image.log_filed != 0)
    remarks.push_back(records(image.log_filed) + " missed the log receiver and went to " + dir +
                      "/stacktally.log.p" + std::to_string(image.pid));
  if (image.log_dropped != 0)
    remarks.push_back(records(image.log_dropped) + " missed the log receiver and were dropped (no file could be made)");
  return remarks;
}

std::vector<std::string> remarks_in_record(std::string_view contents) {
  static constexpr std::string_view kNote = "== note ";
  std::vector<std::string> remarks;
  // A last line without its newline is left out: "== note a\n== note b" gives only "a".
  for (size_t at = 0; at < contents.size();) {
    size_t end = contents.find('\n', at);
    if (end == std::string_view::npos) break;
    const std::string_view line = contents.substr(at, end - at);
    if (line.substr(0, kNote.size()) == kNote) remarks.emplace_back(line.substr(kNote.size()));
    at = end + 1;
  }
  return remarks;
}

std::vector<std::string> unsent_log_files(const std::string& dir) {
  static constexpr std::string_view kPrefix = "stacktally.log.p";
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      const std::string_view name = entry->d_name;
      // The name must be longer than the prefix, so a file with nothing after it is not listed.
      if (name.size() > kPrefix.size() && name.substr(0, kPrefix.size()) == kPrefix)
        files.push_back(dir + "/" + std::string(name));
    }
    closedir(d);
  }
  // readdir gives no set order; this one is by text, so p10 comes before p9.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace stacktally_run
