// The probe's mirror: a shared-memory region per process image that holds what
// a report prints (each open descriptor's group of identical stacks, and that
// stack as text), kept current by the probe and read by stacktally-run at any
// moment, whatever ended the process: a SIGKILL leaves the region as it was.
// Shared by the probe (the only writer) and stacktally-run (a reader), so that
// the two cannot disagree on a field.
//
// Concurrency: the writer never waits for a reader and takes no lock of its
// own; a reader sees each 32-bit field whole. A descriptor's slot names an
// index entry, the entry names a group, and a group's text is written before
// the group is published; so a reader that follows the chain sees either
// nothing yet or a whole stack. A reader maps the file read-only and reads
// 32-bit fields only (64-bit atomics need not be single loads everywhere).
#ifndef STACKTALLY_PROBE_MIRROR_LAYOUT_H
#define STACKTALLY_PROBE_MIRROR_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "fd_account.h"

namespace mirror {

inline constexpr uint32_t kMagic = 0x7274736d;  // "mstr"
inline constexpr uint32_t kVersion = 8;

// Descriptors 0 to kDescriptors - 1 are mirrored; the tracker itself keeps
// fewer (its index space ends below this).
inline constexpr uint32_t kDescriptors = 8448;
// Distinct stacks of the descriptors open at once in a process image; a stack
// whose last descriptor closed gives its group back. More are counted, not kept.
inline constexpr uint32_t kGroups = 1024;
// The stack index: twice the groups, so that a probe ends soon.
inline constexpr uint32_t kIndex = 2 * kGroups;
inline constexpr uint32_t kGroupText = 4096 - 12;
// What the call that made a descriptor said it is: a NUL-terminated text.
inline constexpr uint32_t kNameText = 128;

// A descriptor slot is one word, stored whole: 0 while the number is closed,
// else kOpen, the facts the probe knows about it, for the probe's own which of
// the header's names is its owner's, and in the low bits its stack's index
// entry + 1 (0 without a stack). The facts are the account's, so that the
// reader gives the descriptor its origin by the same decision as a dump does.
inline constexpr uint32_t kClosed = 0;
inline constexpr uint32_t kOpen = 1u << 31;
inline constexpr uint32_t kOwn = 1u << 30;
inline constexpr uint32_t kInherited = 1u << 29;
inline constexpr uint32_t kExecKept = 1u << 28;   // with kInherited
inline constexpr uint32_t kFromParent = 1u << 27;
inline constexpr uint32_t kInSignal = 1u << 26;
inline constexpr uint32_t kBaseline = 1u << 25;
// Made by code without unwind tables: its stack, if any, is the caller's frame
// alone, and the owner bits name the object (the header's causes) that lacks
// them.
inline constexpr uint32_t kNoUnwind = 1u << 24;
// Not open as far as the program knows: a placeholder of the quarantine (see
// probe/quarantine.h), which keeps a closed number from being handed out.
// Never with kOpen: a reader passes over it, as over a closed one.
inline constexpr uint32_t kQuarantined = 1u << 23;
inline constexpr uint32_t kOwnerShift = 16;
inline constexpr uint32_t kOwnerMask = 0x7u << kOwnerShift;
inline constexpr uint32_t kOwners = 8;
inline constexpr uint32_t kCauses = 4;
inline constexpr uint32_t kEntryMask = 0x0000ffffu;
inline constexpr uint32_t kNoRoom = kEntryMask;  // its stack found no free group
// An index entry's group: group + 1; 0 while its text is written.
inline constexpr uint32_t kNoGroup = 0xfffffffeu;  // no free group was left

static_assert(kIndex < kNoRoom);

// The account's facts of a slot; has_stack when the probe recorded one, even
// if the mirror found no room for its text.
inline fieldprobe::FdFacts facts_of(uint32_t slot) {
  fieldprobe::FdFacts facts;
  facts.own = (slot & kOwn) != 0;
  facts.inherited = (slot & kInherited) != 0;
  facts.exec_kept = (slot & kExecKept) != 0;
  facts.from_parent = (slot & kFromParent) != 0;
  facts.in_signal = (slot & kInSignal) != 0;
  facts.baseline = (slot & kBaseline) != 0;
  facts.has_stack = (slot & kEntryMask) != 0;
  return facts;
}

enum State : uint32_t {
  kRunning = 1,
  kExitDump = 2,  // the exit dump has run: the record file is the final word
  // In an exec call: the next image of the pid marks it kExeced once it runs
  // under the probe. One left so had its exec replaced by a program the probe
  // could not enter (set-uid, static, or started without the probe).
  kExecPending = 3,
  kExeced = 4,
};

struct alignas(4096) Header {
  uint32_t magic;
  uint32_t version;
  int32_t pid;
  uint32_t uid;           // at creation
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> dumps;       // dumps made so far; dump N goes to "<region>.<N>"
  std::atomic<uint32_t> next_group;  // groups taken (may pass kGroups: those found no room)
  std::atomic<uint32_t> high_fd;     // the highest descriptor slot ever set, + 1
  uint32_t command_length;
  // The command line, arguments separated by zero bytes (an argument holds
  // none, so a reader gets each one back whole), cut at the array's end.
  char command[2048];
  // The program the image before an exec named, for its kept descriptors.
  char exec_program[512];
  // The program of the last exec call (the next image's, once kExeced).
  char exec_into[256];
  // The process's start time (the kernel's, in clock ticks since boot): an
  // exec keeps it and a reused pid does not, so an image tells an exec that
  // no wrapper saw from a process before it under the same pid.
  uint64_t start_ticks;
  // When the last dump began, in nanoseconds of the real-time clock, as two
  // halves (a reader reads 32-bit fields only); 0 before any.
  std::atomic<uint32_t> dumped_high;
  std::atomic<uint32_t> dumped_low;
  // Whose the probe's own descriptors are ("libunwind.so.8"...), by number.
  char owners[kOwners][64];
  // The objects without unwind tables that kNoUnwind slots name, by number
  // (a path longer than the array is cut: the header holds one page, the
  // counters below included).
  char causes[kCauses][172];
  // Stacks that found no room (the file could not grow: a full file system, a
  // file-size limit), and descriptors whose slot was not written for that.
  std::atomic<uint32_t> lost_stacks;
  // The library's log records that the receiver did not take: written to a
  // file in the record directory, or dropped where no file could be made.
  std::atomic<uint32_t> log_filed;
  std::atomic<uint32_t> log_dropped;
  // Set when the exit dump ran but its record file could not be written
  // whole: this region is then the process's only account.
  std::atomic<uint32_t> record_failed;
  // The effective uid the process had at its last dump, once dump_uid_set is
  // 1: a worker that dropped to another uid after this region was made writes
  // its record file as that uid, and the region, made before the drop and so
  // owned by the tree's uid, vouches for it.
  std::atomic<uint32_t> dump_uid;
  std::atomic<uint32_t> dump_uid_set;
};
// One page: a region cut to its first page still has a whole header.

struct Group {
  std::atomic<uint32_t> ready;  // 1 once the text below is whole
  uint32_t length;              // bytes of text
  uint32_t cut;                 // 1 when the stack did not fit
  // "  J: NAME+OFFSET\n" per frame, as a record file writes them, then the
  // frames' objects as a record file's "== objects 0 ..." and "== object K
  // PATH" lines give them (the group is block 0).
  char text[kGroupText];
};

// A misuse the probe recorded (see probe/misuse.h), for a process that ends
// without a dump and for live reports: its call, number and count, and the
// text of its stacks as a record file gives them after its "== group misuse
// 0 KIND FD CALL COUNT" line (the call's frames, then the "== group
// misuse-closed-by 0" and "misuse-made-by"/"misuse-made-inherited" blocks,
// then the three blocks' "== objects B" and "== object K" lines). The reader
// writes that first line itself from the words, count included: the count
// goes on changing after the text is written.
inline constexpr uint32_t kMisuses = 32;
struct MisuseEntry {
  std::atomic<uint32_t> ready;  // 1 once the fields and text below are whole
  std::atomic<uint32_t> count;
  int32_t fd;
  uint32_t length;  // bytes of text
  char kind[16];
  char call[32];
  char text[4096 - 64];
};

// The file holds the fixed part (everything before groups) from its start,
// but for the descriptor slots past the first page, each made real when a
// number on it is first set (a hole until then: closed), and grows by whole
// groups as stacks come: a process pays for the stacks it has,
// and every page is made real before it is touched, so that a full file system
// is a failed grow rather than a bus error. The names' pages, past the last
// group, are made real one by one as descriptors are named: the file is then
// as long as its last such page, with a hole before it. A reader reads nothing
// at or past the file's size, and a hole reads as zeros (no group, no name).
struct Region {
  Header header;
  // The stack index, open addressing on a 64-bit hash of the stack (written as
  // two halves by the writer only; a reader never needs it).
  std::atomic<uint64_t> keys[kIndex];
  // group + 1; 0 while its text is written (or once freed), kNoGroup when
  // none was left.
  std::atomic<uint32_t> group_of[kIndex];
  // Descriptors whose slot names the entry (the writer's own bookkeeping).
  std::atomic<uint32_t> refs[kIndex];
  // The entry + 1 that holds each group; 0 while it is free.
  std::atomic<uint32_t> group_entry[kGroups];
  std::atomic<uint32_t> descriptors[kDescriptors];
  alignas(4096) Group groups[kGroups];
  // Per descriptor, the words of the call that made it ("/etc/hosts",
  // "AF_UNIX stream socket", "made by eventfd()"): all a report has to describe
  // it by once the process has gone without a dump. Written before its slot.
  // Past every group, so that they never widen the fixed part: a page of them
  // is made real when a descriptor it holds is first named, and one the file
  // could not grow to is not kept (that descriptor then has no words here).
  char names[kDescriptors][kNameText];
  // Past the names, made real at the first misuse: a region without them
  // (an older probe's, or one whose file could not grow) reads as none.
  MisuseEntry misuses[kMisuses];
};

inline constexpr size_t kFixedBytes = offsetof(Region, groups);
// The file's size when it holds groups 0 to count - 1.
inline constexpr size_t bytes_for_groups(uint32_t count) {
  return kFixedBytes + size_t{count} * sizeof(Group);
}
// The groups a file of size bytes holds (the file may be longer: names).
inline constexpr uint32_t groups_in(size_t bytes) {
  if (bytes <= kFixedBytes) return 0;
  const size_t count = (bytes - kFixedBytes) / sizeof(Group);
  return count > kGroups ? kGroups : static_cast<uint32_t>(count);
}
inline constexpr size_t kNamesBytes = offsetof(Region, names);
inline constexpr uint32_t kNamesPerPage = 4096 / kNameText;
inline constexpr uint32_t kNamePages = (kDescriptors + kNamesPerPage - 1) / kNamesPerPage;
// Where descriptor fd's words are, and the page that holds them.
inline constexpr size_t name_offset(uint32_t fd) { return kNamesBytes + size_t{fd} * kNameText; }
inline constexpr size_t name_page_offset(uint32_t fd) { return kNamesBytes + size_t{fd / kNamesPerPage} * 4096; }

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(Group) == 4096);
static_assert(sizeof(Header) == 4096);
static_assert(kNamesBytes == bytes_for_groups(kGroups) && kNamesBytes % 4096 == 0);
static_assert(4096 % kNameText == 0);
static_assert(sizeof(MisuseEntry) == 4096);
inline constexpr size_t kMisusesBytes = offsetof(Region, misuses);
static_assert(kMisusesBytes == kNamesBytes + size_t{kDescriptors} * kNameText && kMisusesBytes % 4096 == 0);

// Names: the region of a process image is "p<pid>.<n>" in the mirror
// directory, n the first number free for that pid: an exec keeps the pid, and
// every image keeps its region, so n counts the images of the pid in order.
inline constexpr char kRegionPrefix = 'p';

}  // namespace mirror

#endif  // STACKTALLY_PROBE_MIRROR_LAYOUT_H
