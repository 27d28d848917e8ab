// The local unwinder against stacks whose shape the test knows: its own
// functions, a library on the skip lists, a stripped library, generated code
// and a library opened late. Where the loader can name a frame (exported
// symbols, dladdr) or a debugger can (gdb), the unwinder must agree with it.
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "address_cache.h"
#include "elf_symbol_table.h"
#include "probe_api.h"

using unwindstack::AndroidLocalUnwinder;
using unwindstack::AndroidUnwinder;
using unwindstack::AndroidUnwinderData;
using unwindstack::ErrorData;
using unwindstack::FrameData;
using unwindstack::MapInfo;
using unwindstack::internal::AddressCache;
using unwindstack::internal::UnwinderAccess;

namespace {

// A return address as the unwinder reports it: on 32-bit ARM without the
// Thumb bit, which marks the instruction set, not the address.
uintptr_t CodeAddress(uintptr_t address) {
#if defined(__arm__)
  return address & ~uintptr_t{1};
#else
  return address;
#endif
}

// A frame without a symbol becomes "<no name>", so the tests can compare nameless frames as plain
// strings and print them in failure messages.
std::string NameOf(const FrameData& frame) {
  return frame.function_name ? frame.function_name.c_str() : "<no name>";
}

// Code in a mapping without a name, such as generated code, gives "<no file>". Otherwise the
// directory is cut off, so "/x/libfieldprobe.so" gives "libfieldprobe.so", the form in which the
// skip lists name files.
std::string FileOf(const FrameData& frame) {
  if (frame.map_info == nullptr || !frame.map_info->name) return "<no file>";
  const char* path = frame.map_info->name.c_str();
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// A stack with fewer than count frames gives a shorter vector, so comparing it with an expected
// list fails instead of reading past the end.
std::vector<std::string> Names(const std::vector<FrameData>& frames, size_t count) {
  std::vector<std::string> names;
  for (size_t i = 0; i < frames.size() && i < count; ++i) names.push_back(NameOf(frames[i]));
  return names;
}

bool SameFrame(const FrameData& a, const FrameData& b) {
  return a.function_name == b.function_name && a.function_offset == b.function_offset &&
         a.map_info == b.map_info;
}

// The form of std::equal that takes both ends is needed here: stacks of different depth compare
// unequal, and the shorter one is not read past its end.
bool SameFrames(const std::vector<FrameData>& a, const std::vector<FrameData>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), SameFrame);
}

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves this helper only, and the
// calling test runs on with the failure recorded.
void Initialize(AndroidLocalUnwinder& unwinder) {
  ErrorData error{};
  ASSERT_TRUE(unwinder.Initialize(error)) << "error code " << int{error.code};
}

// What the callback at the top of a probe chain saw.
struct Capture {
  explicit Capture(AndroidUnwinder* unwinder) : unwinder(unwinder) {}
  // Not owned: the unwinder must outlive the unwind made through this capture.
  AndroidUnwinder* unwinder;
  // The limit of 64 matches the buffer capture_stack gives to backtrace(), so both walks are cut
  // at the same order of depth.
  AndroidUnwinderData data{64};
  // Stays false when the callback is not reached, so ASSERT_TRUE(capture.ok) catches a broken
  // chain as well as a failed unwind.
  bool ok = false;
  // glibc's backtrace() of the same stack, from the same function: entry i is
  // the return address of the unwinder's frame i for every i > 0.
  std::vector<uintptr_t> walked;
};

// The loader's view of one return address.
struct LoaderView {
  std::string name;  // empty when no exported symbol covers it
  uintptr_t symbol = 0;
  uintptr_t file_base = 0;
};

// An address in no loaded object gives an empty view with both addresses 0. For an object without
// a covering symbol, name is empty and symbol is 0, but file_base is still set.
LoaderView Loader(uintptr_t return_address) {
  Dl_info info{};
  LoaderView view;
  // A return address is the byte after the call, which may already belong to the next function.
  // One less is inside the call: a call at 0x100 to 0x104 returns to 0x105, and 0x104 is looked
  // up.
  if (dladdr(reinterpret_cast<void*>(return_address - 1), &info) == 0) return view;
  if (info.dli_sname != nullptr) view.name = info.dli_sname;
  // On 32-bit ARM the address of a Thumb function carries the Thumb bit too. It is cleared here as
  // it is in the return addresses, or the offsets computed from the two would be one too small.
  view.symbol = CodeAddress(reinterpret_cast<uintptr_t>(info.dli_saddr));
  view.file_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  return view;
}

}  // namespace

// Both walks start in this one function, so from entry 1 down they see the same return addresses.
// Entry 0 differs, since backtrace() and Unwind() are called from different places in it. The
// function has to be exported, because the search below finds it through dladdr by its name.
PROBE_EXPORT void capture_stack(void* arg) {
  auto& capture = *static_cast<Capture*>(arg);
  void* walked[64];
  const int count = backtrace(walked, 64);
  capture.ok = capture.unwinder->Unwind(capture.data);
  PROBE_AFTER_CALL();
  // A sanitizer's interceptor of backtrace() may add its own frames on top.
  int first = 0;
  // If no entry is named capture_stack, first reaches count and walked stays empty, which the size
  // checks in the tests then report.
  while (first < count && Loader(CodeAddress(reinterpret_cast<uintptr_t>(walked[first]))).name !=
                              "capture_stack")
    ++first;
  for (int i = first; i < count; ++i)
    capture.walked.push_back(CodeAddress(reinterpret_cast<uintptr_t>(walked[i])));
}

PROBE_EXPORT void chain_b(ProbeCallback callback, void* arg) {
  probe_outer(callback, arg);
  PROBE_AFTER_CALL();
}

// With chain_b and the library this gives chain_a, chain_b, probe_outer, probe_inner, callback.
// The program's own frames thus lie on both sides of libfieldprobe.so, which lets a test tell
// leading frames from later ones of the same file.
PROBE_EXPORT void chain_a(ProbeCallback callback, void* arg) {
  chain_b(callback, arg);
  PROBE_AFTER_CALL();
}

