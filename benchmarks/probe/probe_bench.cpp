// What a user pays for watching descriptors: one loop of open+close, bare, under
// libfieldprobe.so (with and without its mirror, with --quarantine's), and under valgrind --tool=none --track-fds=yes (the usual
// tool for finding leaked descriptors). Each runs as its own process; the time is
// the loop's own, per open+close pair, and the counters give the ratios against
// the bare loop and against valgrind.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "loop_run.h"

namespace {

constexpr long kCalls = 1000000;
constexpr long kValgrindCalls = 20000;  // valgrind is two orders slower

double g_bare_ns = 0;     // per pair, from the last bare run
double g_valgrind_ns = 0;
double g_probe_ns = 0;
double g_mirror_ns = 0;   // with the mirror, as stacktally-run runs the probe

void measure(benchmark::State& state, const std::vector<std::string>& prefix, long calls,
             bool probe, double& per_pair) {
  double total = 0;
  long pairs = 0;
  for (auto _ : state) {
    double ns = run_loop(LOOP_PATH, prefix, calls, probe);
    if (ns < 0) {
      state.SkipWithError("the loop did not run");
      return;
    }
    state.SetIterationTime(ns / 1e9);
    total += ns;
    pairs += calls;
  }
  per_pair = total / pairs;
  state.counters["ns_per_open_close"] = per_pair;
  state.SetItemsProcessed(pairs);
  if (g_bare_ns > 0) state.counters["x_bare"] = per_pair / g_bare_ns;
  if (&per_pair == &g_valgrind_ns && g_probe_ns > 0)
    state.counters["x_probe"] = per_pair / g_probe_ns;
}

std::vector<std::string> emulator() {
  if (*BENCH_EMULATOR) return {BENCH_EMULATOR};
  return {};
}

void BM_OpenClose_Bare(benchmark::State& state) {
  measure(state, emulator(), kCalls, false, g_bare_ns);
}

void BM_OpenClose_Probe(benchmark::State& state) {
  std::vector<std::string> prefix = emulator();
  if (!prefix.empty()) prefix.insert(prefix.end(), {"-E", std::string("LD_PRELOAD=") + PROBE_PATH});
  measure(state, prefix, kCalls, prefix.empty(), g_probe_ns);
}

// The probe with the mirror that stacktally-run turns on: each made
// descriptor's stack is kept current in shared memory as well.
void BM_OpenClose_ProbeWithMirror(benchmark::State& state) {
  if (*BENCH_EMULATOR) {
    state.SkipWithError("the emulator's -E takes one variable here");
    return;
  }
  char dir[] = "/dev/shm/probe-bench-mirror.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no directory for the mirror");
    return;
  }
  setenv("STACKTALLY_PROBE_MIRROR", dir, 1);
  double& per_pair = g_mirror_ns;
  measure(state, {}, kCalls, true, per_pair);
  unsetenv("STACKTALLY_PROBE_MIRROR");
  if (g_probe_ns > 0) state.counters["x_probe"] = per_pair / g_probe_ns;
  std::string clean = std::string("rm -rf ") + dir;
  if (system(clean.c_str()) != 0) state.SkipWithError("cannot remove the mirror");
}

// With --quarantine: each close puts a placeholder in the number's place and
// the oldest of the ring's 64 is closed for real, so a pair costs one dup3 and
// one fcntl more. Measured with the mirror, as stacktally-run runs it.
void BM_OpenClose_ProbeQuarantine(benchmark::State& state) {
  std::vector<std::string> prefix = emulator();
  if (!prefix.empty()) prefix.insert(prefix.end(), {"-E", "STACKTALLY_PROBE_QUARANTINE=1"});
  else setenv("STACKTALLY_PROBE_QUARANTINE", "1", 1);
  char dir[] = "/dev/shm/probe-bench-mirror.XXXXXX";
  const bool mirror = prefix.empty() && mkdtemp(dir) != nullptr;
  if (mirror) setenv("STACKTALLY_PROBE_MIRROR", dir, 1);
  double per_pair = 0;
  if (!prefix.empty()) prefix.insert(prefix.end(), {"-E", std::string("LD_PRELOAD=") + PROBE_PATH});
  measure(state, prefix, kCalls, prefix.empty(), per_pair);
  unsetenv("STACKTALLY_PROBE_QUARANTINE");
  unsetenv("STACKTALLY_PROBE_MIRROR");
  // Against the same probe without the quarantine, mirror and all.
  if (mirror && g_mirror_ns > 0) state.counters["x_mirror"] = per_pair / g_mirror_ns;
  if (mirror && system((std::string("rm -rf ") + dir).c_str()) != 0)
    state.SkipWithError("cannot remove the mirror");
}

void BM_OpenClose_Valgrind(benchmark::State& state) {
  if (*BENCH_EMULATOR) {
    state.SkipWithError("valgrind cannot run a 32-bit ARM program under qemu-user");
    return;
  }
  measure(state, {"valgrind", "--tool=none", "--track-fds=yes", "-q"}, kValgrindCalls, false,
          g_valgrind_ns);
}

// Registered in this order so that each ratio has its peer measured first.
BENCHMARK(BM_OpenClose_Bare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenClose_Probe)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenClose_ProbeWithMirror)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenClose_ProbeQuarantine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenClose_Valgrind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
