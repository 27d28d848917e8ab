// A process image that exec'd: its section says what replaced it, since the
// descriptors it kept are counted in the next image's own.
#ifndef STACKTALLY_RUN_EXEC_IMAGES_H
#define STACKTALLY_RUN_EXEC_IMAGES_H

#include <string>

#include "mirror_reader.h"

namespace stacktally_run {

// True for an image that an exec replaced (or was replacing when last seen);
// its note then says into what, and why no later image of the pid reports
// when the probe could not enter that program.
bool exec_replaced(const Image& image, std::string& note);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_EXEC_IMAGES_H
