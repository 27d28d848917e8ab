// Where a run leaves its files: the output directory and the files the wrapper
// writes itself (the log, the report). Planted links and FIFOs at their names
// must not redirect or hang a run, whoever planted them.
#ifndef STACKTALLY_RUN_OUTPUT_H
#define STACKTALLY_RUN_OUTPUT_H

#include <cstdio>
#include <string>

namespace stacktally_run {

// Makes dir and every missing level above it (a new directory under $TMPDIR
// or /tmp when dir is empty), proves that a file can be made in it and turns
// dir into its real path. A directory made here that processes of other uids
// must write into (the wrapper runs as root, and a program may drop to another
// uid) is made writable by all, sticky, and not listable by others. False after
// saying why.
bool prepare_output(std::string& dir, bool shared_with_other_uids);

// Opens path for writing without following a link at its last component; a
// new file is made with O_EXCL, an existing one must be a regular file. append
// keeps what it holds, otherwise it is emptied. Null with errno set on failure.
FILE* open_output_file(const std::string& path, bool append);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_OUTPUT_H
