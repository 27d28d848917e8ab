// The x86_64 walker that shares frame rules between threads: its reading of
// call frame instructions (on hand-made .eh_frame entries, row by row), and
// its walks of real stacks against the C library's own walker, from the main
// thread, new threads, many threads at once, a signal handler and a library
// opened at run time.
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame_rules.h"
#include "probe_api.h"
#include "symbolizer.h"
#include "unwindstack/android_unwinder.h"
#include "walk_memo.h"

#if defined(__SANITIZE_THREAD__)
// The handler below runs for a signal raised by the thread itself, where
// allocating is harmless; its first unwind reads the symbols of the
// sanitizer's own frames around the handler, which allocates.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "report_signal_unsafe=0";
}
#endif

#if defined(__x86_64__)

// Data aligned past a page makes the linker leave a gap before the writable
// segment, and the loader then gives a program with gaps its text segment
// alone as its extent (make and many other packaged programs are built so):
// the walks below read this program's tables through the kernel's program
// headers.
alignas(1 << 16) char g_gap_maker[8] = {1};

namespace {

using unwindstack::internal::frame_rules::Bytes;
using unwindstack::internal::frame_rules::Rule;
using unwindstack::internal::frame_rules::RuleFromEntries;
using unwindstack::internal::frame_rules::RuleFromSections;
using unwindstack::internal::WalkGeneration;
using unwindstack::internal::frame_rules::WalkWithFrameRules;

// DW_CFA_* opcodes used below.
constexpr uint8_t kAdvance = 0x40;        // | delta
constexpr uint8_t kOffset = 0x80;         // | register, then the factored offset
constexpr uint8_t kAdvance1 = 0x02;
constexpr uint8_t kAdvance2 = 0x03;
constexpr uint8_t kUndefined = 0x07;
constexpr uint8_t kRegister = 0x09;
constexpr uint8_t kRemember = 0x0a;
constexpr uint8_t kRestoreState = 0x0b;
constexpr uint8_t kDefCfa = 0x0c;
constexpr uint8_t kDefCfaRegister = 0x0d;
constexpr uint8_t kDefCfaOffset = 0x0e;
constexpr uint8_t kDefCfaExpression = 0x0f;
constexpr uint8_t kRestore = 0xc0;  // | register
constexpr uint8_t kRbp = 6, kRsp = 7, kRbx = 3;

constexpr uint64_t kStart = 0x10000, kRange = 0x100;

// A CIE (version 1, "zR" or "zRS", absolute pointers, code alignment 1, data
// alignment -8, return address in register 16 at CFA - 8 and CFA = rsp + 8
// on entry) and one FDE covering [kStart, kStart + kRange) with the given
// instructions, as .eh_frame lays them out.
struct Entries {
  std::vector<uint8_t> bytes;
  size_t fde = 0;

  Entries(const std::vector<uint8_t>& instructions, bool signal_frame = false,
          size_t cut_fde_by = 0) {
    const std::string augmentation = signal_frame ? "zRS" : "zR";
    std::vector<uint8_t> cie = {0, 0, 0, 0, 1};
    cie.insert(cie.end(), augmentation.begin(), augmentation.end());
    cie.insert(cie.end(), {0, 1, 0x78, 16, 1, 0x00, kDefCfa, kRsp, 8, kOffset | 16, 1});
    Record(cie);
    fde = bytes.size();
    std::vector<uint8_t> body(4);
    const uint32_t back = static_cast<uint32_t>(fde + 4);  // to the CIE at 0
    std::memcpy(body.data(), &back, 4);
    for (uint64_t value : {kStart, kRange})
      for (int i = 0; i < 8; ++i) body.push_back(static_cast<uint8_t>(value >> (8 * i)));
    body.push_back(0);  // no augmentation data
    body.insert(body.end(), instructions.begin(), instructions.end());
    body.erase(body.end() - static_cast<std::ptrdiff_t>(cut_fde_by), body.end());
    Record(body);
  }

