// Folded stacks, the input of flame-graph tools (flamegraph.pl, inferno,
// speedscope): one line per group, "ROOT;OUTER;...;FRAME0 COUNT", outermost
// first, weighted by the group's descriptors. ROOT is the process's program
// name, so that the processes of a tree stay apart.
//
// Every group the report counts is there, whatever --top cuts from the text:
// an inlined function is a frame of its own above the one it was inlined into,
// a frame without a name is "[OBJECT]" (its object's file name) or "??", and a
// group without a stack is one frame naming its origin ("[unseen]"). A ';' in a
// name would split the frame and becomes ':'; control characters become ' '.
#ifndef STACKTALLY_RUN_FOLDED_H
#define STACKTALLY_RUN_FOLDED_H

#include <string>

#include "report.h"

namespace stacktally_run {

std::string render_folded(const Report& report);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_FOLDED_H
