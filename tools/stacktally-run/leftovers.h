// A wrapper killed together with its janitor (a whole cgroup stopped, say)
// leaves its mirror directory in /dev/shm. Each wrapper holds a lock on its
// own mirror directory for as long as it lives, and the next run removes the
// directories of this uid that no wrapper holds. The lock, not a pid, tells
// the living from the dead: a pid may be reused or belong to another pid
// namespace, and an emulator shows a process other figures of itself than
// /proc shows others.
#ifndef STACKTALLY_RUN_LEFTOVERS_H
#define STACKTALLY_RUN_LEFTOVERS_H

#include <string>

namespace stacktally_run {

// Only a directory named so is ever judged: older versions hold no lock.
inline constexpr char kHeldPrefix[] = "stacktally-run.held.";

// Makes a new mirror directory under base, locked by the returned descriptor
// (-1 on failure), which the caller keeps open for its whole run. It appears
// under its final name only once locked, so that no other run takes it for
// a leftover in between.
int make_held_directory(const std::string& base, mode_t mode, std::string* path);

// Removes every directory in base named as above, owned by this uid, that no
// wrapper holds. Returns how many went.
int remove_leftovers(const std::string& base);

// An output directory the tool made itself under $TMPDIR or /tmp is the same
// kind of leftover once a wrapper and its janitor were killed together, but a
// finished run's must stay: it holds the records and the report. So the
// wrapper holds a lock on it as on the mirror directory, and a marker file of
// its own inside says the run has not finished; the marker goes when the
// report is out.
inline constexpr char kOutputPrefix[] = "stacktally-run.";
inline constexpr char kUnfinished[] = ".stacktally-run.unfinished";

// Locks dir (made by this run) and marks it unfinished; the descriptor that
// holds the lock, or -1.
int hold_output_directory(const std::string& dir);
// The report is out: the marker goes, and so does the lock.
void output_finished(int held);
// Removes every directory in base named kOutputPrefix + six characters, owned
// by this uid, that holds this uid's unfinished marker and that no wrapper
// holds. Returns how many went.
int remove_unfinished_outputs(const std::string& base);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_LEFTOVERS_H
