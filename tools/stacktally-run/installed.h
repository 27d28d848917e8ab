// Where the tool's installed parts lie: relative to the running binary, so
// that an installed tree works wherever its prefix is.
#pragma once

#include <string>

namespace stacktally_run {

// The directory of the running binary, then "/" and relative; empty when the
// binary's path cannot be read.
std::string beside_this_binary(const std::string& relative);

}  // namespace stacktally_run
