// add_backtrace from 50000 distinct call sites (far more than the address
// cache's first size) against the bare walk of the same stacks, with 1 and
// 16 threads, each thread on its own slot. The goals: add_backtrace at most
// 2.5 times the walk, and 16 threads at least 8 times the throughput of one.
// Every thread passes every site once before the timing starts: the timed
// loop measures a process that has met its call sites, as a long-running one
// has.
//
//   build/default/benchmarks/unwind/call_sites_benchmark [--per-thread-walker-cache]
//
// --per-thread-walker-cache sets libunwind's caching policy to per-thread
// first (x86_64 only), for both contenders: past its trace cache, the walker's
// own lookups contend across threads.
#include <benchmark/benchmark.h>
#include <stacktally/stacktally.h>

#if defined(__arm__)
#include <unwind.h>
#else
#define UNW_LOCAL_ONLY
#include <libunwind.h>
#endif

#include <cstdio>
#include <map>
#include <string>

using CallSiteBody = void (*)(int);

#define CALL_SITES_DECLARE(n) extern "C" void call_sites_part_##n(int, CallSiteBody, int);
CALL_SITES_DECLARE(0)
CALL_SITES_DECLARE(1)
CALL_SITES_DECLARE(2)
CALL_SITES_DECLARE(3)
CALL_SITES_DECLARE(4)
CALL_SITES_DECLARE(5)
CALL_SITES_DECLARE(6)
CALL_SITES_DECLARE(7)
CALL_SITES_DECLARE(8)
CALL_SITES_DECLARE(9)

namespace {

constexpr int kSitesPerPart = 5000;
constexpr int kSites = 10 * kSitesPerPart;
constexpr int kMaxFrames = 64;

void (*const kParts[10])(int, CallSiteBody, int) = {
    call_sites_part_0, call_sites_part_1, call_sites_part_2, call_sites_part_3, call_sites_part_4,
    call_sites_part_5, call_sites_part_6, call_sites_part_7, call_sites_part_8, call_sites_part_9};

void FromSite(int site, CallSiteBody body, int slot) {
  kParts[site / kSitesPerPart](site % kSitesPerPart, body, slot);
}

// The walker the library uses on this target, bare.
#if defined(__arm__)
_Unwind_Reason_Code CountFrame(_Unwind_Context* context, void* arg) {
  auto* left = static_cast<int*>(arg);
  benchmark::DoNotOptimize(_Unwind_GetIP(context));
  return --*left > 0 ? _URC_NO_REASON : _URC_END_OF_STACK;
}
#endif

__attribute__((noinline)) void BareWalk(int) {
#if defined(__arm__)
  int left = kMaxFrames;
  _Unwind_Backtrace(CountFrame, &left);
#else
  void* pcs[kMaxFrames];
  benchmark::DoNotOptimize(unw_backtrace(pcs, kMaxFrames));
#endif
  benchmark::ClobberMemory();
}

__attribute__((noinline)) void Record(int slot) {
  add_backtrace(slot);
  benchmark::ClobberMemory();
}

// The argument is the number of call sites the loop goes round.
void ManySites(benchmark::State& state, CallSiteBody body) {
  const int sites = static_cast<int>(state.range(0));
  const int slot = 100 + state.thread_index();
  for (int site = 0; site < sites; ++site) FromSite(site, body, slot);
  int site = state.thread_index() * (sites / 16);
  for (auto _ : state) {
    FromSite(site, body, slot);
    if (++site == sites) site = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_add_backtrace(benchmark::State& state) { ManySites(state, Record); }
void BM_bare_walk(benchmark::State& state) { ManySites(state, BareWalk); }
BENCHMARK(BM_add_backtrace)->Arg(1000)->Arg(20000)->Arg(kSites)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_bare_walk)->Arg(1000)->Arg(20000)->Arg(kSites)->Threads(1)->Threads(16)->UseRealTime();

// Keeps each run's rate (the median with repetitions) for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.run_name.str();
      const auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end()) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        rates_[name] = rate->second;
        medians_[name] = true;
      } else if (run.run_type == Run::RT_Iteration && !medians_[name]) {
        rates_[name] = rate->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const int sites : {1000, 20000, kSites}) {
      auto rate = [&](const char* name, int threads) {
        return rates_[std::string(name) + "/" + std::to_string(sites) + "/real_time/threads:" +
                      std::to_string(threads)];
      };
      const double add1 = rate("BM_add_backtrace", 1), add16 = rate("BM_add_backtrace", 16);
      const double walk1 = rate("BM_bare_walk", 1), walk16 = rate("BM_bare_walk", 16);
      if (add1 <= 0 || add16 <= 0 || walk1 <= 0 || walk16 <= 0) continue;
      std::printf("%d call sites: add_backtrace / bare walk = %.2f with 1 thread, %.2f with 16"
                  " (goal: at most 2.5)\n",
                  sites, walk1 / add1, walk16 / add16);
      std::printf("%d call sites: 16 threads / 1 thread = %.1f for add_backtrace (%.2f against"
                  " %.2f M/s; goal: at least 8), %.1f for the bare walk\n",
                  sites, add16 / add1, add16 / 1e6, add1 / 1e6, walk16 / walk1);
    }
  }

 private:
  std::map<std::string, double> rates_;
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) != "--per-thread-walker-cache") continue;
#if defined(__arm__)
    std::printf("--per-thread-walker-cache: the walker here is the compiler runtime's\n");
#else
    std::printf("libunwind caching policy: per thread (%d)\n",
                unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_PER_THREAD));
#endif
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    break;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
