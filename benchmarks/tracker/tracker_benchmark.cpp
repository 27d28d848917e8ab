// add_backtrace with a warm unwinder cache against the faster of libunwind's
// unw_backtrace and glibc's backtrace on the same stack, and remove_backtrace.
// The goal: add_backtrace at most 2.5 times the faster walker alone.
//
// Before any benchmark runs, the binary loads libstacktally.so with dlopen and
// reports how much resident memory that added (mostly the 4096 x 64 frames
// that the load-time set-up reserves), from VmRSS and RssAnon in
// /proc/self/status.
//
//   build/default/benchmarks/tracker/tracker_benchmark
#include <dlfcn.h>
#include <execinfo.h>
#include <libunwind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <stacktally/stacktally.h>

namespace {

using IndexOp = void (*)(int);
// The library's add_backtrace, remove_backtrace and stack_traces, from dlsym.
IndexOp add_fn = nullptr;
IndexOp remove_fn = nullptr;
BtTableImpl<4096>* table = nullptr;

constexpr int kMaxFrames = 64;
// Frames of benchmark code under every measured call, on top of what the
// benchmark library and main put there.
constexpr int kDepth = 16;

// Calls body kDepth frames down, so that every contender walks the same stack.
template <typename Body>
__attribute__((noinline)) void at_depth(int depth, Body& body) {
  if (depth > 0) {
    at_depth(depth - 1, body);
  } else {
    body();
  }
  asm volatile("" ::: "memory");  // no tail call: keep every frame
}

template <typename Body>
void on_fixed_stack(Body body) {
  at_depth(kDepth, body);
}

void BM_add_backtrace(benchmark::State& state) {
  on_fixed_stack([&] {
    // Warm: the unwinder has seen this stack before the timing starts.
    for (int i = 0; i < 8; ++i) add_fn(7);
    for (auto _ : state) add_fn(7);
  });
  // The contenders walk the same stack; the counters show how far each got.
  state.counters["frames"] = static_cast<double>(table->entries[7].frames.size());
}
BENCHMARK(BM_add_backtrace);

void BM_unw_backtrace(benchmark::State& state) {
  on_fixed_stack([&] {
    void* frames[kMaxFrames];
    int got = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(got = unw_backtrace(frames, kMaxFrames));
      benchmark::ClobberMemory();
    }
    state.counters["frames"] = got;
  });
}
BENCHMARK(BM_unw_backtrace);

void BM_glibc_backtrace(benchmark::State& state) {
  on_fixed_stack([&] {
    void* frames[kMaxFrames];
    backtrace(frames, kMaxFrames);  // its first call loads the unwinder library
    int got = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(got = backtrace(frames, kMaxFrames));
      benchmark::ClobberMemory();
    }
    state.counters["frames"] = got;
  });
}
BENCHMARK(BM_glibc_backtrace);

// The slot holds a stack at the first call only: emptying is the same work
// either way (lock, drop the frames, keep the storage, unlock).
void BM_remove_backtrace(benchmark::State& state) {
  on_fixed_stack([&] {
    add_fn(8);
    for (auto _ : state) remove_fn(8);
  });
}
BENCHMARK(BM_remove_backtrace);

// Keeps each benchmark's CPU time per iteration for the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, the median stands for the benchmark.
    for (const Run& run : runs) {
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        ns_[name] = run.GetAdjustedCPUTime();
        medians_[name] = true;
      } else if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !medians_[name]) {
        ns_[name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double ns(const std::string& name) const {
    auto found = ns_.find(name);
    return found == ns_.end() ? 0 : found->second;
  }

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, bool> medians_;
};

struct Resident {
  long vm_rss_kb = -1;
  long rss_anon_kb = -1;
};

Resident read_resident() {
  Resident resident;
  FILE* status = fopen("/proc/self/status", "r");
  if (status == nullptr) return resident;
  char line[256];
  while (fgets(line, sizeof(line), status) != nullptr) {
    sscanf(line, "VmRSS: %ld kB", &resident.vm_rss_kb);
    sscanf(line, "RssAnon: %ld kB", &resident.rss_anon_kb);
  }
  fclose(status);
  return resident;
}

}  // namespace

int main(int argc, char** argv) {
  const Resident before = read_resident();
  void* library = dlopen(STACKTALLY_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  const Resident after = read_resident();
  if (library == nullptr) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  add_fn = reinterpret_cast<IndexOp>(dlsym(library, "_Z13add_backtracei"));
  remove_fn = reinterpret_cast<IndexOp>(dlsym(library, "_Z16remove_backtracei"));
  table = static_cast<BtTableImpl<4096>*>(dlsym(library, "stack_traces"));
  if (add_fn == nullptr || remove_fn == nullptr || table == nullptr) {
    fprintf(stderr, "dlsym: %s\n", dlerror());
    return 1;
  }
  printf("loading libstacktally.so added %ld kB resident (VmRSS %ld -> %ld kB), "
         "%ld kB of it anonymous (RssAnon %ld -> %ld kB)\n",
         after.vm_rss_kb - before.vm_rss_kb, before.vm_rss_kb, after.vm_rss_kb,
         after.rss_anon_kb - before.rss_anon_kb, before.rss_anon_kb, after.rss_anon_kb);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double add = reporter.ns("BM_add_backtrace");
  const double unw = reporter.ns("BM_unw_backtrace");
  const double glibc = reporter.ns("BM_glibc_backtrace");
  if (add > 0 && unw > 0 && glibc > 0) {
    const bool unw_faster = unw <= glibc;
    const double walker = unw_faster ? unw : glibc;
    printf("add_backtrace / %s = %.2f (goal: at most 2.5)\n",
           unw_faster ? "unw_backtrace" : "glibc backtrace", add / walker);
  }
  return 0;
}
