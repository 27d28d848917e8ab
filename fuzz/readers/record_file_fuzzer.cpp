// A record file as any process of the tree (or, as root, any user) may leave
// it: parsed, checked, put in a report and rendered both ways.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "record_reader.h"
#include "report.h"

using namespace stacktally_run;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Process process;
  process.pid = 1;
  process.record_file = "/fuzz/track_u0_p1";
  process.groups = parse_record_file(text);
  process.damage = record_file_damage(text);
  drop_interceptor_frames(process.groups);
  sort_by_count(process.groups);
  for (size_t i = 1; i < process.groups.size(); ++i)
    if (process.groups[i - 1].count < process.groups[i].count &&
        shown_by_default(process.groups[i - 1].origin) == shown_by_default(process.groups[i].origin) &&
        process.groups[i - 1].origin.empty() && process.groups[i].origin.empty())
      std::abort();  // sorted most first
  Report report;
  report.program = "fuzz";
  report.when = "exit";
  report.finished = true;
  report.processes.push_back(process);
  for (size_t top : {size_t{0}, size_t{1}, size_t{1000}}) {
    const std::string textual = render_text(report, top);
    const std::string json = render_json(report, top);
    if (json.empty() || json.back() != '\n' || json.find('\n') != json.size() - 1) std::abort();
  }
  return 0;
}
