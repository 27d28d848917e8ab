// The interning table's lock, for the fork handlers: a child must not inherit
// it held by a thread that does not exist there.
#ifndef STACKTALLY_UNWIND_STRING_INTERN_H
#define STACKTALLY_UNWIND_STRING_INTERN_H

namespace unwindstack::internal {

// Taken before fork and released after it, in the parent and in the child,
// so that the child's copy of the table is whole and unlocked.
void LockInternTableForFork();
void UnlockInternTableAfterFork();

}  // namespace unwindstack::internal

#endif  // STACKTALLY_UNWIND_STRING_INTERN_H
