// How the wrapper ends once its report is out: as the program ended, so that a
// shell, make or a CI runner sees what it would see without the wrapper.
#ifndef STACKTALLY_RUN_ENDING_H
#define STACKTALLY_RUN_ENDING_H

namespace stacktally_run {

// Whether sig's default action writes a core.
bool dumps_core(int sig);

// Ends this process by sig with its default action. A signal that would write a
// core writes none of the wrapper's: the program's own core, if any, is the one
// worth having. Falls back to exit status 128+sig should the signal not end it.
[[noreturn]] void die_of(int sig);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_ENDING_H
