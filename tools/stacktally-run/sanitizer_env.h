// What a program built with a sanitizer needs in its environment to run under
// the probe as it runs bare.
#ifndef STACKTALLY_RUN_SANITIZER_ENV_H
#define STACKTALLY_RUN_SANITIZER_ENV_H

#include <string>
#include <vector>

#include "suppressions.h"

namespace stacktally_run {

// The environment with AddressSanitizer's start-up check of the library
// order turned off, unless the user set it themselves (see the .cpp file).
// env holds NAME=VALUE entries.
void allow_probe_before_asan(std::vector<std::string>& env);

// Entries, after the user's, for the descriptors that a sanitizer's runtime
// makes for itself (its symbolizer's pipes, the files it reads for a report):
// they are not the program's, and must not fail a run either.
void add_runtime_suppressions(std::vector<Suppression>& entries);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_SANITIZER_ENV_H
