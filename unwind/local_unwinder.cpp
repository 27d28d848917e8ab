// The local unwinder: walk, drop our own frames, resolve through the address
// cache, drop the leading skip-listed frames, stop at the limit.
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "address_cache.h"
#include "stack_walker.h"
#include "symbolizer.h"
#include "walk_memo.h"
#include "unwindstack/android_unwinder.h"

namespace unwindstack {
namespace {

// Addresses kept on the stack per walk; deeper stacks (or a long run of
// skipped frames) walk again into a larger heap buffer.
constexpr size_t kOnStackDepth = 128;
constexpr size_t kMaxDepth = 16384;
// The walker's, Walk's and Unwind's own frames sit above the caller's.
constexpr size_t kOwnFramesMax = 8;

inline uintptr_t CodeAddress(const void* pc) {
  auto address = reinterpret_cast<uintptr_t>(pc);
#if defined(__arm__)
  address &= ~uintptr_t{1};
#endif
  return address;
}

// The unwinder of the fork handler: a copy of the first one initialised, for
// its skip list, kept (like the handler) for the life of the process.
AndroidLocalUnwinder* fork_warmer = nullptr;

std::atomic<uint64_t> next_serial{1};

// What the unwinder made of a walk's return addresses, kept in the thread's
// memo (walk_memo.h): what the same addresses gave last time, for the same
// unwinder, cache, limit and skip rule, is what they give now, so long as no
// object they lie in can have been unloaded since (walks through such an
// object are not kept). A hit is a comparison of the addresses and a copy of
// the frames, instead of a cache lookup, a skip-list answer and a copy for
// each frame.
class KeptFrames {
 public:
  // No memo (none claimed, a limit past what is kept, or not wanted) keeps
  // and finds nothing.
  KeptFrames(internal::walk_memo::Memo* memo, bool wanted, uint64_t unwinder, const void* cache,
             size_t max_frames, bool skip_leading) noexcept
      : memo_(wanted && max_frames <= internal::walk_memo::kResolvedFrames ? memo : nullptr),
        unwinder_(unwinder),
        cache_(cache),
        max_frames_(max_frames),
        skip_leading_(skip_leading) {}

  // The frames kept for these addresses into frames; false when none are.
  bool Find(const uintptr_t* pcs, size_t count, std::vector<FrameData>& frames) noexcept {
    if (memo_ == nullptr || count > internal::walk_memo::kResolvedAddresses) return false;
    for (internal::walk_memo::Resolved& kept : memo_->resolved) {
      if (kept.unwinder != unwinder_ || kept.addresses != count || kept.cache != cache_ ||
          kept.max_frames != max_frames_ || kept.skip_leading != skip_leading_ ||
          std::memcmp(kept.pcs, pcs, count * sizeof(uintptr_t)) != 0)
        continue;
      kept.used = ++memo_->clock;
      frames.assign(kept.frame, kept.frame + kept.frames);
      return true;
    }
    return false;
  }

  // What these addresses gave, in place of the entry least recently used.
  void Keep(const uintptr_t* pcs, size_t count, const std::vector<FrameData>& frames) noexcept {
    if (memo_ == nullptr || count > internal::walk_memo::kResolvedAddresses) return;
    internal::walk_memo::Resolved* oldest = &memo_->resolved[0];
    for (internal::walk_memo::Resolved& kept : memo_->resolved)
      if (kept.used < oldest->used) oldest = &kept;
    oldest->unwinder = unwinder_;
    oldest->cache = cache_;
    oldest->used = ++memo_->clock;
    oldest->addresses = static_cast<uint32_t>(count);
    oldest->frames = static_cast<uint32_t>(frames.size());
    oldest->max_frames = static_cast<uint32_t>(max_frames_);
    oldest->skip_leading = skip_leading_;
    std::memcpy(oldest->pcs, pcs, count * sizeof(uintptr_t));
    std::copy(frames.begin(), frames.end(), oldest->frame);
  }