// The program's frame directly below the library's own: once libfieldprobe.so is skipped, this is
// the first frame left. The result is held in ok so that the barrier can stand between the call
// and the return.
PROBE_EXPORT bool skip_caller(AndroidUnwinder* unwinder, AndroidUnwinderData* data, int depth) {
  const bool ok = probe_unwind(unwinder, data, depth);
  PROBE_AFTER_CALL();
  return ok;
}

TEST(UnwindTest, FramesNameTheChainInOrderWithTheLoadersOffsets) {
  AndroidLocalUnwinder unwinder;
  Initialize(unwinder);
  std::vector<FrameData> first_round;
  // Both rounds use the call below, so the return addresses repeat down the whole stack and the
  // second result can be compared with the first in full, not just in the five named frames.
  for (int round = 0; round < 2; ++round) {
    Capture capture(&unwinder);
    chain_a(capture_stack, &capture);
    ASSERT_TRUE(capture.ok);
    const auto& frames = capture.data.frames;
    ASSERT_EQ(Names(frames, 5), (std::vector<std::string>{"capture_stack", "probe_inner",
                                                          "probe_outer", "chain_b", "chain_a"}));
    const char* files[] = {"unwind_test", "libfieldprobe.so", "libfieldprobe.so", "unwind_test",
                           "unwind_test"};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(FileOf(frames[i]), files[i]) << "frame " << i;

    ASSERT_GE(capture.walked.size(), 5u);
    // Starts at 1 because frame 0 and walked[0] come from two different calls inside
    // capture_stack.
    for (size_t i = 1; i < 5; ++i) {
      const LoaderView loader = Loader(capture.walked[i]);
      EXPECT_EQ(NameOf(frames[i]), loader.name) << "frame " << i;
      // The offset counts from the symbol's start to the return address itself, not to the byte
      // before it that the name lookup uses. A function at 0x1000 with return address 0x1025 gives
      // 0x25.
      EXPECT_EQ(frames[i].function_offset, capture.walked[i] - loader.symbol) << "frame " << i;
    }
    // The same call sites give the same frames, to the byte.
    if (round == 0)
      first_round = frames;
    else
      EXPECT_TRUE(SameFrames(frames, first_round));
  }
}

struct SkipCase {
  const char* label;
  std::vector<std::string> skip;
  bool through_callback;  // else the unwind starts inside libfieldprobe.so
  // Only this many leading frames are compared; what lies below them is left open.
  std::vector<std::string> first_names;
};

// GoogleTest finds this by argument-dependent lookup and prints the label where it would otherwise
// dump the bytes of the struct.
void PrintTo(const SkipCase& c, std::ostream* out) { *out << c.label; }

class SkipListTest : public testing::TestWithParam<SkipCase> {};

// Walked again with the same unwinder: the later walks take each mapping's
// answer from what the first one found, and must leave out the same frames.
TEST_P(SkipListTest, LeavesOutOnlyLeadingFramesOfListedFiles) {
  const SkipCase& c = GetParam();
  AndroidLocalUnwinder unwinder(c.skip);
  Initialize(unwinder);
  for (int walk = 0; walk < 3; ++walk) {
    SCOPED_TRACE("walk " + std::to_string(walk));
    std::vector<FrameData> frames;
    if (c.through_callback) {
      Capture capture(&unwinder);
      chain_a(capture_stack, &capture);
      ASSERT_TRUE(capture.ok);
      frames = capture.data.frames;
    } else {
      AndroidUnwinderData data(64);
      ASSERT_TRUE(skip_caller(&unwinder, &data, 2));
      frames = data.frames;
    }
    EXPECT_EQ(Names(frames, c.first_names.size()), c.first_names);
  }
}

// The label becomes the last part of the test's name, so it must be unique and made of letters,
// digits and underscores. In TheProgramByItsFileName, capture_stack is dropped but chain_b and
// chain_a stay, although they are in the same file: skipping ends at the first frame kept, here
// probe_inner.
INSTANTIATE_TEST_SUITE_P(
    Cases, SkipListTest,
    testing::Values(
        SkipCase{"NothingListed", {}, false,
                 {"probe_unwind_here", "probe_recurse", "probe_recurse", "probe_recurse",
                  "probe_unwind", "skip_caller"}},
        SkipCase{"LeadingLibraryFrames", {"libfieldprobe.so"}, false, {"skip_caller"}},
        SkipCase{"NameMustBeTheWholeFileName", {"fieldprobe", "libfieldprobe"}, false,
                 {"probe_unwind_here"}},
        SkipCase{"LibraryFramesAfterOthersStay", {"libfieldprobe.so"}, true,
                 {"capture_stack", "probe_inner", "probe_outer", "chain_b"}},
        SkipCase{"TheProgramByItsFileName", {"unwind_test"}, true,
                 {"probe_inner", "probe_outer", "chain_b", "chain_a"}},
        SkipCase{"AnyNameOfTheList", {"liba.so", "libfieldprobe.so", "libb.so"}, false,
                 {"skip_caller"}}),
    [](const testing::TestParamInfo<SkipCase>& info) { return info.param.label; });

// The names passed in keep their order, and the library's own name is put after them.
TEST(UnwindTest, SkipListEndsWithTheUnwindersOwnLibrary) {
  AndroidLocalUnwinder unwinder({"liba.so", "libb.so"});
  EXPECT_EQ(unwinder.skip_libraries(),
            (std::vector<std::string>{"liba.so", "libb.so", unwindstack::kUnwindstackLib}));
}

