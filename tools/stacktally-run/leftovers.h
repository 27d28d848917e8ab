// A wrapper killed with its janitor (a whole cgroup stopped, say) leaves its
// mirror directory in /dev/shm. Each run's mirror directory is named after the
// wrapper that made it, "stacktally-run.<pid namespace>.<pid>.<start>.XXXXXX"
// (its pid namespace's inode, and its start time in clock ticks since boot,
// so that a reused pid is not taken for it), and the next run removes those
// of this uid whose wrapper is gone. One of another pid namespace is never
// judged: its wrapper cannot be seen from here.
#ifndef STACKTALLY_RUN_LEFTOVERS_H
#define STACKTALLY_RUN_LEFTOVERS_H

#include <sys/types.h>

#include <string>

namespace stacktally_run {

inline constexpr char kRunDirPrefix[] = "stacktally-run.";

// "<pid namespace>.<pid>.<start>" of the calling process; empty when /proc
// cannot say.
std::string run_tag();

// The start time of pid in clock ticks since boot, from /proc; 0 once it is gone.
unsigned long long start_time_of(pid_t pid);

// Removes every directory in base named as above, owned by this uid, of this
// pid namespace, whose wrapper no longer runs. Returns how many went.
int remove_leftovers(const std::string& base);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_LEFTOVERS_H
