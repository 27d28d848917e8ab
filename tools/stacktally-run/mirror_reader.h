// Reading the probe's mirror (probe/mirror_layout.h): one region per process
// image, readable at any moment, whatever ended the process.
#ifndef STACKTALLY_RUN_MIRROR_READER_H
#define STACKTALLY_RUN_MIRROR_READER_H

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "report.h"

namespace stacktally_run {

struct Image {
  std::string name;  // "p<pid>.<n>", which begins the names of its dump directories
  pid_t pid = 0;
  unsigned sequence = 0;
  uid_t uid = 0;
  bool exit_dumped = false;
  // In an exec call when last seen; replaced by the next image of its pid
  // (which then holds what it kept), or by a program the probe cannot enter.
  bool exec_pending = false;
  bool execed = false;
  std::string exec_into;  // the program of its last exec call
  unsigned lost_stacks = 0;    // stacks its file had no room for
  unsigned log_filed = 0;      // log records written beside the record files
  unsigned log_dropped = 0;    // log records that found no file either
  bool record_failed = false;  // its exit dump's record file was not written whole
  unsigned dumps = 0;
  int64_t dumped_ns = 0;  // when its last dump began (real-time clock), 0 if none
  std::string command;            // the arguments joined by spaces
  std::vector<std::string> argv;  // each argument as it was given
  std::string exec_program;  // what the image before an exec named
  std::vector<std::string> owners;  // whose the probe's own descriptors are
  std::vector<std::string> causes;  // objects without unwind tables, by number
  std::map<int, uint32_t> slots;  // every open descriptor's slot
  // Numbers the quarantine holds: open in the process's table, closed in the
  // program's eyes.
  std::set<int> quarantined;
  std::map<int, std::string> names;  // what the call that made it said it is
  // The stack of each index entry that has one written whole, in the order
  // its group was made.
  std::map<uint32_t, Group> stacks;
  std::vector<uint32_t> stack_order;
  // The misuses so far, as a record file's misuse groups (see misuses.h).
  std::vector<Group> misuses;
  // What in the region was not as the probe writes it (cut short, numbers out
  // of range, text that is no stack): the report says so beside the section.
  std::vector<std::string> damage;
  uid_t owner = 0;  // the region file's owner, as the kernel has it
  uint64_t start_ticks = 0;  // the process's start time, in the kernel's clock ticks
  // The effective uid it had at its last dump, as the probe wrote it.
  bool dump_uid_known = false;
  uid_t dump_uid = 0;
};

// Where a region's bytes come from: up to length bytes at offset into `into`,
// the count read returned (short past the end of the bytes). A region is read
// into the tool's own memory this way, never mapped: a program can cut its
// file at any moment, and a mapped page past the new end would kill the tool.
using RegionRead = std::function<size_t(uint64_t offset, void* into, size_t length)>;

// Fills image from a region's bytes; whatever does not hold goes to
// image.damage. False when the bytes are not a mirror region at all (another
// file, or one whose header the probe has not written yet).
bool parse_region(const RegionRead& read, Image& image);

// Whether a region file may be read: owner is its owner as the kernel has it.
using RegionTrust = std::function<bool(pid_t pid, uid_t owner)>;

// A region in the mirror directory that was not read, and why.
struct Refused {
  std::string name;
  std::string why;
};

// Every image in dir (an exec, or a reused pid, makes a newer one of a pid),
// by pid and then in the order they ran. Regions that are not the mirror's are
// skipped; a file that is not a plain regular file of its own (a link, a hard
// link, a FIFO), or whose owner trusted refuses, is not read at all and goes
// to *refused, so that it can neither stand for nor hide an image of that pid.
// With only, the images of that pid alone.
std::vector<Image> read_mirror(const std::string& dir, const RegionTrust& trusted,
                               std::vector<Refused>* refused, pid_t only = 0);

// The pids that have a region in dir, by name alone (nothing is opened).
std::set<pid_t> pids_with_regions(const std::string& dir);

// The image's groups as a record file's account gives them: one per origin and
// stack, the account's figures included. With open_now (the kernel's table at
// this moment) every open descriptor is counted, the mirror giving what it
// knows of each; without it, what the mirror holds. Each group lists its
// descriptors' numbers; what they are is not in the mirror.
std::vector<Group> account_of(const Image& image, const std::vector<int>* open_now);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_MIRROR_READER_H
