// The names of the directories each dump of a process image is written to,
// "p<pid>.<n>.<k>.<program>" (probe/dump_names.h): made by the probe, found
// again here from the same mirror header.
#ifndef STACKTALLY_RUN_DUMP_DIRS_H
#define STACKTALLY_RUN_DUMP_DIRS_H

#include <sys/types.h>

#include <string>

#include "mirror_reader.h"

namespace stacktally_run {

// The program part of the names of an image's dump directories.
std::string dump_program_part(const Image& image);

// The directory of an image's dump k.
std::string dump_directory_of(const Image& image, unsigned k);

// A dump directory's name: image n of pid, its dump k. False for any other
// name, a program part the probe could not have made included.
bool parse_dump_directory(const std::string& name, pid_t& pid, unsigned& image, unsigned& dump);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_DUMP_DIRS_H
