// The run record's reader on arbitrary bytes: the file lies in the output
// directory, where the program's processes can write. Checked: what it reads,
// written again and read back, is what it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "run_record.h"

using stacktally_run::parse_run_record;
using stacktally_run::RunRecord;

namespace {

void check(bool condition) {
  if (!condition) abort();
}

bool same(const RunRecord& a, const RunRecord& b) {
  if (a.argv != b.argv || a.mirrors != b.mirrors || a.exit_status != b.exit_status || a.term_signal != b.term_signal ||
      a.processes.size() != b.processes.size())
    return false;
  for (size_t i = 0; i < a.processes.size(); ++i)
    if (a.processes[i].pid != b.processes[i].pid || a.processes[i].command != b.processes[i].command ||
        a.processes[i].running != b.processes[i].running)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RunRecord first;
  const bool named = parse_run_record(std::string_view(reinterpret_cast<const char*>(data), size), first);
  check(named == !first.argv.empty());
  for (const auto& p : first.processes) check(p.pid > 0);
  check(first.exit_status >= 0 && first.exit_status <= 255 && first.term_signal >= 0 && first.term_signal <= 255);
  RunRecord again;
  check(parse_run_record(stacktally_run::format_run_record(first), again) == named);
  check(same(first, again));
  return 0;
}
