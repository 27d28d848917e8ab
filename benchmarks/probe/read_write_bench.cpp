// What the misuse checks cost a working call: a loop of 1M read and write
// calls, bare and under libfieldprobe.so (whose read and write look at errno
// only after a failure). The two run in turn in every round, so that a busy
// machine's drift falls on both; the counters give each one's median per call
// and the probe's ratio to bare.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "loop_run.h"

namespace {

constexpr long kCalls = 1000000;

// One run of the loop under the emulator where there is one, which takes the
// probe as its own option; its time in nanoseconds, or -1.
double run_loop(bool probe) {
  std::vector<std::string> prefix;
  if (*BENCH_EMULATOR) prefix.push_back(BENCH_EMULATOR);
  if (probe && *BENCH_EMULATOR) prefix.insert(prefix.end(), {"-E", std::string("LD_PRELOAD=") + PROBE_PATH});
  return ::run_loop(LOOP_PATH, prefix, kCalls, probe && !*BENCH_EMULATOR);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ReadWrite_BareAndProbe(benchmark::State& state) {
  std::vector<double> bare, probed;
  for (auto _ : state) {
    const double b = run_loop(false);
    const double p = run_loop(true);
    if (b < 0 || p < 0) {
      state.SkipWithError("the loop did not run");
      return;
    }
    bare.push_back(b);
    probed.push_back(p);
    state.SetIterationTime((b + p) / 1e9);
  }
  state.counters["bare_ns_per_call"] = median(bare) / kCalls;
  state.counters["probe_ns_per_call"] = median(probed) / kCalls;
  state.counters["x_bare"] = median(probed) / median(bare);
}

BENCHMARK(BM_ReadWrite_BareAndProbe)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
