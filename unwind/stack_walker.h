// Gathers the return addresses of the calling thread, innermost first, from the
// unwind tables (.eh_frame, or .ARM.exidx on 32-bit ARM). The walker is picked
// per target at build time; both are kept so that they can be compared.
#ifndef STACKTALLY_UNWIND_STACK_WALKER_H
#define STACKTALLY_UNWIND_STACK_WALKER_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "frame_rules.h"

namespace unwindstack::internal {

// Sets the walker up for this process, once, before its first walk (later
// calls return at once): the fork gate below, and the compiler runtime's
// walker found. No walker keeps a descriptor.
void PrepareWalker();

// The compiler runtime's walker (_Unwind_Backtrace).
size_t CollectWithCompilerRuntime(uintptr_t* out, size_t capacity);

// An unwind takes locks that are not this code's to mend in a forked child:
// the loader's, which dl_iterate_phdr holds (the symbolizer, the compiler
// runtime's walker) and which the C library does not reset in a child; and
// those of the symbol lookups. A child forked while another thread held one
// would wait on it for ever, so a fork waits at a gate: new unwinds hold off
// until it is done and unwinds under way finish. Where that cannot
// be had in time (a thread stuck inside an unwind), the child unwinds nothing
// for the rest of its life: its recordings find no stack, and nothing hangs.
// Unwinds pass the gate in AndroidLocalUnwinder::Walk; see stack_walker.cpp.
namespace fork_gate {
inline constexpr size_t kShards = 32;
struct alignas(64) Shard {
  std::atomic<uint32_t> walking{0};
};
// Kept in memory that a child gets zeroed (MADV_WIPEONFORK) where the kernel
// offers it: the child then starts with an open gate and no walk counted
// without writing a byte, and the parent, which writes here after every fork,
// does not copy a page that the child shares.
struct State {
  Shard shards[kShards];
  std::atomic<bool> forking{false};
};
inline State fallback_state;
inline State* state = &fallback_state;
inline std::atomic<bool> walks_refused{false};
inline thread_local bool own_walk __attribute__((tls_model("initial-exec"))) = false;

void Wait() noexcept;

// Threads count on lines of their own, dealt out in turn on each thread's
// first walk. (Picked by stack address, 16 threads' stacks, 8 MiB apart,
// fell on 8 of the 32 lines, two threads to each.)
inline std::atomic<uint32_t> next_shard{0};
inline thread_local uint32_t shard_of_thread __attribute__((tls_model("initial-exec"))) = kShards;
inline Shard& ShardOfThisThread(State& gate) noexcept {
  if (shard_of_thread == kShards)
    shard_of_thread = next_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return gate.shards[shard_of_thread];
}

class Walk {
 public:
  Walk() noexcept : gate_(*state), shard_(ShardOfThisThread(gate_)) {
    for (;;) {
      shard_.walking.fetch_add(1, std::memory_order_seq_cst);
      if (!gate_.forking.load(std::memory_order_seq_cst)) break;
      shard_.walking.fetch_sub(1, std::memory_order_seq_cst);
      Wait();
    }
    own_walk = true;
  }
  ~Walk() {
    own_walk = false;
    shard_.walking.fetch_sub(1, std::memory_order_release);
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

 private:
  State& gate_;
  Shard& shard_;
};
}  // namespace fork_gate

// At most capacity addresses, innermost first; the walker's own frames may come
// before the caller's (Unwind looks for its caller's return address). On 32-bit
// ARM the Thumb bit is cleared, so that an address is a code address.
// The frame rules replay and keep the walks of claimed's memo.
[[gnu::always_inline]] inline size_t CollectReturnAddresses(uintptr_t* out, size_t capacity,
                                                            WalkGeneration& generation,
                                                            const walk_memo::Claimed& claimed) {
#if STACKTALLY_WALKER_FRAME_RULES
  return frame_rules::WalkWithFrameRules(out, capacity, generation, claimed);
#else
  (void)generation;
  (void)claimed;
  return CollectWithCompilerRuntime(out, capacity);
#endif
}
[[gnu::always_inline]] inline size_t CollectReturnAddresses(uintptr_t* out, size_t capacity,
                                                            WalkGeneration& generation) {
  const walk_memo::Claimed claimed;
  return CollectReturnAddresses(out, capacity, generation, claimed);
}

}  // namespace unwindstack::internal

#endif  // STACKTALLY_UNWIND_STACK_WALKER_H
