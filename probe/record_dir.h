// The directory the probe writes its files into (record files, exec and spawn
// records, the log's fallback file), reached one level at a time: each level
// is opened relative to the one above it, never through a link that another
// uid could have planted, so that a name swapped in anywhere along the path
// cannot send a write elsewhere. Raw system calls only: a dump may run in a
// signal handler or a forked child.
#ifndef STACKTALLY_PROBE_RECORD_DIR_H
#define STACKTALLY_PROBE_RECORD_DIR_H

namespace probe {

// A descriptor of the directory at path (O_PATH), or a negative error number.
// A level that is a symbolic link is followed only when root or this uid owns
// it (as /var/run is one). With make_last a missing last level is made (mode
// 0755); with own_last the last level must be a directory of this uid, as one
// the probe has just made is.
int open_record_dir(const char* path, bool make_last, bool own_last);

// Opens dir/name with flags (O_NOFOLLOW, O_CLOEXEC and O_NONBLOCK added)
// without following a link at any level: in one openat2 call where the kernel
// has it, else (an emulator without it) through the walk above. With one
// descriptor number left and no openat2, only the last level is opened
// without following: the walk needs two numbers at once. A negative error
// number on failure.
int open_in_record_dir(const char* dir, const char* name, int flags, int mode, bool own_dir);

// Opens dir/name for writing as above, without truncating, and keeps it only
// when it is a regular file of this uid with no other name; then empties it
// (a file that holds nothing is left as it is).
// With make_dir a missing dir (the last level only) is made first.
int open_record_file(const char* dir, const char* name, bool make_dir, bool own_dir);

// A regular file of this uid with no other name.
bool own_plain_file(long fd, bool* empty = nullptr);

// This process's effective uid (all 32 bits of it on 32-bit ARM as well).
unsigned effective_uid();

}  // namespace probe

#endif  // STACKTALLY_PROBE_RECORD_DIR_H
