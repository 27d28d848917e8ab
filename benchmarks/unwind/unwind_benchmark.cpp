// The unwinder beside the walkers it is built from, on stacks of a known total
// depth: warm Unwind (names and all) against the bare return-address walkers
// (libunwind's unw_backtrace, glibc's backtrace, the compiler runtime's
// _Unwind_Backtrace), and against naming every frame with libunwind
// (unw_step + unw_get_proc_name). The closing lines give the ratios.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <execinfo.h>
#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "address_cache.h"
#include "stack_walker.h"
#include "unwindstack/android_unwinder.h"

#include "../median_times.h"

namespace {

using unwindstack::AndroidLocalUnwinder;
using unwindstack::AndroidUnwinderData;

constexpr int kMaxFrames = 64;

AndroidLocalUnwinder& Unwinder() {
  static AndroidLocalUnwinder* unwinder = new AndroidLocalUnwinder();
  return *unwinder;
}

int StackDepth() {
  void* pcs[256];
  return unw_backtrace(pcs, 256);
}

// Runs body with total_depth frames on the stack, counted the way
// unw_backtrace counts them from inside body.
__attribute__((noipa)) void Recurse(int levels, const std::function<void()>& body) {
  if (levels <= 0)
    body();
  else
    Recurse(levels - 1, body);
  __asm__ __volatile__("" ::: "memory");
}

void AtDepth(int total_depth, const std::function<void()>& body) {
  // Frames below: this function, Recurse(0), the std::function call, the body.
  const int base = StackDepth();
  Recurse(total_depth - base - 1, body);
}

void Unwind(benchmark::State& state) {
  AtDepth(static_cast<int>(state.range(0)), [&] {
    for (auto _ : state) {
      AndroidUnwinderData data(kMaxFrames);
      benchmark::DoNotOptimize(Unwinder().Unwind(data));
      benchmark::DoNotOptimize(data.frames.data());
    }
    AndroidUnwinderData data(kMaxFrames);
    Unwinder().Unwind(data);
    state.counters["frames"] = static_cast<double>(data.frames.size());
  });
}

// Every frame a cache miss: a fresh, empty cache per unwind. The symbol tables
// of the files stay read, as they do in a running process.
void UnwindColdCache(benchmark::State& state) {
  AtDepth(static_cast<int>(state.range(0)), [&] {
    for (auto _ : state) {
      state.PauseTiming();
      auto* cache = new unwindstack::internal::AddressCache(256);
      AndroidLocalUnwinder unwinder;
      unwindstack::internal::UnwinderAccess::UseCache(unwinder, *cache);
      state.ResumeTiming();
      AndroidUnwinderData data(kMaxFrames);
      benchmark::DoNotOptimize(unwinder.Unwind(data));
      state.PauseTiming();
      delete cache;
      state.ResumeTiming();
    }
  });
}

void UnwBacktrace(benchmark::State& state) {
  AtDepth(static_cast<int>(state.range(0)), [&] {
    void* pcs[kMaxFrames];
    for (auto _ : state) benchmark::DoNotOptimize(unw_backtrace(pcs, kMaxFrames));
    state.counters["frames"] = unw_backtrace(pcs, kMaxFrames);
  });
}

// glibc's own backtrace(): libunwind exports a backtrace() of its own (its
// unw_backtrace), which wins the symbol lookup once libunwind is loaded.
int (*GlibcBacktraceFunction())(void**, int) {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  return libc != nullptr ? reinterpret_cast<int (*)(void**, int)>(dlsym(libc, "backtrace")) : nullptr;
}

void GlibcBacktrace(benchmark::State& state) {
  static const auto glibc_backtrace = GlibcBacktraceFunction();
  if (glibc_backtrace == nullptr) {
    state.SkipWithError("glibc's backtrace not found");
    return;
  }
  AtDepth(static_cast<int>(state.range(0)), [&] {
    void* pcs[kMaxFrames];
    for (auto _ : state) benchmark::DoNotOptimize(glibc_backtrace(pcs, kMaxFrames));
    state.counters["frames"] = glibc_backtrace(pcs, kMaxFrames);
  });
}

void CompilerRuntimeWalk(benchmark::State& state) {
  AtDepth(static_cast<int>(state.range(0)), [&] {
    uintptr_t pcs[kMaxFrames];
    for (auto _ : state)
      benchmark::DoNotOptimize(unwindstack::internal::CollectWithCompilerRuntime(pcs, kMaxFrames));
    state.counters["frames"] =
        static_cast<double>(unwindstack::internal::CollectWithCompilerRuntime(pcs, kMaxFrames));
  });
}

// A walk through a library opened just before it (and closed after), whose
// frames the frame rules meet as new: they see the loader's change and read
// its tables afresh. libunwind keeps what it cached by address whatever the
// loader did (the plug-in comes back at the same place; unw_flush_cache, run
// untimed before each walk, is no help to its per-thread trace cache, and
// perf shows it reading no table), so on the same thread it serves the
// plug-in's frames from its cache. The second argument runs the walk on a new
// thread, where libunwind reads every frame's tables (its cache is the
// thread's own) and the frame rules only the plug-in's. Only the walk itself
// is timed.
using PluginCall = void (*)(void (*)(void*), void*, int);

template <typename WalkFn>
void WalkAfterDlopen(benchmark::State& state, WalkFn walk, void (*prepare)() = [] {}) {
  const bool new_thread = state.range(1) != 0;
  struct Call {
    WalkFn* walk;
    void (*prepare)();
    double seconds;
    size_t frames;
  } call{&walk, prepare, 0, 0};
  for (auto _ : state) {
    void* plugin = dlopen(BENCH_PLUGIN_PATH, RTLD_NOW);
    auto enter = plugin != nullptr ? reinterpret_cast<PluginCall>(dlsym(plugin, "bench_plugin_call"))
                                   : nullptr;
    if (enter == nullptr) {
      state.SkipWithError("plug-in not loaded");
      break;
    }
    auto run = [&] {
      AtDepth(static_cast<int>(state.range(0)) - 4, [&] {
        enter(
            [](void* arg) {
              auto& c = *static_cast<Call*>(arg);
              c.prepare();
              const auto start = std::chrono::steady_clock::now();
              c.frames = (*c.walk)();
              c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            },
            &call, 3);
      });
    };
    if (new_thread)
      std::thread(run).join();
    else
      run();
    dlclose(plugin);
    state.SetIterationTime(call.seconds);
  }
  state.counters["frames"] = static_cast<double>(call.frames);
}

#if defined(__x86_64__)
// The walker the unwinder tries first on x86_64: the rules that every thread
// shares, with no names.
void FrameRulesWalk(benchmark::State& state) {
  AtDepth(static_cast<int>(state.range(0)), [&] {
    uintptr_t pcs[kMaxFrames];
    for (auto _ : state) {
      unwindstack::internal::WalkGeneration generation;
      benchmark::DoNotOptimize(unwindstack::internal::frame_rules::WalkWithFrameRules(pcs, kMaxFrames, generation));
    }
    unwindstack::internal::WalkGeneration generation;
    state.counters["frames"] = static_cast<double>(
        unwindstack::internal::frame_rules::WalkWithFrameRules(pcs, kMaxFrames, generation));
  });
}

// Walks from more call paths than a thread keeps (eight, parting 8 frames up):
// each replays the frames the paths share, then walks the rest by the rules
// and is kept in place of the walk least recently used.
__attribute__((noipa)) size_t WalkBelow(int levels, uintptr_t* pcs) {
  if (levels <= 0) {
    unwindstack::internal::WalkGeneration generation;
    return unwindstack::internal::frame_rules::WalkWithFrameRules(pcs, kMaxFrames, generation);
  }
  const size_t count = WalkBelow(levels - 1, pcs);
  __asm__ __volatile__("" ::: "memory");
  return count;
}
template <int kPath>
__attribute__((noipa)) size_t WalkThrough(uintptr_t* pcs) {
  const size_t count = WalkBelow(8, pcs);
  __asm__ __volatile__("" ::: "memory");
  return count + kPath * 0;
}

void FrameRulesWalkManyPaths(benchmark::State& state) {
  constexpr size_t (*kPaths[])(uintptr_t*) = {WalkThrough<0>, WalkThrough<1>, WalkThrough<2>,
                                              WalkThrough<3>, WalkThrough<4>, WalkThrough<5>,
                                              WalkThrough<6>, WalkThrough<7>};
  AtDepth(static_cast<int>(state.range(0)) - 10, [&] {
    uintptr_t pcs[kMaxFrames];
    size_t next = 0;
    for (auto _ : state) benchmark::DoNotOptimize(kPaths[next++ % 8](pcs));
    state.counters["frames"] = static_cast<double>(kPaths[0](pcs));
  });
}

// Its first walk on a new thread, over a stack that other threads have walked.
void FrameRulesNewThread(benchmark::State& state) {
  for (auto _ : state) {
    double seconds = 0;
    std::thread([&] {
      AtDepth(16, [&] {
        uintptr_t pcs[kMaxFrames];
        unwindstack::internal::WalkGeneration generation;
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(unwindstack::internal::frame_rules::WalkWithFrameRules(pcs, kMaxFrames, generation));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      });
    }).join();
    state.SetIterationTime(seconds);
  }
}
#endif

// libunwind's caching policy, on a thread's first walk (every frame new to its
// trace cache, so each step reads the unwind rules) and on a warm one. The
// unwinder asks for a cache per thread, since the process-wide cache is
// guarded by a lock that a forked child could find held for ever; a build of
// libunwind without thread-local caches keeps the process-wide one instead.
void UnwBacktraceByPolicy(benchmark::State& state) {
  const auto policy = static_cast<unw_caching_policy_t>(state.range(0));
  const bool first_walk = state.range(1) != 0;
  unw_set_caching_policy(unw_local_addr_space, policy);
  for (auto _ : state) {
    double seconds = 0;
    auto walk = [&] {
      AtDepth(16, [&] {
        void* pcs[kMaxFrames];
        if (!first_walk) unw_backtrace(pcs, kMaxFrames);
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(unw_backtrace(pcs, kMaxFrames));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      });
    };
    std::thread(walk).join();
    state.SetIterationTime(seconds);
  }
  unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_PER_THREAD);
}

