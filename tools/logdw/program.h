// Finding and starting someone's program: the one PATH lookup of the tools.
// Needed by anything that runs a program by name (logdw-listen, stacktally-run,
// the tests); it knows nothing of sandboxes.
#ifndef STACKTALLY_TOOLS_LOGDW_PROGRAM_H
#define STACKTALLY_TOOLS_LOGDW_PROGRAM_H

#include <string>
#include <vector>

namespace logdw {

// What execvp would run for name: name itself when it holds a '/', otherwise
// the first executable file of that name in PATH (an unset PATH means
// /usr/local/bin:/usr/bin:/bin, an empty entry the current directory). Unlike
// execvp it never hands a file the kernel refused to the shell as a script.
// On failure returns false with the reason in error: ENOENT when nothing was
// found, else the first other failure met (EACCES, EISDIR...).
bool find_program(const std::string& name, std::string& path, int& error);

// Replaces the process with argv[0] (looked up in PATH), run with argv. Where
// the kernel cannot run the program itself (a foreign architecture under
// qemu-user, with no binfmt handler), runs it through the emulator that the
// build was configured with. Returns 127 after printing why, only on failure.
int exec_program(const std::vector<std::string>& argv);

}  // namespace logdw

#endif  // STACKTALLY_TOOLS_LOGDW_PROGRAM_H
