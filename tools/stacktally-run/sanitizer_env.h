// What a program built with a sanitizer needs in its environment to run under
// the probe as it runs bare.
#ifndef STACKTALLY_RUN_SANITIZER_ENV_H
#define STACKTALLY_RUN_SANITIZER_ENV_H

#include <string>
#include <vector>

namespace stacktally_run {

// The environment with AddressSanitizer's start-up check of the library
// order turned off, unless the user set it themselves (see the .cpp file).
// env holds NAME=VALUE entries.
void allow_probe_before_asan(std::vector<std::string>& env);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_SANITIZER_ENV_H