void UnwStepProcName(benchmark::State& state) {
  AtDepth(static_cast<int>(state.range(0)), [&] {
    for (auto _ : state) {
      unw_context_t context;
      unw_cursor_t cursor;
      unw_getcontext(&context);
      unw_init_local(&cursor, &context);
      int frames = 0;
      do {
        char name[256];
        unw_word_t offset;
        unw_get_proc_name(&cursor, name, sizeof(name), &offset);
        benchmark::DoNotOptimize(name);
      } while (++frames < kMaxFrames && unw_step(&cursor) > 0);
    }
  });
}

#if defined(__x86_64__)
void FrameRulesAfterDlopen(benchmark::State& state) {
  WalkAfterDlopen(state, [] {
    uintptr_t pcs[kMaxFrames];
    unwindstack::internal::WalkGeneration generation;
    return unwindstack::internal::frame_rules::WalkWithFrameRules(pcs, kMaxFrames, generation);
  });
}
#endif

void UnwBacktraceAfterDlopen(benchmark::State& state) {
  WalkAfterDlopen(
      state,
      [] {
        void* pcs[kMaxFrames];
        return static_cast<size_t>(unw_backtrace(pcs, kMaxFrames));
      },
      [] { unw_flush_cache(unw_local_addr_space, 0, 0); });
}