// The two names cover the test program and the C library that started it, so the main thread's
// stack has nothing else on it.
TEST(UnwindTest, InitializeSucceedsWhenEveryFrameIsSkipListed) {
  // As when a skip-listed library initialises it from its constructor and the
  // walk ends in the loader: no frame is left, yet the unwinder works.
  AndroidLocalUnwinder unwinder({"unwind_test", "libc.so.6"});
  ErrorData error{};
  EXPECT_TRUE(unwinder.Initialize(error)) << "error code " << int{error.code};
  AndroidUnwinderData data(64);
  // The message is only built when the check fails, that is when frames were returned, so at(0) is
  // not evaluated for the empty list expected here.
  EXPECT_FALSE(unwinder.Unwind(data)) << NameOf(data.frames.at(0)) << " in " << FileOf(data.frames.at(0));
  EXPECT_TRUE(data.frames.empty());
}

TEST(UnwindTest, LimitCountsTheFramesKept) {
  // 200 skipped frames lie above the first kept one: more than one walk
  // buffer; 5 fit in the first, and so the unwinder's kept walks serve the
  // same addresses again, whatever limit was asked before.
  for (const int skipped_depth : {200, 5}) {
    AndroidLocalUnwinder unwinder({"libfieldprobe.so"});
    Initialize(unwinder);
    AndroidUnwinderData full(512), data;
    data.frames.resize(7);  // stale frames are replaced, not added to
    for (size_t limit : {1, 2, 3, 10, 0, 511, 512}) {
      // Both unwinds from one call site, so that every frame may be compared.
      for (AndroidUnwinderData* request : {&full, &data}) {
        request->max_frames = request == &full ? 512 : limit;
        const bool ok = skip_caller(&unwinder, request, skipped_depth);
        ASSERT_EQ(ok, request->max_frames != 0) << "limit " << limit;
      }
      const size_t depth = full.frames.size();
      ASSERT_GE(depth, 3u);
      ASSERT_LT(depth, 100u);
      ASSERT_EQ(NameOf(full.frames[0]), "skip_caller");
      ASSERT_EQ(data.frames.size(), std::min(limit, depth))
          << "limit " << limit << ", " << skipped_depth << " frames skipped";
      EXPECT_TRUE(std::equal(data.frames.begin(), data.frames.end(), full.frames.begin(), SameFrame))
          << "limit " << limit << ", " << skipped_depth << " frames skipped";
    }
  }
}

// Frame 0 is probe_unwind_here, frames 1 to 301 are probe_recurse, 302 is probe_unwind and 303 is
// skip_caller: kDepth + 4 = 304 in all. As the other three names have fixed places, a count of 301
// leaves no gap and no foreign frame between them.
TEST(UnwindTest, DeepStackComesOutWhole) {
  constexpr int kDepth = 300;
  AndroidLocalUnwinder unwinder;
  Initialize(unwinder);
  AndroidUnwinderData data(512);
  ASSERT_TRUE(skip_caller(&unwinder, &data, kDepth));
  const auto names = Names(data.frames, kDepth + 4);
  ASSERT_EQ(names.size(), size_t{kDepth} + 4);
  EXPECT_EQ(names[0], "probe_unwind_here");
  EXPECT_EQ(std::count(names.begin(), names.end(), "probe_recurse"), kDepth + 1);
  EXPECT_EQ(names[kDepth + 2], "probe_unwind");
  EXPECT_EQ(names[kDepth + 3], "skip_caller");
}

TEST(UnwindTest, FramesOfAStrippedLibraryHaveNoNameAndTheirFileOffset) {
  AndroidLocalUnwinder unwinder;
  Initialize(unwinder);
  Capture capture(&unwinder);
  stripped_call(capture_stack, &capture);
  ASSERT_TRUE(capture.ok);
  const auto& frames = capture.data.frames;
  // Five frames are used below: capture_stack, the two hidden functions, stripped_call and the
  // body of this test.
  ASSERT_GE(frames.size(), 5u);
  ASSERT_GE(capture.walked.size(), 5u);
  EXPECT_EQ(NameOf(frames[0]), "capture_stack");
  for (size_t i : {1, 2}) {  // the two hidden functions
    const LoaderView loader = Loader(capture.walked[i]);
    EXPECT_FALSE(frames[i].function_name) << NameOf(frames[i]);
    EXPECT_EQ(FileOf(frames[i]), "libstrippedprobe.so");
    ASSERT_NE(frames[i].map_info, nullptr);
    // With no symbol to count from, the offset counts from the start of the library's mapping, so
    // that start must be the base the loader reports. Otherwise the offset could not be found
    // again in the file.
    EXPECT_EQ(frames[i].map_info->start, loader.file_base);
    EXPECT_EQ(frames[i].function_offset, capture.walked[i] - loader.file_base);
  }
  // The exported entry point is still in .dynsym.
  EXPECT_EQ(NameOf(frames[3]), "stripped_call");
  EXPECT_EQ(frames[3].function_offset, capture.walked[3] - Loader(capture.walked[3]).symbol);
  EXPECT_EQ(FileOf(frames[4]), "unwind_test");
}

