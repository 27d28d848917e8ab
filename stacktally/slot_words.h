// A slot seen as the words it is made of: the frame vector's three pointers and
// the mutex's lock word.
//
// Two things need that view. The load-time set-up puts a reserved array into
// each primary slot, which no member of std::vector can do with storage its
// allocator did not hand out. And a walk over the table, in a forked child
// above all, must tell the slots that hold something from the rest without
// writing to them: a try-lock writes the lock's cache line even when it fails,
// and a write to a page the child shares with its parent copies the page.
#ifndef STACKTALLY_SLOT_WORDS_H
#define STACKTALLY_SLOT_WORDS_H

#include <pthread.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#include <stacktally/stacktally.h>

namespace stacktally {

using Frames = std::vector<unwindstack::FrameData>;

// libstdc++ keeps a vector as the start of its elements, their end, and the
// end of its storage, in that order, with the (empty) allocator taking no room.
struct VectorWords {
  unwindstack::FrameData* begin;
  unwindstack::FrameData* end;
  unwindstack::FrameData* end_of_storage;
};
static_assert(sizeof(Frames) == sizeof(VectorWords), "a vector of frames is three pointers");
static_assert(std::is_empty_v<Frames::allocator_type>);

// Makes frames, which must hold no storage, an empty vector over
// [array, array + capacity).
inline void adopt_storage(Frames& frames, unwindstack::FrameData* array, size_t capacity) noexcept {
  const VectorWords words{array, array, array + capacity};
  memcpy(static_cast<void*>(&frames), &words, sizeof(words));
}

// Whether the slot may hold frames: it is locked (someone is changing it, or a
// try-lock would fail and say so) or its vector is not empty. Only reads, and
// without the slot's lock: a slot that is filled while this looks may be seen
// empty, which is what a walk that passed it a moment earlier would have seen.
// The reads are word-sized relaxed loads; they race with the writers by
// design, which the thread sanitizer is told.
__attribute__((no_sanitize("thread"))) inline bool slot_may_hold_frames(BtEntry& entry) noexcept {
  // glibc's lock word, the first of the mutex, is zero while it is free.
  if (__atomic_load_n(&entry.mutex.native_handle()->__data.__lock, __ATOMIC_RELAXED) != 0)
    return true;
  auto* const words = reinterpret_cast<unwindstack::FrameData* const*>(&entry.frames);
  return __atomic_load_n(&words[0], __ATOMIC_RELAXED) !=
         __atomic_load_n(&words[1], __ATOMIC_RELAXED);
}

}  // namespace stacktally

#endif  // STACKTALLY_SLOT_WORDS_H
