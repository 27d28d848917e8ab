// A thread's recent walks, replayed while the stack still holds what they read.
//
// A program records from a few call paths, again and again, and a walk of
// frame rules is a function of three registers where it starts (pc, sp, fp),
// of the rules of the frames it meets and of the stack words it reads: each
// step reads the return address at the new frame address less 8 and, for
// some frames, the saved frame pointer. So a thread keeps its last few walks
// step by step: the return address read, the frame address and frame pointer
// after the step, where that frame pointer was read (0: kept as it was), and
// whether the step's rule started from the frame pointer. A walk that starts
// where a kept one started (the walker's own pc is fixed, so at the same sp)
// replays it for as long as every word it read still holds the value it
// read: given the same registers and the same rules, each step reads the
// same words and so ends in the same registers. The frame pointer matters
// only to a step whose rule starts from it: most code keeps other values in
// that register (a descriptor, a count), which differ from call to call and
// change nothing in the walk until such a step. So the replay follows the
// frame pointer's true value and asks it to be the kept one only there.
// At the first step that does not hold the replay stops and the walk goes on
// from the last step that held, through the rule table as always, and is
// kept in turn. A replayed step costs two loads and a few compares instead
// of a rule lookup.
//
// The rules must be the ones the steps were taken with: a step whose rule
// holds only while the loader is unchanged (a library opened with dlopen)
// marks its walk with the loader's generation, and the walk is replayed only
// while that generation holds. Only steps on the thread's own stack are
// kept: every word a replay reads lies between the walk's start and the top
// of that stack, which are readable for the thread's life, and each step is
// checked to lie there before it is read, so that no kept number, however
// wrong, can make a replay read anything else. A walk that starts on another
// stack (a signal stack) keeps and replays nothing, and a signal frame ends
// what is kept of a walk. A signal handler that walks while its thread is
// inside a walk uses no memo: the memo is the interrupted walk's.
//
// The unwinder keeps beside them, in the same memory, what it made of the
// last few walks' return addresses (see local_unwinder.cpp).
//
// The memory is the thread's own, mapped on its second walk (a thread that
// records once pays nothing) and unmapped when it exits; nothing is shared,
// so nothing is locked.
#ifndef STACKTALLY_UNWIND_WALK_MEMO_H
#define STACKTALLY_UNWIND_WALK_MEMO_H

#include <cstddef>
#include <cstdint>

#include "unwindstack/android_unwinder.h"

namespace unwindstack::internal::walk_memo {

inline constexpr size_t kWalks = 4;   // call paths a thread keeps at once
inline constexpr size_t kSteps = 64;  // deeper walks are kept this far

struct Step {
  uintptr_t pc;       // the return address read, at sp - 8
  uintptr_t sp;       // the frame address after the step
  uintptr_t fp;       // the frame pointer after the step
  uintptr_t fp_slot;  // where fp was read (0: it was kept), | kFromFramePointer
};
// In a step's fp_slot (a word's address, so its low bits are free): the
// step's rule started from the frame pointer.
inline constexpr uintptr_t kFromFramePointer = 1;

struct Walk {
  uintptr_t sp, fp;  // the registers it started with; sp 0: no walk kept here
  uint32_t steps;
  bool ended;        // the walk ended after its steps by its own rules
  bool bound;        // some step's rule holds only at generation
  uint64_t generation;
  uint64_t used;     // when it was last replayed or taken
  Step step[kSteps];
};

// What the unwinder made of a walk's return addresses (see local_unwinder.cpp):
// the same addresses, for the same unwinder, cache, limit and skip rule, give
// the same frames while every object they lie in stays mapped.
inline constexpr size_t kResolvedAddresses = 80;  // from the caller's frame on
inline constexpr size_t kResolvedFrames = 64;
struct Resolved {
  uint64_t unwinder;  // the unwinder's serial number; 0: nothing kept here
  const void* cache;
  uint64_t used;
  uint32_t addresses;
  uint32_t frames;
  uint32_t max_frames;
  bool skip_leading;
  uintptr_t pcs[kResolvedAddresses];
  FrameData frame[kResolvedFrames];
};

struct Memo {
  volatile bool busy;  // a walk on this thread is using it now
  uint64_t clock;
  Walk walks[kWalks];
  Resolved resolved[kWalks];
};

// The calling thread's memo, or null: its first walk, a nested walk, memory
// refused, or the thread on its way out.
Memo* Claim() noexcept;
void Release(Memo* memo) noexcept;

// The calling thread's memo for the length of one unwind (its walk and the
// resolution of its addresses), or none.
class Claimed {
 public:
  Claimed() noexcept : memo_(Claim()) {}
  ~Claimed() {
    if (memo_ != nullptr) Release(memo_);
  }
  Claimed(const Claimed&) = delete;
  Claimed& operator=(const Claimed&) = delete;
  Memo* get() const noexcept { return memo_; }

 private:
  Memo* const memo_;
};

// Sets up the per-thread unmapping; before the first walk, once.
void Prepare() noexcept;

// This thread's steps replayed and kept since it started: for tests.
struct Counters {
  uint64_t replayed_steps = 0;
  uint64_t kept_steps = 0;
};
Counters ThreadCounters() noexcept;
void Count(size_t replayed, size_t kept) noexcept;

}  // namespace unwindstack::internal::walk_memo

#endif  // STACKTALLY_UNWIND_WALK_MEMO_H