// A page of generated code between guard pages: trampoline(callback, arg)
// calls callback(arg) with a frame of its own and has no unwind tables.
class GeneratedCode {
 public:
  // Reserves three pages without access and opens up only the middle one. The closed pages on both
  // sides keep the kernel from merging it with a neighbouring mapping, so the mapping that holds
  // the code starts exactly at start(). If mmap fails, the members keep their null values and
  // ready() is false.
  GeneratedCode() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* area = mmap(nullptr, 3 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return;
    area_ = static_cast<uint8_t*>(area);
    size_ = 3 * page;
    code_ = area_ + page;
#if defined(__x86_64__)
    // push %rbp; mov %rsp,%rbp; mov %rdi,%rax; mov %rsi,%rdi; call *%rax; pop %rbp; ret
    static const uint8_t kCode[] = {0x55, 0x48, 0x89, 0xe5, 0x48, 0x89, 0xf8, 0x48, 0x89,
                                    0xf7, 0xff, 0xd0, 0x5d, 0xc3};
    // The instructions up to and including the call take 1 + 3 + 3 + 3 + 2 = 12 bytes, so the call
    // returns to the pop at offset 12. The push also brings the stack to the 16-byte alignment
    // that the callback expects. Any change to the bytes must be matched here.
    return_offset_ = 12;
#elif defined(__arm__)
    // Thumb: push {r4, lr}; mov r2, r0; mov r0, r1; blx r2; pop {r4, pc}
    static const uint8_t kCode[] = {0x10, 0xb5, 0x02, 0x46, 0x08, 0x46, 0x90, 0x47, 0x10, 0xbd};
    // Four Thumb instructions of 2 bytes each precede the return point, so it is the pop at offset
    // 8. Pushing two registers keeps the stack aligned to 8 bytes.
    return_offset_ = 8;
#else
#error "no generated code for this target"
#endif
    // The page is writable first and executable afterwards, not both at once, which some systems
    // refuse.
    mprotect(code_, page, PROT_READ | PROT_WRITE);
    std::memcpy(code_, kCode, sizeof(kCode));
    mprotect(code_, page, PROT_READ | PROT_EXEC);
    // On ARM the instruction cache does not follow data writes by itself, so without this the
    // processor could run stale bytes.
    __builtin___clear_cache(reinterpret_cast<char*>(code_),
                            reinterpret_cast<char*>(code_ + sizeof(kCode)));
  }
  // Unmaps the guard pages along with the code. No frame of the trampoline may still be on the
  // stack at that point.
  ~GeneratedCode() {
    if (area_ != nullptr) munmap(area_, size_);
  }

  // Must be checked before Call() or an address is used, since code_ is null when the mapping
  // failed.
  bool ready() const { return area_ != nullptr; }
  uintptr_t start() const { return reinterpret_cast<uintptr_t>(code_); }
  uintptr_t return_address() const { return start() + return_offset_; }
  void Call(ProbeCallback callback, void* arg) const {
    uintptr_t entry = start();
#if defined(__arm__)
    // An indirect call picks the instruction set from bit 0 of the target. Without it the
    // processor would decode the Thumb bytes as ARM instructions.
    entry |= 1;  // Thumb
#endif
    reinterpret_cast<void (*)(ProbeCallback, void*)>(entry)(callback, arg);
  }

 private:
  uint8_t* area_ = nullptr;
  size_t size_ = 0;
  uint8_t* code_ = nullptr;
  uintptr_t return_offset_ = 0;
};

TEST(UnwindTest, GeneratedCodeHasNoNameAndCarriesItsAddress) {
  GeneratedCode code;
  ASSERT_TRUE(code.ready());
  AddressCache cache(64);
  const FrameData frame = cache.Lookup(code.return_address());
  EXPECT_FALSE(frame.function_name) << NameOf(frame);
  ASSERT_NE(frame.map_info, nullptr);
  EXPECT_FALSE(frame.map_info->name) << frame.map_info->name.c_str();
  EXPECT_EQ(frame.map_info->start, code.start());
  EXPECT_EQ(frame.function_offset, code.return_address());
  // A second look is a cache hit with the same answer.
  EXPECT_TRUE(SameFrame(cache.Lookup(code.return_address()), frame));
}

TEST(UnwindTest, WalkThroughGeneratedCodeReportsItsFrame) {
  GeneratedCode code;
  ASSERT_TRUE(code.ready());
  AndroidLocalUnwinder unwinder;
  Initialize(unwinder);
  Capture capture(&unwinder);
  code.Call(capture_stack, &capture);
  ASSERT_TRUE(capture.ok);
  const auto& frames = capture.data.frames;
  ASSERT_EQ(NameOf(frames.at(0)), "capture_stack");
#if defined(__arm__)
  // The 32-bit ARM walker reports a frame only once it has found the frame's
  // .ARM.exidx entry, so the stack ends before code that has none.
  if (frames.size() == 1) return;
#endif
  ASSERT_GE(frames.size(), 2u) << "the walk stopped at the generated code";
  EXPECT_FALSE(frames[1].function_name) << NameOf(frames[1]);
  ASSERT_NE(frames[1].map_info, nullptr);
  EXPECT_EQ(frames[1].map_info->start, code.start());
  EXPECT_EQ(frames[1].function_offset, code.return_address());
}

TEST(UnwindTest, AddressInNoMappingCarriesItself) {
  AddressCache cache(64);  // mapped first, so that it cannot fill the hole
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Mapping a page and releasing it at once yields an address range known to be empty. Nothing
  // that may map memory should be put between the munmap and the lookup, or the hole could be
  // filled.
  void* hole = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(hole, MAP_FAILED);
  ASSERT_EQ(munmap(hole, page), 0);
  // 16 bytes into the hole, so that the byte before pc is unmapped too, and not the end of some
  // neighbouring mapping.
  const uintptr_t pc = reinterpret_cast<uintptr_t>(hole) + 16;
  const FrameData frame = cache.Lookup(pc);
  EXPECT_FALSE(frame.function_name);
  EXPECT_EQ(frame.map_info, nullptr);
  EXPECT_EQ(frame.function_offset, pc);
}

