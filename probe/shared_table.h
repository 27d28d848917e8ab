// A child of clone(CLONE_FILES) without CLONE_VM shares its parent's
// descriptor table but has a copy of the parent's memory, records included
// (see shared_table.cpp). Async-signal-safe.
#ifndef STACKTALLY_PROBE_SHARED_TABLE_H
#define STACKTALLY_PROBE_SHARED_TABLE_H

#include <stddef.h>
#include <stdint.h>

namespace probe::shared_table {

// Numbers from here up carry no stamp: they are not handed over.
inline constexpr unsigned kStamped = 8448;

// Whether the table of this process is, or was, shared with such a child
// (true in the child too).
bool active();
// Stamps a make or a close of fd (or of a range) with the time, while active.
void stamp(int fd);
void stamp_range(unsigned first, unsigned last);
// The last make or close of fd by this process, 0 for none since sharing.
uint64_t stamp_of(int fd);

// In such a child: its descriptors are its parent's, reported there.
bool in_sharer();
// Made by this child since its clone, by a call it recorded.
bool made_here(int fd);
// In such a child: writes the stacks of what it made and left open, for its
// parent's dump to take (instead of a dump of its own).
void hand_over();

// Around clone or clone3 made through syscall(): the child returns where its
// parent does, with a copy of the stack. before says whether the child will
// share the table; after, in both, takes what the call gave.
bool before_raw_clone(unsigned long long flags);
void after_raw_clone(long result);

// Before a call that gives this process a table of its own (close_range with
// CLOSE_RANGE_UNSHARE, unshare(CLONE_FILES)): a child sharing its parent's
// hands over what it made there, once and for all.
void leaving_table();

// The parent's children that share its table, for its dump to read.
size_t sharers(const int** pids);

}  // namespace probe::shared_table

#endif  // STACKTALLY_PROBE_SHARED_TABLE_H
