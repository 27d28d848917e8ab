#include "default_suppressions.h"

#include "installed.h"

#include <limits.h>
#include <unistd.h>

namespace stacktally_run {

std::string default_suppressions_path() {
  const std::string installed = beside_this_binary(std::string(STACKTALLY_RUN_BIN_TO_DATA) + "/default.supp");
  if (!installed.empty() && access(installed.c_str(), R_OK) == 0) return installed;
  if (access(STACKTALLY_RUN_SOURCE_SUPPRESSIONS, R_OK) == 0) return STACKTALLY_RUN_SOURCE_SUPPRESSIONS;
  return {};
}

bool load_all_suppressions(const Options& options, std::vector<Suppression>& out, std::string& why) {
  if (options.default_suppressions) {
    const std::string path = default_suppressions_path();
    // A tool without its data file still runs; it says so, since a run that
    // passes elsewhere may then fail on what the file would have taken.
    if (path.empty()) {
      complain("the built-in suppressions (default.supp) are not installed beside the tool");
    } else if (!load_suppressions(path, out, why)) {
      return false;
    }
  }
  for (const std::string& file : options.suppressions)
    if (!load_suppressions(file, out, why)) return false;
  return true;
}

}  // namespace stacktally_run