  void Record(const std::vector<uint8_t>& content) {
    const uint32_t length = static_cast<uint32_t>(content.size());
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(length >> (8 * i)));
    bytes.insert(bytes.end(), content.begin(), content.end());
  }

  Rule At(uint64_t offset) const {
    return RuleFromEntries(Bytes{bytes.data(), bytes.data() + bytes.size()}, bytes.data() + fde,
                           kStart + offset);
  }
};

// A usual frame: push %rbp at 0, mov %rsp,%rbp at 1 (3 bytes), a body, then
// an epilogue at 0x80 (pop %rbp, ret) and more code after it.
const std::vector<uint8_t> kFramePointerFunction = {
    kAdvance | 1, kDefCfaOffset, 16, kOffset | kRbp, 2,  // after push %rbp
    kAdvance | 3, kDefCfaRegister, kRbp,                 // after mov %rsp,%rbp
    kAdvance1, 0x7c, kRemember, kDefCfa, kRsp, 8,        // 0x80: after pop %rbp
    kAdvance | 1, kRestoreState};                        // 0x81: the body again

struct RowCase {
  const char* label;
  std::vector<uint8_t> instructions;
  uint64_t offset;
  Rule::Kind kind;
  bool from_frame_pointer;
  int32_t cfa_offset;
  int16_t frame_pointer_offset;
};

void PrintTo(const RowCase& c, std::ostream* out) { *out << c.label; }

class RowTest : public testing::TestWithParam<RowCase> {};

TEST_P(RowTest, RuleIsTheRowThatCoversTheAddress) {
  const RowCase& c = GetParam();
  const Rule rule = Entries(c.instructions).At(c.offset);
  ASSERT_EQ(rule.kind, c.kind);
  if (c.kind != Rule::kFollow) return;
  EXPECT_EQ(rule.cfa_from_frame_pointer, c.from_frame_pointer);
  EXPECT_EQ(rule.cfa_offset, c.cfa_offset);
  EXPECT_EQ(rule.frame_pointer_offset, c.frame_pointer_offset);
  EXPECT_EQ(Rule::Unpack(rule.Pack()).cfa_offset, c.cfa_offset);
  EXPECT_EQ(Rule::Unpack(rule.Pack()).frame_pointer_offset, c.frame_pointer_offset);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RowTest,
    testing::Values(
        RowCase{"entry", kFramePointerFunction, 0, Rule::kFollow, false, 8, 0},
        RowCase{"after_push", kFramePointerFunction, 1, Rule::kFollow, false, 16, -16},
        RowCase{"last_byte_before_mov_ends", kFramePointerFunction, 3, Rule::kFollow, false, 16, -16},
        RowCase{"body", kFramePointerFunction, 4, Rule::kFollow, true, 16, -16},
        RowCase{"last_byte_of_body", kFramePointerFunction, 0x7f, Rule::kFollow, true, 16, -16},
        RowCase{"after_pop", kFramePointerFunction, 0x80, Rule::kFollow, false, 8, -16},
        // The restored state brings the CFA's rule back, not only the registers'.
        RowCase{"after_restore_state", kFramePointerFunction, 0x81, Rule::kFollow, true, 16, -16},
        RowCase{"restore_to_the_entry_rule",
                {kAdvance | 1, kDefCfaOffset, 16, kOffset | kRbp, 2, kAdvance | 1, kRestore | kRbp},
                2, Rule::kFollow, false, 16, 0},
        RowCase{"two_byte_advance",
                {kAdvance2, 0x00, 0x01, kDefCfaOffset, 0x90, 0x02}, 0xff, Rule::kFollow, false, 8, 0},
        RowCase{"large_frame",
                {kDefCfaOffset, 0x90, 0x02}, 0x10, Rule::kFollow, false, 0x110, 0},
        RowCase{"return_address_undefined", {kUndefined, 16}, 0, Rule::kOutermost, false, 0, 0},
        RowCase{"cfa_by_expression", {kDefCfaExpression, 2, 0x77, 0x08}, 0, Rule::kCannot, false, 0, 0},
        RowCase{"frame_pointer_in_another_register", {kRegister, kRbp, kRbx}, 0, Rule::kCannot,
                false, 0, 0},
        RowCase{"cfa_from_another_register", {kDefCfa, kRbx, 8}, 0, Rule::kCannot, false, 0, 0},
        RowCase{"restore_state_without_remember", {kRestoreState}, 0, Rule::kCannot, false, 0, 0},
        RowCase{"past_the_function", kFramePointerFunction, kRange, Rule::kCannot, false, 0, 0}),
    [](const testing::TestParamInfo<RowCase>& info) { return std::string(info.param.label); });

