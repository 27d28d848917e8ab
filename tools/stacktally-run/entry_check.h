// Whether the probe can enter a program at all. The loader ignores LD_PRELOAD
// in a program that gains privileges when it starts (set-uid, set-gid, file
// capabilities), and a static binary has no loader to read it; saying so
// before the start beats a report that only says the program never dumped.
#ifndef STACKTALLY_RUN_ENTRY_CHECK_H
#define STACKTALLY_RUN_ENTRY_CHECK_H

#include <string>

namespace stacktally_run {

// Empty when the probe can enter the program at path (or the file cannot be
// read to tell, which the exec will report); otherwise why it cannot, as a
// phrase: "it is set-uid (owner 0)", "it is statically linked". A script is
// judged by its interpreter.
std::string why_probe_cannot_enter(const std::string& path);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_ENTRY_CHECK_H
