// A process's mirror region as its word that the process is the tree's. The
// probe makes a region in the process itself, at its load or at a fork, before
// a worker can drop its privileges: one owned by a uid the tool trusts, for a
// pid whose start time it holds, was made by that very process. So a log
// datagram from a pid that the tool cannot find in its tree any more (reaped
// by its own parent already, or sent after the wrapper left and only the
// keeper listens), and a record file of a uid the tool never saw the tree
// with, are taken on that word:
//  - a live process whose start time is the one its trusted region holds, or
//  - a process that has ended, whose trusted region says it dumped as the
//    sender's (or the file's) uid.
#ifndef STACKTALLY_RUN_REGION_WORD_H
#define STACKTALLY_RUN_REGION_WORD_H

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace stacktally_run {

// The start time of pid (field 22 of /proc/PID/stat, clock ticks since boot);
// 0 once it is gone.
uint64_t process_start_ticks(pid_t pid);

// Whether a region of pid in mirror_dir, owned by a uid that trusted_owner
// takes, vouches for a datagram that pid sent as uid.
bool region_vouches(const std::string& mirror_dir, pid_t pid, uid_t uid,
                    const std::function<bool(uid_t)>& trusted_owner);

// A fresh key for the region names of the tree's processes (probe/
// region_names.h): 16 hex digits from the kernel's random source, empty when
// it gives none.
std::string mirror_name_key();

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_REGION_WORD_H
