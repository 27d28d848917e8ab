// A local stack unwinder for the calling process.
//
// Unwind() may be called from many threads at once on one unwinder. It allocates
// (the result array) and may fill its symbol cache on first sight of a call site;
// it is not async-signal-safe. Everything it hands out (function names, mapping
// records) is interned and lives until the process ends, so a FrameData can be
// kept, moved and read without the unwinder's help, and reading one never
// allocates.
//
// Example:
//   unwindstack::AndroidLocalUnwinder unwinder({"libskipped.so"});
//   unwindstack::ErrorData error{};
//   unwinder.Initialize(error);
//   unwindstack::AndroidUnwinderData data(64);
//   if (unwinder.Unwind(data))
//     for (const auto& frame : data.frames)
//       printf("%s+%llu\n", frame.function_name.c_str(),
//              (unsigned long long)frame.function_offset);
#ifndef UNWINDSTACK_ANDROID_UNWINDER_H
#define UNWINDSTACK_ANDROID_UNWINDER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace unwindstack {

// A shared, immutable text that may be absent. Interned texts are never freed,
// so sharing one is a pointer copy and needs no count.
class SharedString {
 public:
  constexpr SharedString() noexcept = default;

  // Wraps a text that the caller guarantees lives until the process ends
  // (a string literal, an interned text).
  static constexpr SharedString FromImmortal(const char* text) noexcept {
    return SharedString(text);
  }
  // The one shared copy of text, made on first use and never freed.
  static SharedString Intern(std::string_view text);

  constexpr explicit operator bool() const noexcept { return text_ != nullptr; }
  // The text, or "" when absent.
  constexpr const char* c_str() const noexcept { return text_ != nullptr ? text_ : ""; }

  // Spelled out rather than defaulted, so that the public headers stay C++17.
  friend constexpr bool operator==(SharedString a, SharedString b) noexcept {
    return a.text_ == b.text_;
  }
  friend constexpr bool operator!=(SharedString a, SharedString b) noexcept { return !(a == b); }

 private:
  constexpr explicit SharedString(const char* text) noexcept : text_(text) {}
  const char* text_ = nullptr;
};

// Where a frame's code lies: a loaded object (the span of all its segments,
// from its ELF header on) or, for code the loader does not know, the one mapping
// that holds it. Recorded when a frame in it is first seen, never freed.
struct MapInfo {
  uintptr_t start = 0;
  uintptr_t end = 0;
  uint64_t offset = 0;           // file offset mapped at start
  SharedString name;             // the file's path; absent for anonymous memory
  const char* file_name = "";    // name's last component, which skip lists match
};

// One frame of an unwound stack, frame 0 innermost: the caller of Unwind().
//
// Every frame's program counter is a return address, so its function is the one
// that holds the byte before it (a call that ends its function still names it).
// function_offset is the return address minus the start of function_name,
// which is the same number for every call from one call site. A frame that no
// symbol covers has no name, and its offset is the return address's offset
// within the mapped file, pc - map_info->start + map_info->offset (for a shared
// library or a position-independent program: its link-time address, as
// addr2line wants it), or the pc itself when the mapping holds no file
// (anonymous memory: generated code) or map_info is null.
struct FrameData {
  uint64_t function_offset = 0;
  SharedString function_name;          // absent when no symbol covers the pc
  const MapInfo* map_info = nullptr;   // interned; null when the pc lies in no mapping
};
// Stacks are stored 64 frames x 4096 slots at load time.
static_assert(sizeof(FrameData) <= (sizeof(void*) == 8 ? 24 : 16),
              "FrameData must stay small");

}  // namespace unwindstack

// The allocator of every vector of frames, which must be known before the first.
#include <unwindstack/frame_reservation.h>

namespace unwindstack {

enum ErrorCode : uint8_t {
  ERROR_NONE = 0,
  ERROR_SETUP_FAILED = 1,  // the address cache could not be reserved
  ERROR_NO_STACK = 2,      // the stack walker produced no frame of the caller
};

struct ErrorData {
  uint8_t code = ERROR_NONE;
  uint64_t address = 0;
};

// One unwind request: the frame limit in, the frames out.
struct AndroidUnwinderData {
  AndroidUnwinderData() = default;
  explicit AndroidUnwinderData(size_t max_frames) : max_frames(max_frames) {}

  size_t max_frames = 512;
  std::vector<FrameData> frames;
};

class AndroidUnwinder {
 public:
  virtual ~AndroidUnwinder() = default;

  // Prepares the unwinder; true when it is ready. Expensive first-use work
  // (walking the loaded objects, reserving caches) happens here, not in the
  // first Unwind.
  virtual bool Initialize(ErrorData& error) = 0;

  // Unwinds the calling thread: at most data.max_frames frames, frame 0 first,
  // the leading frames that lie in a skip-listed library left out (the limit
  // counts the frames kept). false when no stack was produced.
  virtual bool Unwind(AndroidUnwinderData& data) = 0;
};

inline constexpr const char kUnwindstackLib[] = "libunwindstack.so";

namespace internal {
class AddressCache;
struct UnwinderAccess;
}  // namespace internal

// Unwinds the calling process. The skip list names libraries by file name
// (basename); kUnwindstackLib is appended to it.
class AndroidLocalUnwinder final : public AndroidUnwinder {
 public:
  AndroidLocalUnwinder();
  explicit AndroidLocalUnwinder(std::vector<std::string> skip_libraries);

  bool Initialize(ErrorData& error) override;
  bool Unwind(AndroidUnwinderData& data) override;

  // The skip list as given, with kUnwindstackLib appended.
  const std::vector<std::string>& skip_libraries() const noexcept { return skip_libraries_; }

 private:
  friend struct internal::UnwinderAccess;

  // The fork handler that Initialize registers (see local_unwinder.cpp).
  static void WarmBeforeFork();

  bool Skipped(const MapInfo* map) const noexcept;
  bool SkippedByName(const MapInfo* map) const noexcept;
  // Unwind() from caller (a return address) up, with or without the skip list.
  bool Walk(uintptr_t caller, AndroidUnwinderData& data, bool skip_leading);

  std::vector<std::string> skip_libraries_;
  internal::AddressCache* cache_;  // the process-wide cache, never destroyed
  // Names this unwinder (its skip list) in each thread's kept walks, where an
  // address could be another's once it is destroyed.
  const uint64_t serial_;
  // Mappings already matched against the skip list, each with its answer in
  // the low bit: every walk meets the same few leading mappings, and a mapping
  // record is never freed, so its pointer names it for good. Each entry is
  // one word, written whole; a lost race only means a name comparison more.
  static constexpr size_t kSkipMemo = 8;
  mutable std::atomic<uintptr_t> skip_memo_[kSkipMemo] = {};
  mutable std::atomic<uint32_t> skip_memo_next_{0};
};

}  // namespace unwindstack

#endif  // UNWINDSTACK_ANDROID_UNWINDER_H
