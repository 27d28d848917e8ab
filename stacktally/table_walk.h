// The one walk over every slot of stack_traces, shared by the load-time
// reservation, clear_backtraces and the dumps.
#ifndef STACKTALLY_TABLE_WALK_H
#define STACKTALLY_TABLE_WALK_H

#include <cstdint>

#include <stacktally/stacktally.h>

namespace stacktally {

// Calls visit(index, entry) for the indices 0, 1, 2, ... in ascending order up
// to the table's walk_limit(), which is read afresh before every index after
// the first: a walk that is under way when the overflow block is published goes
// on into the block. Within a walk at() always finds a slot and never creates
// the block. visit decides what to lock; the walk itself takes no lock and
// neither allocates nor logs.
template <typename Visit>
inline void walk_table(Visit&& visit) {
  uint32_t index = 0;
  do {
    visit(index, *stack_traces.at(index));
  } while (++index < stack_traces.walk_limit());
}

}  // namespace stacktally

#endif  // STACKTALLY_TABLE_WALK_H