 private:
  internal::walk_memo::Memo* const memo_;
  const uint64_t unwinder_;
  const void* const cache_;
  const size_t max_frames_;
  const bool skip_leading_;
};

}  // namespace

// A forked child's first recordings would otherwise read the symbol tables
// (and /proc/self/maps) that its parent never needed: a child of a program
// that forks before it records anything pays for them again, child after
// child (about 1.5 ms and 60 page faults each in a test program, from a
// parent that had read none). So before each fork the parent walks the
// forking thread's stack, which the child goes on from (cheap once its frames
// are cached), and reads the tables of the skip-listed libraries, whose frames
// open every recording's stack. Registered after the fork gate's own handler,
// it runs before the gate closes. A fork from a signal handler that
// interrupted an unwind on this thread warms nothing: the locks that unwind
// holds are its own.
void AndroidLocalUnwinder::WarmBeforeFork() {
  if (fork_warmer == nullptr || internal::fork_gate::own_walk ||
      internal::fork_gate::walks_refused.load(std::memory_order_relaxed))
    return;
  AndroidUnwinderData frames(64);
  fork_warmer->Walk(CodeAddress(__builtin_return_address(0)), frames, false);
  internal::ReadSymbolsOfFiles(fork_warmer->skip_libraries_);
}

AndroidLocalUnwinder::AndroidLocalUnwinder() : AndroidLocalUnwinder(std::vector<std::string>{}) {}

AndroidLocalUnwinder::AndroidLocalUnwinder(std::vector<std::string> skip_libraries)
    : skip_libraries_(std::move(skip_libraries)),
      cache_(&internal::AddressCache::Process()),
      serial_(next_serial.fetch_add(1, std::memory_order_relaxed)) {
  skip_libraries_.emplace_back(kUnwindstackLib);
}

bool AndroidLocalUnwinder::Initialize(ErrorData& error) {
  internal::PrepareWalker();
  internal::PrepareSymbolizer();
  if (!cache_->reserved()) {
    error.code = ERROR_SETUP_FAILED;
    return false;
  }
  // One unwind here pays for every first use: the walker's own set-up and the
  // symbol tables of the objects on this stack (the program, libc, this code).
  // It ignores the skip list: called from a skip-listed library's constructor,
  // the walk may end inside the loader, which has no unwind tables on every
  // target, leaving only skipped frames although the walker works.
  AndroidUnwinderData warm_up(64);
  if (!Walk(CodeAddress(__builtin_return_address(0)), warm_up, false)) {
    error.code = ERROR_NO_STACK;
    return false;
  }
  static const bool fork_handler = [this] {
    fork_warmer = new AndroidLocalUnwinder(skip_libraries_);
    return pthread_atfork(WarmBeforeFork, nullptr, nullptr) == 0;
  }();
  (void)fork_handler;
  return true;
}

// The memo first, inline in the walk: a walk asks about three or so mappings.
inline bool AndroidLocalUnwinder::Skipped(const MapInfo* map) const noexcept {
  static_assert(alignof(MapInfo) >= 2, "the low bit of a record's address is free");
  const auto key = reinterpret_cast<uintptr_t>(map);
  for (const auto& entry : skip_memo_) {
    const uintptr_t known = entry.load(std::memory_order_relaxed);
    if ((known & ~uintptr_t{1}) == key) return (known & 1) != 0;
  }
  return SkippedByName(map);
}

bool AndroidLocalUnwinder::SkippedByName(const MapInfo* map) const noexcept {
  if (map == nullptr || !map->name) return false;  // anonymous memory has no file name
  const std::string_view name = map->file_name;
  bool skipped = false;
  for (const auto& library : skip_libraries_) {
    if (name == library) {
      skipped = true;
      break;
    }
  }
  const uint32_t at = skip_memo_next_.fetch_add(1, std::memory_order_relaxed) % kSkipMemo;
  skip_memo_[at].store(reinterpret_cast<uintptr_t>(map) | (skipped ? 1 : 0), std::memory_order_relaxed);
  return skipped;
}

[[gnu::noinline]] bool AndroidLocalUnwinder::Unwind(AndroidUnwinderData& data) {
  return Walk(CodeAddress(__builtin_return_address(0)), data, true);
}

[[gnu::noinline]] bool AndroidLocalUnwinder::Walk(uintptr_t caller, AndroidUnwinderData& data,
                                                  bool skip_leading) {
  data.frames.clear();
  if (data.max_frames == 0) return false;
  // The whole unwind, symbol lookups included, passes the fork gate.
  if (internal::fork_gate::walks_refused.load(std::memory_order_relaxed)) return false;
  const internal::fork_gate::Walk gate;
  // One claim of the thread's memo for the walk and the frames both.
  const internal::walk_memo::Claimed claimed;

  uintptr_t on_stack[kOnStackDepth];
  std::unique_ptr<uintptr_t[]> on_heap;
  uintptr_t* pcs = on_stack;
  size_t capacity = kOnStackDepth;
  internal::WalkGeneration generation;
  for (;;) {
    const size_t count = internal::CollectReturnAddresses(pcs, capacity, generation, claimed);
    size_t first = 0;
    while (first < count && first < kOwnFramesMax && pcs[first] != caller) ++first;
    if (first == count || first == kOwnFramesMax) return false;  // never reached the caller

    // Only a walk that its first buffer held whole is kept or looked for.
    KeptFrames kept(claimed.get(), count < capacity && pcs == on_stack, serial_, cache_,
                    data.max_frames, skip_leading);
    if (kept.Find(pcs + first, count - first, data.frames)) return !data.frames.empty();
    bool stays = true;  // no frame's object can be unloaded

    const internal::AddressCache::View cache(*cache_, generation);
    const size_t last = count - first > data.max_frames ? first + data.max_frames : count;
    for (size_t i = first; i < last; ++i) cache.Prefetch(pcs[i]);

    size_t i = first;
    // Neighbouring frames mostly lie in one object: its answer is asked once.
    const MapInfo* last_map = nullptr;
    bool last_asked = false, last_skipped = false;
    for (; i < count; ++i) {  // the leading skip-listed frames
      const FrameData* hit = cache.Find(pcs[i]);
      const FrameData frame = hit != nullptr ? *hit : cache_->Fill(pcs[i]);
      stays = stays && !internal::FrameMayGoStale(frame);
      if (skip_leading) {
        if (!last_asked || frame.map_info != last_map) {
          last_map = frame.map_info;
          last_asked = true;
          last_skipped = Skipped(last_map);
        }
        if (last_skipped) continue;
      }
      data.frames.resize(std::min(data.max_frames, count - i));
      data.frames[0] = frame;
      ++i;
      break;
    }
    // Copied straight from the cache entries into the result.
    FrameData* out = data.frames.data();
    const size_t wanted = data.frames.size();
    for (size_t taken = 1; taken < wanted; ++taken, ++i) {
      const FrameData* hit = cache.Find(pcs[i]);
      out[taken] = hit != nullptr ? *hit : cache_->Fill(pcs[i]);
      stays = stays && !internal::FrameMayGoStale(out[taken]);
    }
    if (stays) kept.Keep(pcs + first, count - first, data.frames);
    // A full buffer may have cut the stack short of the limit.
    if (count < capacity || data.frames.size() == data.max_frames || capacity >= kMaxDepth) break;
    capacity *= 4;
    on_heap.reset(new uintptr_t[capacity]);
    pcs = on_heap.get();
    data.frames.clear();
  }
  return !data.frames.empty();
}

}  // namespace unwindstack