// Prints, after the table, each contender's time over the faster bare walker.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    times_.take(runs);
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* depth : {"16", "48"}) {
      auto at = [&](const char* name) { return times_[std::string(name) + "/" + depth]; };
      const double peer = std::min(at("unw_backtrace"), at("backtrace"));
      if (peer <= 0) continue;
      std::printf("depth %s: Unwind (warm) / faster of unw_backtrace and backtrace = %.2f\n",
                  depth, at("Unwind") / peer);
      std::printf("depth %s: Unwind (cold cache) / same = %.1f; unw_step+unw_get_proc_name / same = %.0f\n",
                  depth, at("UnwindColdCache") / peer, at("unw_step+unw_get_proc_name") / peer);
      if (at("frame_rules_walk") > 0)
        std::printf("depth %s: Unwind (warm) / frame rules walk = %.2f; frame rules walk / same = %.2f\n",
                    depth, at("Unwind") / at("frame_rules_walk"), at("frame_rules_walk") / peer);
      for (const char* thread : {"0", "1"}) {
        auto after = [&](const char* name) {
          return times_[std::string(name) + "/" + depth + "/new_thread:" + thread + "/manual_time"];
        };
        if (after("frame_rules_after_dlopen") > 0 && after("unw_backtrace_after_dlopen") > 0)
          std::printf("depth %s: walk through a library just opened%s: frame rules / unw_backtrace = %.2f\n",
                      depth, *thread == '1' ? ", on a new thread" : "",
                      after("frame_rules_after_dlopen") / after("unw_backtrace_after_dlopen"));
      }
    }
  }

 private:
  stacktally_bench::MedianTimes times_;
};

}  // namespace