// The unwinder must be initialized before dlopen: the library is then absent from whatever it
// learned about the process at the start, and its frames can only be named from a later look.
TEST(UnwindTest, LibraryOpenedAfterInitializeIsNamed) {
  AndroidLocalUnwinder unwinder;
  Initialize(unwinder);
  void* handle = dlopen(LATE_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto late_call = reinterpret_cast<LateCall>(dlsym(handle, "late_call"));
  ASSERT_NE(late_call, nullptr);
  Capture capture(&unwinder);
  late_call(capture_stack, &capture);
  ASSERT_TRUE(capture.ok);
  const auto& frames = capture.data.frames;
  EXPECT_EQ(Names(frames, 3), (std::vector<std::string>{"capture_stack", "late_inner", "late_call"}));
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(FileOf(frames[1]), "liblateprobe.so");
  EXPECT_EQ(FileOf(frames[2]), "liblateprobe.so");
}

// A library whose file is no longer what the loader mapped: the symbols must
// come from the loader (dladdr), not from whatever the path now holds.
class VanishedFileTest : public testing::TestWithParam<const char*> {};

// The library is loaded from a copy, whose file is then deleted or replaced while the mapping
// stays in use. Both names and offsets must still be those of the mapped code, with the loader's
// own answer as the yardstick.
TEST_P(VanishedFileTest, LibraryIsNamedByTheLoader) {
  const std::string fate = GetParam();
  // The fate and the process id keep the two cases, and test runs going on at the same time, from
  // using each other's file.
  const std::string path = testing::TempDir() + "/liblateprobe_" + fate + "_" +
                           std::to_string(getpid()) + ".so";
  auto copy = [](const std::string& from, const std::string& to) {
    return std::system(("cp '" + from + "' '" + to + "'").c_str()) == 0;
  };
  ASSERT_TRUE(copy(LATE_PROBE_PATH, path));
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  if (fate == "deleted") {
    // The mapped pages stay valid after this: the kernel keeps the file's contents until the last
    // mapping of it is gone.
    ASSERT_EQ(unlink(path.c_str()), 0);
  } else {  // replaced by another build: a different file under the same name
    const std::string other = path + ".new";
    ASSERT_TRUE(copy(FIELD_PROBE_PATH, other));
    // A rename puts a new file under the name and leaves the mapped one as it was. Copying onto
    // path directly would write into the very file that is mapped and change the running code.
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  }
  AndroidLocalUnwinder unwinder;
  Initialize(unwinder);
  auto late_call = reinterpret_cast<LateCall>(dlsym(handle, "late_call"));
  ASSERT_NE(late_call, nullptr);
  Capture capture(&unwinder);
  late_call(capture_stack, &capture);
  // Removed before the checks, so that one that fails does not leave the file behind. In the
  // deleted case there is nothing to remove and the failure of unlink does not matter.
  unlink(path.c_str());
  ASSERT_TRUE(capture.ok);
  const auto& frames = capture.data.frames;
  EXPECT_EQ(Names(frames, 3), (std::vector<std::string>{"capture_stack", "late_inner", "late_call"}));
  ASSERT_GE(capture.walked.size(), 3u);
  for (size_t i : {1, 2})
    EXPECT_EQ(frames.at(i).function_offset, capture.walked[i] - Loader(capture.walked[i]).symbol);
}

INSTANTIATE_TEST_SUITE_P(Fates, VanishedFileTest, testing::Values("deleted", "replaced"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// ---------------------------------------------------------------------------
// Plug-ins that come and go, and files replaced on disk. Each plug-in has two
// builds with the same segment layout and different names (alpha and omega):
// reload_call -> reload_<word>_outer -> reload_<word>_hidden -> callback, the
// hidden function named by the file's .symtab only. One pair carries build-ids,
// the other none, so that the file alone tells its builds apart.

struct PluginBuilds {
  const char* label;
  const char* alpha;
  const char* omega;
};

void PrintTo(const PluginBuilds& builds, std::ostream* out) { *out << builds.label; }

// Innermost frame first: for "alpha" the list is capture_stack, reload_alpha_hidden,
// reload_alpha_outer, reload_call.
std::vector<std::string> Expected(const std::string& word) {
  return {"capture_stack", "reload_" + word + "_hidden", "reload_" + word + "_outer", "reload_call"};
}

// Failures come back as a list of one message. It cannot equal the four names of Expected(), so
// the caller's comparison fails and prints the reason.
std::vector<std::string> UnwindThrough(AndroidUnwinder& unwinder, void* handle) {
  auto call = reinterpret_cast<LateCall>(dlsym(handle, "reload_call"));
  if (call == nullptr) return {"reload_call not found"};
  Capture capture(&unwinder);
  call(capture_stack, &capture);
  if (!capture.ok) return {"no stack"};
  return Names(capture.data.frames, 4);
}

// Gives 0 when the symbol is missing or the loader does not know its address.
uintptr_t BaseOf(void* handle) {
  Dl_info info{};
  void* symbol = dlsym(handle, "reload_call");
  return symbol != nullptr && dladdr(symbol, &info) != 0
             ? reinterpret_cast<uintptr_t>(info.dli_fbase)
             : 0;
}

// The PT_LOAD segments the loader mapped for the object at base.
std::vector<unwindstack::internal::LoadSegment> MappedSegments(uintptr_t base) {
  struct Search {
    // Doubles as the search state: it is set to 0 once the object has been found.
    uintptr_t base;
    std::vector<unwindstack::internal::LoadSegment> segments;
  } search{base, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        auto& search = *static_cast<Search*>(out);
        for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          // An object matches when one of its loaded segments starts at the wanted base, load
          // address plus p_vaddr. This is the address that dladdr reports as dli_fbase.
          if (ph.p_type == PT_LOAD && info->dlpi_addr + ph.p_vaddr == search.base)
            search.segments.clear(), search.base = 0;
        }
        // Returning 0 makes dl_iterate_phdr go on to the next object, and the 1 below ends the
        // walk. If no object matches, the result stays empty.
        if (search.base != 0) return 0;
        for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD) search.segments.push_back({ph.p_vaddr, ph.p_memsz, ph.p_offset, ph.p_flags});
        }
        return 1;
      },
      &search);
  return search.segments;
}

// The quotes let the paths contain spaces; a path with a single quote in it would end them early
// and must not be passed.
bool Copy(const std::string& from, const std::string& to) {
  return std::system(("cp '" + from + "' '" + to + "'").c_str()) == 0;
}

