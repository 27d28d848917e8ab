// The text an image leaves for the next one: the exec record (and the
// hand-over of a child that shares the descriptor table, in the same form).
// Written by a process of the program's tree, which may be anything, and read
// at start-up and at each dump: the reader takes it line by line within the
// bytes it was given, allocating nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stack_groups.h"

namespace probe::exec_record {

constexpr size_t kText = size_t{1} << 16;
constexpr uint32_t kMaxGroups = 128;
// The numbers whose group is kept: those the probe keeps call sites for.
constexpr size_t kNumbers = size_t{1} << 16;
constexpr size_t kObjects = 64;
constexpr size_t kPath = 1024;

// One stack text per group, and the group of each descriptor number it kept.
// Each group's frame lines are followed by the objects of its frames, numbered
// for the group alone as the mirror keeps them ("== objects 0 ..." and
// "== object K PATH"): text_length takes them in, frames_length the frame lines
// only. The paths are copied out, one copy per distinct path, so that a dump
// can name them.
struct Record {
  char text[kText];
  char program[512];
  const char* frames[kMaxGroups];
  size_t frames_length[kMaxGroups];
  size_t text_length[kMaxGroups];
  uint32_t frame_count[kMaxGroups];
  uint32_t groups;
  uint8_t group_of[kNumbers];  // group + 1; 0 for none
  // Per group and frame, the group's own object number + 1 (0: unknown); per
  // group and object number, the copy of its path + 1.
  uint8_t object_of[kMaxGroups][stacktally::kMaxFrames];
  uint8_t path_of[kMaxGroups][stacktally::kMaxFrames];
  char paths[kObjects][kPath];
  uint32_t path_count;
};

// What a hand-over's "stamp FD NS" lines are weighed against: the reader of
// the record decides which stamp wins a number, and so whether the group of
// a later "fds" line takes it.
struct Stamps {
  void (*stamp)(int fd, uint64_t at, uint8_t mark);
  bool (*won)(int fd, uint8_t mark);
};

// The lines from p to end (which lie in record.text): "exec into PROGRAM",
// then per group "group", its frame lines, its object lines, "fds N N...".
// Each group is appended to the record, and each number of an "fds" line gets
// its group in group_of (kNumbers long); with a mark (a hand-over), "stamp"
// lines are taken too, "exec into" is not, and a number gets its group only
// where stamps->won says so. A cut last line is left out.
void parse(Record& record, const char* p, const char* end, uint8_t* group_of, uint8_t mark,
           const Stamps* stamps);

}  // namespace probe::exec_record
