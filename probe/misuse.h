// Descriptors used after their owner gave them up, or never had: a close of a
// number already closed, any other call on it, a call on a number the process
// never had, a negative number. The record file carries what was seen, each
// misuse with the stack of the call, of the close that ended the descriptor and
// of the call that made it, where the probe saw them.
//
// A working call pays one branch: the wrappers ask here only after a call
// failed with EBADF, when the kernel has said the number is not open. What is
// kept per number is one word (open or closed, and two stack ids), and stacks
// live in a fixed store; nothing here allocates, and in a signal handler no
// stack is taken (the walk allocates), only the facts.
#ifndef STACKTALLY_PROBE_MISUSE_H
#define STACKTALLY_PROBE_MISUSE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <unwindstack/android_unwinder.h>

#include "runtime.h"

namespace probe::misuse {

// The tracker's last slots are the probe's scratch: a stack is taken there by
// the tracker's own walk, copied into the store and the slot emptied. Program
// descriptors with these numbers go unrecorded, as numbers past the table do.
inline constexpr unsigned kScratchSlots = 8;

enum class Kind : uint8_t { kNone, kClosedTwice, kUseAfterClose, kNeverMade, kInvalid };
const char* kind_name(Kind kind);

// What a call's failure with EBADF on fd means, given the number's history:
// the rules alone, so that the tests can hold them against every case.
// probe_only: the call only asks whether fd is open (fcntl F_GETFD and the
// like), which a program may do on any number, closed or never had.
enum class Life : uint8_t { kNeverHad, kOpen, kClosed };
Kind classify(int fd, bool is_close, bool probe_only, Life life);

// A descriptor made by a watched call (also by dup2 onto a number).
void made(int fd);
// The key of a slot's frames, as the store looks stacks up (frames_key.h);
// 0 for none.
uint64_t key_of(const std::vector<unwindstack::FrameData>& frames);
// Right after the tracker recorded fd, with its slot locked, key being its
// frames' key: when the store holds that stack already, the number's word
// keeps its id, so that the close need not lock the slot again to learn it. A
// stack the store lacks is left for the close to add, as before: what is only
// made, never closed or misused, takes no room in the store.
void made_with(int fd, uint64_t key);
// A descriptor open when the process started: the process's to close once,
// made where no stack of this image's can say.
void inherited(int fd);
// Before a close of fd: the number's word is turned to closed with the stacks
// of the closer and of the maker, while no other thread can be given it. The
// closer's stack is walked in work, made here when it is empty, so that the
// caller removes the record in the same scope. When closing() returns true
// the caller walks it itself, through fd's own slot (add_backtrace(fd)), and
// then calls closed(): from its own frame, the walk has one frame of the
// probe's fewer to pass.
bool closing(int fd, std::optional<Work>& work, Closing& closing);
void closed(int fd, const Closing& closing);
// All of it, walk included.
void closing(int fd);
// Before a close_range over [first, last] (closefrom: last ~0).
void closing_range(unsigned first, unsigned last);
// Whether the probe saw fd made and not closed since (a close behind every
// wrapper, by a raw system call, it cannot see).
bool known_open(int fd);
// After a call named call failed with EBADF on fd.
void failed(const char* call, int fd, bool is_close, bool probe_only = false);

// In a forked child, before it runs on: the records begin anew.
void forked();

// For the dump: the misuses seen, each as up to three stacks.
struct Stack {
  const unwindstack::FrameData* frames = nullptr;
  size_t size = 0;
};
struct Record {
  Kind kind;
  int fd;
  const char* call;
  uint32_t count;  // the same call, number and stack again
  Stack at, closed_by, made_by;
  bool made_inherited;  // open when the process started (made_by is empty)
};
size_t record_count();
bool record(size_t i, Record& out);
// Misuses that found the table full: counted only.
uint32_t dropped();

}  // namespace probe::misuse

#endif  // STACKTALLY_PROBE_MISUSE_H
