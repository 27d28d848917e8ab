// The suppressions that ship with the tool: descriptors that language
// runtimes and common tools hold for their whole life by design. Each entry of
// the file says whose it is and why it is held.
#ifndef STACKTALLY_RUN_DEFAULT_SUPPRESSIONS_H
#define STACKTALLY_RUN_DEFAULT_SUPPRESSIONS_H

#include <string>
#include <vector>

#include "options.h"
#include "suppressions.h"

namespace stacktally_run {

// The installed file (share/stacktally/default.supp beside the tool's prefix),
// else the source tree's for a tool run from its build tree; empty when
// neither is there.
std::string default_suppressions_path();

// The built-in entries (unless --no-default-suppressions), then every
// --suppressions file in order. False with why set.
bool load_all_suppressions(const Options& options, std::vector<Suppression>& out, std::string& why);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_DEFAULT_SUPPRESSIONS_H
