// Distinct code paths that record a stack, told apart by their frame names.
#ifndef STACKTALLY_TESTS_CODE_PATHS_H
#define STACKTALLY_TESTS_CODE_PATHS_H

namespace code_paths {

// Each calls add_backtrace(index) from a frame of its own (never inlined, never
// a tail call), so the recorded stack starts in it.
void record_via_alpha(int index);
void record_via_beta(int index);
// Calls itself depth times, then records.
void record_at_depth(int index, int depth);

}  // namespace code_paths

#endif  // STACKTALLY_TESTS_CODE_PATHS_H