int main(int argc, char** argv) {
  // The process's very first unwinds, before anything is warm.
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  // The walker's one-time set-up on its own (Initialize runs it first).
  unwindstack::internal::PrepareWalker();
  const auto tw = Clock::now();
  unwindstack::ErrorData error{};
  const bool ready = Unwinder().Initialize(error);
  const auto t1 = Clock::now();
  AndroidUnwinderData first(kMaxFrames);
  Unwinder().Unwind(first);
  const auto t2 = Clock::now();
  auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  std::printf("Initialize (first walk, loader walk, symbol tables of this stack): %.0f us%s\n",
              us(t1 - t0), ready ? "" : " (failed)");
  std::printf("  of which the walker's set-up: %.0f us\n", us(tw - t0));
  std::printf("first Unwind after Initialize (new call sites): %.1f us\n", us(t2 - t1));
  std::printf("sizeof(FrameData) = %zu\n", sizeof(unwindstack::FrameData));

  for (auto& [name, fn] : std::initializer_list<std::pair<const char*, void (*)(benchmark::State&)>>{
           {"Unwind", Unwind},
           {"UnwindColdCache", UnwindColdCache},
           {"unw_backtrace", UnwBacktrace},
           {"backtrace", GlibcBacktrace},
           {"_Unwind_Backtrace", CompilerRuntimeWalk},
           {"unw_step+unw_get_proc_name", UnwStepProcName}}) {
    benchmark::RegisterBenchmark(name, fn)->Arg(16)->Arg(48);
  }
#if defined(__x86_64__)
  benchmark::RegisterBenchmark("frame_rules_walk", FrameRulesWalk)->Arg(16)->Arg(48);
  benchmark::RegisterBenchmark("frame_rules_walk_many_paths", FrameRulesWalkManyPaths)->Arg(16)->Arg(48);
  for (auto& [name, fn] : std::initializer_list<std::pair<const char*, void (*)(benchmark::State&)>>{
           {"frame_rules_after_dlopen", FrameRulesAfterDlopen},
           {"unw_backtrace_after_dlopen", UnwBacktraceAfterDlopen}})
    benchmark::RegisterBenchmark(name, fn)
        ->ArgsProduct({{16, 48}, {0, 1}})
        ->ArgNames({"", "new_thread"})
        ->UseManualTime();
  benchmark::RegisterBenchmark("frame_rules_new_thread", FrameRulesNewThread)
      ->Iterations(1000)
      ->UseManualTime();
#endif
  // No policy "none": libunwind 1.6's trace walk then never returns.
  for (const auto& [policy, name] : {std::pair{UNW_CACHE_GLOBAL, "global"},
                                     std::pair{UNW_CACHE_PER_THREAD, "per-thread"}}) {
    benchmark::RegisterBenchmark((std::string("unw_backtrace_new_thread/policy:") + name).c_str(),
                                 UnwBacktraceByPolicy)
        ->Args({policy, 1})
        ->Iterations(1000)
        ->UseManualTime();
    benchmark::RegisterBenchmark((std::string("unw_backtrace_second_walk/policy:") + name).c_str(),
                                 UnwBacktraceByPolicy)
        ->Args({policy, 0})
        ->Iterations(1000)
        ->UseManualTime();
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