class PluginTest : public testing::TestWithParam<PluginBuilds> {
 protected:
  void SetUp() override {
    path_ = testing::TempDir() + "/libreload_" + std::to_string(getpid()) + "_" + GetParam().label +
            "_" + testing::UnitTest::GetInstance()->current_test_info()->name() + ".so";
    for (char& c : path_)
      if (c == '/' && &c > &path_[testing::TempDir().size()]) c = '_';
    Initialize(unwinder_);
    // A thread maps the memory of its kept walks on its second walk: made
    // between a plug-in's close and the next open, it could take the place
    // the loader would give the next plug-in.
    AndroidUnwinderData second(64);
    unwinder_.Unwind(second);
  }
  void TearDown() override { unlink(path_.c_str()); }

  // Puts a copy of from at path_ by rename, as a package upgrade does.
  bool Replace(const char* from) {
    // The copy is made next to path_ because rename works only within one file system. The switch
    // is atomic, and a library mapped from the old file keeps its contents.
    const std::string next = path_ + ".next";
    return Copy(from, next) && rename(next.c_str(), path_.c_str()) == 0;
  }

  AndroidLocalUnwinder unwinder_;
  std::string path_;
};

TEST_P(PluginTest, ClosedAndAnotherOpenedAtTheSameAddress) {
  uintptr_t first_base = 0;
  for (int round = 0; round < 4; ++round) {
    // Rounds 0 and 2 load alpha, 1 and 3 load omega, so each build also comes back after the other
    // has been in its place.
    const bool omega = round % 2 == 1;
    void* handle = dlopen(omega ? GetParam().omega : GetParam().alpha, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const uintptr_t base = BaseOf(handle);
    if (round == 0) first_base = base;
    // The same base means the same return addresses with different names. Without that, right
    // names in later rounds would say nothing about stale entries.
    EXPECT_EQ(base, first_base) << "the loader placed round " << round << " elsewhere";
    EXPECT_EQ(UnwindThrough(unwinder_, handle), Expected(omega ? "omega" : "alpha"))
        << "round " << round;
    // The plug-in must really be unloaded here, or the next one could not take its address.
    ASSERT_EQ(dlclose(handle), 0);
  }
}

TEST_P(PluginTest, FileReplacedOnDiskIsNotReadForTheMappedOne) {
  ASSERT_TRUE(Copy(GetParam().alpha, path_));
  void* handle = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  // The swap comes before the first unwind through this plug-in, so its symbols have to be looked
  // up while the path already leads to the other build.
  ASSERT_TRUE(Replace(GetParam().omega));
  // The new build passes the segment check: only its identity gives it away.
  const auto segments = MappedSegments(BaseOf(handle));
  ASSERT_FALSE(segments.empty());
  // Confirms the premise: the symbol reader accepts the new file for these segments, so the names
  // below are not right merely because the layouts differ.
  ASSERT_NE(unwindstack::internal::ElfSymbolTable::Read(path_, segments), nullptr);

  auto names = UnwindThrough(unwinder_, handle);
  ASSERT_EQ(names.size(), 4u);
  // The hidden function is named from the mapped file where this process may
  // open it through /proc/self/map_files, and is nameless otherwise.
  if (names[1] == "<no name>") names[1] = "reload_alpha_hidden";
  EXPECT_EQ(names, Expected("alpha"));
  dlclose(handle);
}

TEST_P(PluginTest, FileReplacedAndOpenedAgainAtTheSamePath) {
  ASSERT_TRUE(Copy(GetParam().alpha, path_));
  void* handle = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  const uintptr_t base = BaseOf(handle);
  EXPECT_EQ(UnwindThrough(unwinder_, handle), Expected("alpha"));
  ASSERT_EQ(dlclose(handle), 0);
  // Here the swap happens while the plug-in is closed. The next dlopen brings the new build in
  // under the same path and at the same base, so neither tells it from the old one.
  ASSERT_TRUE(Replace(GetParam().omega));
  handle = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  EXPECT_EQ(BaseOf(handle), base) << "the loader placed the new build elsewhere";
  EXPECT_EQ(UnwindThrough(unwinder_, handle), Expected("omega"));
  dlclose(handle);
}

TEST_P(PluginTest, FileTruncatedWhileMappedGivesNamelessFrames) {
  ASSERT_TRUE(Copy(GetParam().alpha, path_));
  void* handle = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  // Cut after the last loaded byte: the code still runs, while the section
  // headers and .symtab are gone.
  uint64_t loaded_end = 0;
  // The end of the segment that reaches furthest into the file. Using memsz rather than the file
  // size can only place the cut later, not inside the loaded bytes.
  for (const auto& segment : MappedSegments(BaseOf(handle)))
    loaded_end = std::max(loaded_end, segment.offset + segment.memsz);
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  ASSERT_GT(loaded_end, 0u);
  // Rounds up to a whole page: with 4096-byte pages an end of 12304 gives 16384. Touching a mapped
  // page that lies wholly past the end of its file raises SIGBUS, so the cut must not take away a
  // page the code needs.
  ASSERT_EQ(truncate(path_.c_str(), static_cast<off_t>((loaded_end + page - 1) / page * page)), 0);
  auto names = UnwindThrough(unwinder_, handle);
  // The loader still knows the exported functions; nothing knows the hidden one.
  EXPECT_EQ(names, (std::vector<std::string>{"capture_stack", "<no name>", "reload_alpha_outer",
                                             "reload_call"}));
  dlclose(handle);
}

// Only an object opened at run time can be closed; frames of everything the
// program was linked with are cached for good, with no look at the loader.
TEST(UnwindTest, OnlyFramesOfObjectsOpenedAtRunTimeMayGoStale) {
  using unwindstack::internal::FrameMayGoStale;
  AndroidLocalUnwinder unwinder;
  Initialize(unwinder);
  void* handle = dlopen(RELOAD_ALPHA_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto call = reinterpret_cast<LateCall>(dlsym(handle, "reload_call"));
  ASSERT_NE(call, nullptr);
  Capture through_plugin(&unwinder);
  call(capture_stack, &through_plugin);
  ASSERT_TRUE(through_plugin.ok);
  const auto& frames = through_plugin.data.frames;
  ASSERT_GE(frames.size(), 5u);
  for (size_t i = 0; i < frames.size(); ++i) {
    const bool in_plugin = FileOf(frames[i]) == "libreloadalpha.so";
    // Checked both ways: plug-in frames must be marked as able to go stale, and the other frames
    // of the same stack must not be.
    EXPECT_EQ(FrameMayGoStale(frames[i]), in_plugin) << "frame " << i << " in " << FileOf(frames[i]);
  }
  // The plug-in is still open during this second walk, so its mere presence must not mark frames
  // that lie outside it.
  Capture through_linked(&unwinder);
  chain_a(capture_stack, &through_linked);  // through libfieldprobe.so, a DT_NEEDED library
  ASSERT_TRUE(through_linked.ok);
  for (const FrameData& frame : through_linked.data.frames)
    EXPECT_FALSE(FrameMayGoStale(frame)) << NameOf(frame) << " in " << FileOf(frame);
  dlclose(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Builds, PluginTest,
    testing::Values(PluginBuilds{"BuildId", RELOAD_ALPHA_PATH, RELOAD_OMEGA_PATH},
                    PluginBuilds{"NoBuildId", RELOAD_ALPHA_NOBUILDID_PATH, RELOAD_OMEGA_NOBUILDID_PATH}),
    [](const testing::TestParamInfo<PluginBuilds>& info) { return std::string(info.param.label); });

// Chains of eight distinct functions in any order: one step per call.
struct Chain {
  AndroidUnwinder* unwinder;
  AndroidUnwinderData* data;
  // Points at the index of the next function to call; each level moves it on by one.
  const int* steps;
  int left;
  bool ok;
};
using Level = void (*)(Chain*);
// Declared ahead of the functions because each of them calls the next through this table, while
// the table itself needs their addresses.
extern const Level kLevels[8];

// Each level either unwinds, when no steps are left, or passes the chain on to the next one. left
// is tested before steps is read, so the list is not read past its end.
#define STACKTALLY_LEVEL(n)                    \
  PROBE_EXPORT void level_##n(Chain* chain) {  \
    if (chain->left == 0) {                    \
      chain->ok = chain->unwinder->Unwind(*chain->data); \
    } else {                                   \
      --chain->left;                           \
      kLevels[*chain->steps++](chain);         \
    }                                          \
    PROBE_AFTER_CALL();                        \
  }
STACKTALLY_LEVEL(0)
STACKTALLY_LEVEL(1)
STACKTALLY_LEVEL(2)
STACKTALLY_LEVEL(3)
STACKTALLY_LEVEL(4)
STACKTALLY_LEVEL(5)
STACKTALLY_LEVEL(6)
STACKTALLY_LEVEL(7)
#undef STACKTALLY_LEVEL
const Level kLevels[8] = {level_0, level_1, level_2, level_3, level_4, level_5, level_6, level_7};

// steps must not be empty. The first one is called from here, so the chain starts with the pointer
// one further on and one fewer left. For steps 3, 0, 5 level_3 runs with left 2, level_0 with 1,
// and level_5 with 0 unwinds; the frames then read level_5, level_0, level_3, run_chain.
PROBE_EXPORT bool run_chain(AndroidUnwinder* unwinder, AndroidUnwinderData* data,
                            const std::vector<int>* steps) {
  Chain chain{unwinder, data, steps->data() + 1, static_cast<int>(steps->size()) - 1, false};
  kLevels[steps->front()](&chain);
  PROBE_AFTER_CALL();
  return chain.ok;
}

TEST(UnwindTest, ManyThreadsUnwindDifferentChainsAtOnce) {
  constexpr int kThreads = 16;
  AndroidLocalUnwinder shared;
  Initialize(shared);
  // Half the threads go through a cache that is full at once, so that fills,
  // hits and refused fills all race.
  AddressCache small_cache(16);
  AndroidLocalUnwinder bounded;
  // The cache is put in place before Initialize and before any thread starts. It is declared ahead
  // of bounded, so it is destroyed after it.
  UnwinderAccess::UseCache(bounded, small_cache);
  Initialize(bounded);

  std::atomic<int> waiting{kThreads};
  std::atomic<long> unwinds{0};
  // One slot per thread, so no lock is needed; the main thread reads them after the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<int> steps;
      // Chains have 3 to 7 steps. As 5 and 8 share no factor, no function repeats within a chain.
      // Thread 1, for example, has four steps: 3, 0, 5, 2.
      for (int j = 0; j < 3 + t % 5; ++j) steps.push_back((t * 3 + j * 5) % 8);
      std::vector<std::string> expected;
      // Reversed, because the unwinder reports the innermost call first.
      for (auto it = steps.rbegin(); it != steps.rend(); ++it)
        expected.push_back("level_" + std::to_string(*it));
      expected.push_back("run_chain");
      AndroidUnwinder* unwinder = t % 2 == 0 ? static_cast<AndroidUnwinder*>(&shared) : &bounded;

      // Each thread counts itself in and then waits for the rest, so the unwinds begin together
      // and not while threads are still being started.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(STRESS_MS);
      std::vector<FrameData> first;
      long count = 0;
      // Runs at least once whatever STRESS_MS is, so that without failures the total is no less
      // than the number of threads, as checked at the end.
      do {
        AndroidUnwinderData data(64);
        if (!run_chain(unwinder, &data, &steps)) {
          failures[t] = "no stack";
          break;
        }
        if (Names(data.frames, expected.size()) != expected) {
          failures[t] = "wrong names, frame 0 " + NameOf(data.frames.at(0));
          break;
        }
        if (first.empty()) first = data.frames;
        // The names cover only the chain itself; this covers the whole stack, including the frames
        // below run_chain, and offsets and mappings as well.
        if (!SameFrames(data.frames, first)) {
          failures[t] = "frames changed between unwinds";
          break;
        }
        ++count;
      } while (std::chrono::steady_clock::now() < end);
      unwinds.fetch_add(count);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_GE(unwinds.load(), kThreads);
  EXPECT_LE(small_cache.used(), small_cache.capacity());
}

PROBE_EXPORT bool unwind_from_site(AndroidUnwinder* unwinder, AndroidUnwinderData* data) {
  const bool ok = unwinder->Unwind(*data);
  PROBE_AFTER_CALL();
  return ok;
}

// Each site has its own code and thus its own return address. The 32 sites give twice as many
// addresses as the small cache has room for.
#define STACKTALLY_SITE(n)                                                     \
  PROBE_EXPORT bool site_##n(AndroidUnwinder* unwinder, AndroidUnwinderData* data) { \
    const bool ok = unwind_from_site(unwinder, data);                          \
    PROBE_AFTER_CALL();                                                        \
    return ok;                                                                 \
  }
// Pastes a second digit from 0 to 7 to n, so that 1 makes site_10 to site_17.
#define STACKTALLY_SITES8(n) \
  STACKTALLY_SITE(n##0) STACKTALLY_SITE(n##1) STACKTALLY_SITE(n##2) STACKTALLY_SITE(n##3) \
  STACKTALLY_SITE(n##4) STACKTALLY_SITE(n##5) STACKTALLY_SITE(n##6) STACKTALLY_SITE(n##7)
STACKTALLY_SITES8(1)
STACKTALLY_SITES8(2)
STACKTALLY_SITES8(3)
STACKTALLY_SITES8(4)
#undef STACKTALLY_SITES8
#undef STACKTALLY_SITE

TEST(UnwindTest, CacheFullBeyondItsBoundStillAnswersRight) {
  using Site = bool (*)(AndroidUnwinder*, AndroidUnwinderData*);
  const std::pair<Site, const char*> sites[] = {
#define S(n) {site_##n, "site_" #n}
      S(10), S(11), S(12), S(13), S(14), S(15), S(16), S(17), S(20), S(21), S(22),
      S(23), S(24), S(25), S(26), S(27), S(30), S(31), S(32), S(33), S(34), S(35),
      S(36), S(37), S(40), S(41), S(42), S(43), S(44), S(45), S(46), S(47),
#undef S
  };
  AndroidLocalUnwinder reference;
  Initialize(reference);
  AddressCache small_cache(16);
  AndroidLocalUnwinder bounded;
  UnwinderAccess::UseCache(bounded, small_cache);
  Initialize(bounded);

  // Later rounds meet both addresses that found a place in the cache and addresses that were
  // refused; the answers must not differ between them.
  for (int round = 0; round < 3; ++round) {
    for (const auto& [site, name] : sites) {
      std::vector<FrameData> results[2];
      AndroidUnwinder* unwinders[2] = {&reference, &bounded};
      // Both unwinders are called from the one line in this loop, so even this test's own frame
      // has the same return address in both results.
      for (int u = 0; u < 2; ++u) {
        AndroidUnwinderData data(64);
        ASSERT_TRUE(site(unwinders[u], &data));
        results[u] = std::move(data.frames);
      }
      ASSERT_EQ(Names(results[1], 2), (std::vector<std::string>{"unwind_from_site", name}));
      ASSERT_TRUE(SameFrames(results[1], results[0])) << name << ", round " << round;
    }
  }
  EXPECT_EQ(small_cache.capacity(), 16u);
  EXPECT_LE(small_cache.used(), 16u);
  // Without a refusal the bound was not reached and the comparisons above would prove little.
  EXPECT_GT(small_cache.refused(), 0u) << "the test never filled the cache";
}

TEST(UnwindTest, NamesAgreeWithGdb) {
#if defined(UNWIND_TEST_EMULATED)
  GTEST_SKIP() << "gdb cannot run a program that runs under qemu-user";
#endif
  if (std::system("gdb --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdb is not installed";
  // The -nx option keeps a user's gdb settings out. The run command returns control when the probe
  // raises SIGTRAP, and bt then prints the stack at that point. The probe's own output comes
  // through the same pipe.
  const std::string command =
      "gdb -batch -nx -ex 'set disable-randomization off' -ex run -ex bt " GDB_PROBE_PATH " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> ours, gdbs;
  std::string output;
  char line[4096];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    output += line;
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.rfind("frame ", 0) == 0) {
      // Frames below main are dropped, as gdb by default ends its backtrace there too.
      if (ours.empty() || ours.back() != "main") ours.push_back(text.substr(6));
    } else if (text.rfind('#', 0) == 0) {
      // "#4  0x000055555555a1c9 in gdb_chain_c () at file:line" or "#0  name (...)"
      size_t at = text.find_first_of(' ');
      at = text.find_first_not_of(' ', at);
      // Lines with an address have the name after " in ", four characters long; the others start
      // with it. The name ends at a space or a parenthesis, so "#0  raise (sig=5)" gives raise.
      if (text.compare(at, 2, "0x") == 0) at = text.find(" in ", at) + 4;
      gdbs.push_back(text.substr(at, text.find_first_of(" (", at) - at));
    }
  }
  pclose(pipe);
  ASSERT_FALSE(ours.empty()) << output;
  ASSERT_EQ(ours.front(), "gdb_chain_c") << output;
  ASSERT_EQ(ours.back(), "main") << output;
  // Above gdb_chain_c gdb also shows the frames of raise(), which were not there when the probe
  // unwound, so the comparison starts below them. If gdb_chain_c is missing, from is the end and
  // so is to, and the one check below catches both cases.
  const auto from = std::find(gdbs.begin(), gdbs.end(), "gdb_chain_c");
  const auto to = std::find(from, gdbs.end(), "main");
  ASSERT_NE(to, gdbs.end()) << output;
  EXPECT_EQ(ours, std::vector<std::string>(from, to + 1)) << output;
}
