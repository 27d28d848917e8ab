// Frame arrays that no allocator made, and the allocator that knows them.
//
// A process that records stacks keeps room for 64 frames in each of thousands
// of slots from the moment it loads. Asking the heap for each array writes a
// chunk header into every page of that room, so every page is faulted in at
// load and its page table copied at every fork, for arrays that the first
// recording of a slot replaces anyway. The room is one anonymous mapping
// instead, which costs nothing until a slot writes into it, carved into arrays
// that sit in the slots' vectors like any other storage.
//
// Such an array may still reach a vector's deallocation: a recording that
// replaces it, the teardown, or a caller that moves an array of its own into a
// slot. So the vector's allocator for frames is the one below: storage inside
// the reservation is simply dropped, everything else goes to operator delete as
// std::allocator would send it. Neither the heap, nor a program's own
// operator new, nor a sanitizer's allocator ever sees a reserved array.
//
// Included by android_unwinder.h right after FrameData is complete and before
// the first vector of frames, so that every translation unit sees the same
// allocator.
#ifndef UNWINDSTACK_FRAME_RESERVATION_H
#define UNWINDSTACK_FRAME_RESERVATION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace unwindstack {

// The range [begin, end) of the process's reserved frame storage; empty until
// the library that owns it maps it. Set once before any array of it is handed
// out and cleared only after every slot has let go of it, so a relaxed read is
// enough.
struct FrameReservation {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};

  bool holds(const void* pointer) const noexcept {
    const uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
    const uintptr_t low = begin.load(std::memory_order_relaxed);
    // Unsigned wrap-around makes one comparison of both bounds.
    return address - low < end.load(std::memory_order_relaxed) - low;
  }
};

// One range for the whole process, defined by the library that owns the
// reservation. Every object that frees frame arrays (the library, the program,
// a plugin) binds to that one definition, hence default visibility whatever
// the build's default. Weak, so that code linked without that library (the
// unwinder on its own) reads its address as null and frees as std::allocator
// does. Not an inline variable: the toolchain would make it a unique symbol,
// and the C library never unloads an object that defines one.
extern FrameReservation frame_reservation __attribute__((weak, visibility("default")));

inline bool in_frame_reservation(const void* pointer) noexcept {
  const FrameReservation* reservation = &frame_reservation;
  return reservation != nullptr && reservation->holds(pointer);
}

}  // namespace unwindstack

namespace std {

// std::allocator for frames, as the standard one but for the reserved arrays.
// Stateless and empty, so a vector of frames keeps its size and layout.
template <>
class allocator<unwindstack::FrameData> {
 public:
  using value_type = unwindstack::FrameData;
  using pointer = value_type*;
  using const_pointer = const value_type*;
  using reference = value_type&;
  using const_reference = const value_type&;
  using size_type = size_t;
  using difference_type = ptrdiff_t;
  using propagate_on_container_move_assignment = true_type;
  using is_always_equal = true_type;
  template <typename U>
  struct rebind {
    using other = allocator<U>;
  };

  constexpr allocator() noexcept = default;
  constexpr allocator(const allocator&) noexcept = default;
  template <typename U>
  constexpr allocator(const allocator<U>&) noexcept {}
  allocator& operator=(const allocator&) = default;

  value_type* allocate(size_t count) {
    if (count > max_size()) throw bad_array_new_length();
    return static_cast<value_type*>(::operator new(count * sizeof(value_type)));
  }
  // The form that C++17's allocator_traits calls.
  value_type* allocate(size_t count, const void*) { return allocate(count); }

  void deallocate(value_type* frames, size_t count) noexcept {
    if (unwindstack::in_frame_reservation(frames)) return;
#if __cpp_sized_deallocation
    ::operator delete(frames, count * sizeof(value_type));
#else
    (void)count;
    ::operator delete(frames);
#endif
  }

  size_t max_size() const noexcept { return numeric_limits<size_t>::max() / sizeof(value_type); }

  // C++17's allocator_traits asks the allocator itself to construct.
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  void destroy(U* place) noexcept {
    place->~U();
  }

  friend constexpr bool operator==(const allocator&, const allocator&) noexcept { return true; }
  friend constexpr bool operator!=(const allocator&, const allocator&) noexcept { return false; }
};

}  // namespace std

#endif  // UNWINDSTACK_FRAME_RESERVATION_H
