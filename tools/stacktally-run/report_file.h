// The files a user names for the report (-r) and the folded stacks: whatever
// file the shell would write to with '>', devices and pipes included.
#ifndef STACKTALLY_RUN_REPORT_FILE_H
#define STACKTALLY_RUN_REPORT_FILE_H

#include <cstdio>
#include <string>

namespace stacktally_run {

// The descriptor a name such as /dev/stdout, /dev/fd/N or /proc/self/fd/N
// stands for in this process; -1 for any other name.
int descriptor_named(const std::string& path);

// Opens path for writing, as the user asked for it by name:
// - /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N: a copy of that
//   descriptor, so the report goes where the descriptor goes, appended to a
//   file the caller opened with '>>' rather than emptying it;
// - a character device or a FIFO: opened as it is, never truncated;
// - anything else (a link at the name refused): as open_output_file (made with O_EXCL, or a regular file
//   emptied).
// nullptr with errno set when it cannot be written.
FILE* open_report_file(const std::string& path, bool append);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_REPORT_FILE_H
