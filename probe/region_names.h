// The names of the mirror's regions. "p<pid>.<n>", n the first free number,
// tells the reader the order of a pid's images (an exec makes the next one).
// As root the mirror directory is writable by every uid, so another user who
// can guess a pid could take all its numbers first and leave the process
// without a mirror. Past the first name another uid holds, the numbers come
// from a key that the tool gives its tree alone (STACKTALLY_PROBE_MIRROR_KEY,
// in no other user's view: the directory is not listable by them, and the
// environment of a process is readable by its own uid only): still rising, so
// that the order holds, but not to be foreseen.
#ifndef STACKTALLY_PROBE_REGION_NAMES_H
#define STACKTALLY_PROBE_REGION_NAMES_H

#include <sys/types.h>

namespace probe::region_names {

// The plain numbers 0 to kPlain - 1 are tried first.
inline constexpr unsigned kPlain = 1000;
// Then this many keyed ones.
inline constexpr unsigned kKeyed = 63;

// Reads the key from the environment; called at load.
void load_key();
bool have_key();
// The i-th keyed number for pid (i < kKeyed): above every plain one and above
// the keyed ones before it.
unsigned keyed(pid_t pid, unsigned i);

}  // namespace probe::region_names

#endif  // STACKTALLY_PROBE_REGION_NAMES_H