TEST(FrameRulesTest, SignalFramesAreMarkedAndCutEntriesRefused) {
  EXPECT_EQ(Entries(kFramePointerFunction, true).At(4).kind, Rule::kSignal);
  // The FDE ends inside an instruction's operand.
  EXPECT_EQ(Entries({kAdvance | 1, kDefCfaOffset, 0x90, 0x82}, false, 1).At(4).kind, Rule::kCannot);
  EXPECT_EQ(Entries({kAdvance | 1, kDefCfaOffset, 0x90, 0x02}).At(4).kind, Rule::kFollow);
}

// Walks of real stacks. backtrace() of the C library (the compiler runtime's
// walker) is the reference; both lists start in the same function, so they
// differ in their first entry only (each its own call's return address).
struct Walks {
  std::vector<uintptr_t> ours, reference;
};

PROBE_KEEP_FRAME void WalkBoth(Walks& walks) {
  uintptr_t ours[256];
  WalkGeneration generation;
  const size_t count = WalkWithFrameRules(ours, 256, generation);
  void* reference[256];
  const int reference_count = backtrace(reference, 256);
  walks.ours.assign(ours, ours + count);
  for (int i = 0; i < reference_count; ++i)
    walks.reference.push_back(reinterpret_cast<uintptr_t>(reference[i]));
  PROBE_AFTER_CALL();
}

PROBE_KEEP_FRAME void Recurse(int depth, Walks& walks) {
  if (depth == 0) WalkBoth(walks);
  else Recurse(depth - 1, walks);
  PROBE_AFTER_CALL();
}

std::string Describe(const Walks& walks) {
  std::string text;
  for (size_t i = 0; i < std::max(walks.ours.size(), walks.reference.size()); ++i) {
    char line[128];
    snprintf(line, sizeof(line), "%zu: %#lx %#lx\n", i,
             i < walks.ours.size() ? static_cast<unsigned long>(walks.ours[i]) : 0ul,
             i < walks.reference.size() ? static_cast<unsigned long>(walks.reference[i]) : 0ul);
    text += line;
  }
  return text;
}

// The reference's entries from WalkBoth's caller on: under AddressSanitizer
// backtrace() is its interceptor, whose own frame comes first.
std::vector<uintptr_t> ReferenceFromCaller(const Walks& walks) {
  if (walks.ours.size() < 2) return {};
  for (size_t i = 0; i < walks.reference.size() && i < 3; ++i)
    if (walks.reference[i] == walks.ours[1]) return {walks.reference.begin() + i, walks.reference.end()};
  return {};
}

bool SameStack(const Walks& walks) {
  return walks.ours.size() >= 2 &&
         std::vector<uintptr_t>(walks.ours.begin() + 1, walks.ours.end()) == ReferenceFromCaller(walks);
}

void ExpectSameStack(const Walks& walks) {
  ASSERT_GE(walks.ours.size(), 2u);
  EXPECT_TRUE(SameStack(walks)) << Describe(walks);
}

TEST(FrameRulesTest, WalkMatchesTheCompilerRuntimesOnThisThreadAndNewOnes) {
  for (int depth : {0, 5, 40}) {
    Walks here;
    Recurse(depth, here);
    ExpectSameStack(here);
    EXPECT_GE(here.ours.size(), static_cast<size_t>(depth) + 2);
    Walks there;
    std::thread([&] { Recurse(depth, there); }).join();
    ExpectSameStack(there);
  }
}

TEST(FrameRulesTest, ProgramWithGapsBetweenItsSegmentsIsWalked) {
  dl_find_object object;
  ASSERT_EQ(_dl_find_object(reinterpret_cast<void*>(&WalkBoth), &object), 0);
  ASSERT_NE(std::memcmp(object.dlfo_map_start, "\177ELF", 4), 0)
      << "the loader gave this program's first page: no gap, so nothing to test";
  g_gap_maker[0] = 2;
  Walks walks;
  Recurse(3, walks);
  ExpectSameStack(walks);
}

TEST(FrameRulesTest, WalkStopsAtCapacity) {
  struct Capped {
    static PROBE_KEEP_FRAME void Walk(size_t* count) {
      uintptr_t out[3];
      WalkGeneration generation;
      *count = WalkWithFrameRules(out, 3, generation);
      PROBE_AFTER_CALL();
    }
  };
  size_t count = 0;
  Capped::Walk(&count);
  EXPECT_EQ(count, 3u);
}

// Threads that meet the same new call sites at once fill the shared table
// together; every walk must still be the reference's.
TEST(FrameRulesTest, ManyThreadsWalkNewSitesAtOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        Walks walks;
        Recurse((round * 7 + t) % 60, walks);
        if (!SameStack(walks)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A signal frame is followed through the registers the kernel saved: from a
// handler on the thread's stack and from one on an alternate signal stack,
// the walk reaches the interrupted code and its callers, as the compiler
// runtime's does, and so does the whole unwinder's.
Walks* g_walks = nullptr;
std::atomic<bool> g_unwound{false};
unwindstack::AndroidLocalUnwinder* g_unwinder = nullptr;
unwindstack::AndroidUnwinderData* g_data = nullptr;  // room made before: the handler allocates nothing

PROBE_KEEP_FRAME void RaiseHere() {
  raise(SIGUSR2);
  PROBE_AFTER_CALL();
}

void OnSignal(int) {
  Recurse(2, *g_walks);
  g_unwound = g_unwinder->Unwind(*g_data);
}

class SignalFrameTest : public testing::TestWithParam<bool> {};

TEST_P(SignalFrameTest, WalkGoesThroughTheSignalFrame) {
  const bool alternate_stack = GetParam();
  unwindstack::AndroidLocalUnwinder unwinder;
  unwindstack::ErrorData error{};
  ASSERT_TRUE(unwinder.Initialize(error));
  unwindstack::AndroidUnwinderData data(64);
  data.frames.reserve(64);
  Walks walks;
  walks.ours.reserve(256);
  walks.reference.reserve(256);
  g_walks = &walks;
  g_unwinder = &unwinder;
  g_data = &data;
  std::vector<char> signal_stack(256 * 1024);
  stack_t old_stack{};
  if (alternate_stack) {
    stack_t stack{};
    stack.ss_sp = signal_stack.data();
    stack.ss_size = signal_stack.size();
    ASSERT_EQ(sigaltstack(&stack, &old_stack), 0);
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_flags = alternate_stack ? SA_ONSTACK : 0;
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);
  RaiseHere();
  sigaction(SIGUSR2, &old, nullptr);
  if (alternate_stack) sigaltstack(&old_stack, nullptr);
  ExpectSameStack(walks);
  ASSERT_TRUE(g_unwound.load());
  bool reached_interrupted = false;
  for (const auto& frame : data.frames)
    if (frame.function_name && std::string(frame.function_name.c_str()).find("RaiseHere") != std::string::npos)
      reached_interrupted = true;
  EXPECT_TRUE(reached_interrupted);
}

INSTANTIATE_TEST_SUITE_P(Stacks, SignalFrameTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "AlternateSignalStack" : "ThreadStack";
                         });

// Code without unwind tables is walked through by its frame pointer where it
// keeps one, and where it does not the walk ends or goes on, but reads only
// stack it has checked (the walk of such a frame must not crash, and keeps
// the frames up to it). The compiler runtime's walk stops at such a frame.
extern "C" {
void no_tables_with_frame_pointer(void (*callback)(void*), void* arg);
void no_tables_without_frame_pointer(void (*callback)(void*), void* arg);
extern uintptr_t no_tables_with_frame_pointer_return;
extern uintptr_t no_tables_without_frame_pointer_return;
}

struct NoTablesCase {
  const char* label;
  void (*function)(void (*)(void*), void*);
  const uintptr_t* return_address;  // of the function, into its caller
  bool walked_through;
};

void PrintTo(const NoTablesCase& c, std::ostream* out) { *out << c.label; }

class NoTablesTest : public testing::TestWithParam<NoTablesCase> {};

PROBE_KEEP_FRAME void WalkFromNoTables(void* arg) {
  WalkBoth(*static_cast<Walks*>(arg));
  PROBE_AFTER_CALL();
}

TEST_P(NoTablesTest, WalkGoesThroughOrEndsThere) {
  const NoTablesCase& c = GetParam();
  Walks walks;
  c.function(WalkFromNoTables, &walks);
  const auto start = reinterpret_cast<uintptr_t>(c.function);
  const auto inside = std::find_if(walks.ours.begin(), walks.ours.end(),
                                   [&](uintptr_t pc) { return pc > start && pc < start + 256; });
  ASSERT_NE(inside, walks.ours.end()) << Describe(walks);
  if (!c.walked_through) return;
  const auto caller = std::find(inside, walks.ours.end(), *c.return_address);
  ASSERT_NE(caller, walks.ours.end()) << Describe(walks);
  // On to the test's callers, farther than the compiler runtime's walk goes.
  EXPECT_GT(walks.ours.end() - caller, 3) << Describe(walks);
  EXPECT_GT(walks.ours.size(), walks.reference.size()) << Describe(walks);
}

INSTANTIATE_TEST_SUITE_P(
    Code, NoTablesTest,
    testing::Values(NoTablesCase{"keeps_frame_pointer", no_tables_with_frame_pointer,
                                 &no_tables_with_frame_pointer_return, true},
                    NoTablesCase{"omits_frame_pointer", no_tables_without_frame_pointer,
                                 &no_tables_without_frame_pointer_return, false}),
    [](const testing::TestParamInfo<NoTablesCase>& info) { return std::string(info.param.label); });

// A library opened at run time can be closed and another put at its
// addresses, so its rules serve only while the loader has added and removed
// nothing since they were read: then they are read again (and kept anew),
// and every walk is still right.
void WalkInLateLibrary(void* arg) { Recurse(0, *static_cast<Walks*>(arg)); }

TEST(FrameRulesTest, RulesOfALibraryOpenedAtRunTimeServeWhileTheLoaderIsUnchanged) {
  unwindstack::AndroidLocalUnwinder unwinder;  // the symbolizer knows what stays
  unwindstack::ErrorData error{};
  ASSERT_TRUE(unwinder.Initialize(error));
  void* library = dlopen(LATE_PROBE_PATH, RTLD_NOW);
  ASSERT_NE(library, nullptr) << dlerror();
  auto late_call = reinterpret_cast<LateCall>(dlsym(library, "late_call"));
  ASSERT_NE(late_call, nullptr);
  Walks walks[5];
  size_t kept[5] = {};
  void* other = nullptr;
  for (int i = 0; i < 5; ++i) {  // one call site, so that only the loader's changes differ
    if (i == 3) {
      other = dlopen(OTHER_PROBE_PATH, RTLD_NOW);
      ASSERT_NE(other, nullptr) << dlerror();
    }
    late_call(WalkInLateLibrary, &walks[i]);
    kept[i] = unwindstack::internal::frame_rules::CachedRules();
  }
  for (const Walks& w : walks) ExpectSameStack(w);
  EXPECT_EQ(kept[1], kept[0]);
  EXPECT_EQ(kept[2], kept[0]);
  EXPECT_GT(kept[3], kept[2]) << "rules read before the loader changed were served after it";
  EXPECT_EQ(kept[4], kept[3]);
  EXPECT_EQ(walks[3].ours, walks[0].ours);
  dlclose(other);
  dlclose(library);
}

// ---- a thread's walks kept and replayed ------------------------------------

// Two hops of one shape called from two places: paths through them meet the
// same stack depths, so their walks start at the same stack address, with
// return addresses that differ at the hops where the paths part. The path's
// bits pick the hops, outermost first; at the end, Leaf walks into W.
template <typename W, void (*Leaf)(W&)>
struct Hops {
  static PROBE_KEEP_FRAME void Hop(unsigned path, int depth, W& walks) {
    if (depth == 0)
      Leaf(walks);
    else if ((path & 1) != 0)
      Left(path >> 1, depth - 1, walks);
    else
      Right(path >> 1, depth - 1, walks);
    PROBE_AFTER_CALL();
  }
  static PROBE_KEEP_FRAME void Left(unsigned path, int depth, W& walks) {
    Hop(path, depth, walks);
    PROBE_AFTER_CALL();
  }
  static PROBE_KEEP_FRAME void Right(unsigned path, int depth, W& walks) {
    Hop(path, depth, walks);
    PROBE_AFTER_CALL();
  }
};
constexpr auto Hop = Hops<Walks, WalkBoth>::Hop;

using unwindstack::internal::walk_memo::ThreadCounters;

// Every path of six hops, in three orders: each twice in a row (the second
// replays the first whole), in turn (consecutive paths part at the innermost
// hop, then further out), and in an order where each differs from the last
// at one hop (a Gray code), so that replays stop at every depth.
void WalkEveryPath(int& wrong, std::string& first_wrong) {
  constexpr int kDepth = 6;
  constexpr unsigned kPaths = 1u << kDepth;
  for (int order = 0; order < 3; ++order) {
    for (unsigned i = 0; i < (order == 0 ? 2 * kPaths : kPaths); ++i) {
      const unsigned path = order == 0 ? i / 2 : order == 1 ? i : i ^ (i >> 1);
      Walks walks;
      Hop(path, kDepth, walks);
      if (!SameStack(walks) && wrong++ == 0) first_wrong = Describe(walks);
    }
  }
}

TEST(WalkMemoTest, PathsThatPartAtAnyHopWalkAsTheCompilerRuntimes) {
  for (const bool new_thread : {false, true}) {
    int wrong = 0;
    std::string first_wrong;
    unwindstack::internal::walk_memo::Counters before, after;
    auto run = [&] {
      before = ThreadCounters();
      WalkEveryPath(wrong, first_wrong);
      after = ThreadCounters();
    };
    if (new_thread)
      std::thread(run).join();
    else
      run();
    EXPECT_EQ(wrong, 0) << (new_thread ? "new thread" : "this thread") << ", first:\n" << first_wrong;
    EXPECT_GT(after.replayed_steps - before.replayed_steps, after.kept_steps - before.kept_steps)
        << "most steps should have been replayed";
  }
}

TEST(WalkMemoTest, AWalkFromWhereTheLastOneWasIsReplayedWhole) {
  Walks walks[2];
  unwindstack::internal::walk_memo::Counters before{}, after{};
  for (int i = 0; i < 3; ++i) {  // one call site; the first walks of a thread keep nothing
    before = after;
    Hop(0b1011, 4, walks[i == 2]);
    after = ThreadCounters();
  }
  EXPECT_EQ(walks[1].ours, walks[0].ours);
  ExpectSameStack(walks[1]);
  EXPECT_EQ(after.kept_steps, before.kept_steps);
  EXPECT_EQ(after.replayed_steps - before.replayed_steps, walks[1].ours.size());
}

// Frames that keep a frame pointer (an array sized at run time makes the
// compiler keep one) and find their callers through it. With the outer
// frame's array longer by as much as the inner one's is shorter, the walks
// start at one stack address and read the same return addresses up to the
// inner frame, whose caller is then wherever the frame pointer says.
PROBE_KEEP_FRAME void InnerArray(size_t bytes, Walks& walks) {
  auto* array = static_cast<volatile char*>(__builtin_alloca(bytes));
  array[0] = 1;
  WalkBoth(walks);
  PROBE_AFTER_CALL();
}
PROBE_KEEP_FRAME void OuterArray(size_t bytes, size_t inner_bytes, Walks& walks) {
  auto* array = static_cast<volatile char*>(__builtin_alloca(bytes));
  array[0] = 1;
  InnerArray(inner_bytes, walks);
  PROBE_AFTER_CALL();
}

TEST(WalkMemoTest, FramesFoundThroughTheFramePointerFollowIt) {
  int wrong = 0;
  std::string first_wrong;
  for (int round = 0; round < 3; ++round) {
    for (size_t outer = 16; outer < 256; outer += 16) {
      Walks walks;
      OuterArray(outer, 256 - outer, walks);
      if (!SameStack(walks) && wrong++ == 0) first_wrong = Describe(walks);
    }
  }
  EXPECT_EQ(wrong, 0) << "first:\n" << first_wrong;
}

TEST(WalkMemoTest, AForkedChildWalksItsOwnStackWithItsParentsWalksKept) {
  Walks parent;
  for (int i = 0; i < 3; ++i) Hop(0b0110, 5, parent);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Walks same, other;
    Hop(0b0110, 5, same);
    Hop(0b1110, 5, other);
    _exit(SameStack(same) && SameStack(other) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A signal handler that walks while its thread is inside a walk: both walks
// must be right, whether the handler lands in a replay or in a step being
// kept. The handler's walk through its own frames, and each path's walk on
// the thread, are known from walks checked against the compiler runtime's
// before the storm; during it, only this walker runs (the compiler runtime's
// takes the loader's lock, which a handler must not wait for), and nothing
// allocates. The thread's walks stop inside this program, whose rules hold
// for good: a rule of another object read before the symbolizer was set up
// (by an earlier test) holds only while the loader is unchanged, and asking
// the loader takes its lock, which the handler's walk could then find held.
struct FixedWalk {
  uintptr_t pcs[64];
  size_t count;
  size_t capacity = 64;
  bool learning = false;  // the compiler runtime's walk beside it
  void* reference[64];
  int reference_count = 0;
};

PROBE_KEEP_FRAME void WalkFixed(FixedWalk& walk) {
  WalkGeneration generation;
  walk.count = WalkWithFrameRules(walk.pcs, walk.capacity, generation);
  if (walk.learning) walk.reference_count = backtrace(walk.reference, 64);
  PROBE_AFTER_CALL();
}

// A learnt walk is the reference's from WalkFixed's caller on, as far as it
// goes (the lists start in the same function, as in SameStack).
bool AsTheReference(const FixedWalk& walk) {
  if (walk.count < 2) return false;
  for (int from = 0; from < 3 && from < walk.reference_count; ++from) {
    if (reinterpret_cast<uintptr_t>(walk.reference[from]) != walk.pcs[1]) continue;
    if (static_cast<size_t>(walk.reference_count - from) < walk.count - 1) return false;
    for (size_t i = 1; i < walk.count; ++i)
      if (reinterpret_cast<uintptr_t>(walk.reference[from + i - 1]) != walk.pcs[i]) return false;
    return true;
  }
  return false;
}

constexpr auto FixedHop = Hops<FixedWalk, WalkFixed>::Hop;

constexpr unsigned kStormPaths = 16;
constexpr int kHandlerHops = 3;
// The handler's frames as far as the one it returns into (the signal
// trampoline): WalkFixed's and the walker's, the hops, the handler's.
constexpr size_t kHandlerOwn = 2 + 2 * kHandlerHops + 2;
std::atomic<bool> g_learning{false};  // the handler's walks are being learnt
FixedWalk g_handler_expected[kStormPaths];
std::atomic<unsigned> g_handler_walks{0};
std::atomic<int> g_handler_wrong{0};

// Learning, from a signal raised here: the walk through the handler's own
// frames, with the compiler runtime's walk of the same shape checked beside
// it; else, from the storm, that walk again.
void OnStormSignal(int) {
  const unsigned path = g_handler_walks.load() % kStormPaths;
  FixedWalk walk;
  walk.learning = g_learning;
  FixedHop(path, kHandlerHops, walk);
  if (g_learning) {
    g_handler_expected[path] = walk;
    if (!AsTheReference(walk)) ++g_handler_wrong;
    return;
  }
  const FixedWalk& expected = g_handler_expected[path];
  if (walk.count <= kHandlerOwn || !std::equal(walk.pcs, walk.pcs + kHandlerOwn, expected.pcs))
    ++g_handler_wrong;
  ++g_handler_walks;
}

// The thread's walks: learnt first, from the same call site as the checks,
// each beside the compiler runtime's walk of the same shape; then checked
// against what was learnt until the handler has walked often enough.
// The thread's walks: WalkFixed's and the walker's frames, four hops, the
// frame that returns into WalkPaths and the one into the test.
constexpr size_t kIntoWalkPaths = 2 + 2 * 4;
constexpr size_t kThreadWalk = kIntoWalkPaths + 2;

// Every frame of a walk but the one that returns into WalkPaths, whose call
// a compiler may lay out once for each kind of round.
bool SameWalk(const FixedWalk& walk, const FixedWalk& expected) {
  if (walk.count != kThreadWalk || expected.count != kThreadWalk) return false;
  for (size_t i = 0; i < walk.count; ++i)
    if (i != kIntoWalkPaths && walk.pcs[i] != expected.pcs[i]) return false;
  return true;
}

PROBE_KEEP_FRAME int WalkPaths(bool learn, FixedWalk* expected, int& walked) {
  int wrong = 0;
  for (walked = 0; learn ? walked < static_cast<int>(kStormPaths)
                         : walked < 2000000 && g_handler_walks.load() < 5000;
       ++walked) {
    const unsigned path = static_cast<unsigned>(walked) % kStormPaths;
    FixedWalk walk;
    walk.capacity = kThreadWalk;
    walk.learning = learn;
    FixedHop(path, 4, walk);
    if (learn) {
      expected[path] = walk;
      if (!AsTheReference(walk)) ++wrong;
    } else if (!SameWalk(walk, expected[path])) {
      ++wrong;
    }
  }
  return wrong;
}

TEST(WalkMemoTest, WalksInASignalHandlerAndTheWalksItInterruptsAreBothRight) {
  // Set up, the symbolizer knows that every object here stays mapped, so no
  // walk asks the loader for its generation (under the loader's lock, which
  // a handler could find held by the walk it interrupted).
  unwindstack::AndroidLocalUnwinder unwinder;
  unwindstack::ErrorData error{};
  ASSERT_TRUE(unwinder.Initialize(error));
  struct sigaction action {}, old {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = OnStormSignal;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  g_handler_wrong = 0;
  g_learning = true;
  for (unsigned path = 0; path < kStormPaths; ++path) {
    g_handler_walks = path;
    raise(SIGUSR1);
  }
  g_learning = false;
  ASSERT_EQ(g_handler_wrong.load(), 0) << "the walks in the handler differ from the reference";

  FixedWalk expected[kStormPaths];
  int wrong[2] = {}, walked[2] = {};
  g_handler_walks = 0;
  std::atomic<bool> done{false};
  std::thread storm;
  for (int phase = 0; phase < 2; ++phase) {
    if (phase == 1) {
      const pthread_t walker = pthread_self();
      storm = std::thread([&done, walker] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done.load() && std::chrono::steady_clock::now() < deadline) {
          pthread_kill(walker, SIGUSR1);
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
      });
    }
    wrong[phase] = WalkPaths(phase == 0, expected, walked[phase]);
  }
  done = true;
  storm.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(wrong[0], 0) << "the walks differ from the reference";
  EXPECT_EQ(wrong[1], 0) << "of " << walked[1] << " walks";
  EXPECT_EQ(g_handler_wrong.load(), 0) << "of " << g_handler_walks.load() << " walks in the handler";
  EXPECT_GT(g_handler_walks.load(), 100u) << "the storm hardly reached the walks";
}

}  // namespace

#else

TEST(FrameRulesTest, OnlyOnX86_64) { GTEST_SKIP() << "the shared frame rules walk x86_64 stacks"; }

#endif
