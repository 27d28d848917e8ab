// What a user pays for watching descriptors: one loop of open+close, bare,
// under libfieldprobe.so alone, with the mirror that stacktally-run turns on,
// and with --quarantine's setting as well, the four in turn in every round so
// that a busy machine's drift falls on each alike; and under valgrind
// --tool=none --track-fds=yes (the usual tool for finding leaked descriptors).
// Each runs as its own process; the time is the loop's own, per open+close
// pair; the counters give each setting's median and its ratio to the bare
// loop's.
#include <fcntl.h>
#include <stdio.h>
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
constexpr long kValgrindCalls = 20000;  // valgrind is two orders slower

struct Setting {
  const char* name;
  bool probe, mirror, quarantine;
};
constexpr Setting kSettings[] = {{"bare", false, false, false},
                                 {"probe", true, false, false},
                                 {"mirror", true, true, false},
                                 {"quarantine", true, true, true}};
constexpr size_t kSettingCount = sizeof(kSettings) / sizeof(kSettings[0]);

double g_bare_ns = 0, g_probe_ns = 0;  // medians per pair, for valgrind's ratios

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One run of the loop in a setting, nanoseconds per pair; -1 when it did not
// run, 0 when the setting cannot be had here (the emulator's -E takes the
// probe and one variable, not the mirror's directory as well).
double run_in(const Setting& setting, const char* mirror_dir) {
  std::vector<std::string> prefix;
  const bool emulated = *BENCH_EMULATOR != '\0';
  if (emulated) {
    if (setting.mirror && !setting.quarantine) return 0;
    prefix.push_back(BENCH_EMULATOR);
    if (setting.quarantine) prefix.insert(prefix.end(), {"-E", "STACKTALLY_PROBE_QUARANTINE=1"});
    if (setting.probe) prefix.insert(prefix.end(), {"-E", std::string("LD_PRELOAD=") + PROBE_PATH});
  } else {
    if (setting.mirror) setenv("STACKTALLY_PROBE_MIRROR", mirror_dir, 1);
    if (setting.quarantine) setenv("STACKTALLY_PROBE_QUARANTINE", "1", 1);
  }
  const double ns = run_loop(LOOP_PATH, prefix, kCalls, setting.probe && !emulated);
  unsetenv("STACKTALLY_PROBE_MIRROR");
  unsetenv("STACKTALLY_PROBE_QUARANTINE");
  return ns < 0 ? -1 : ns / kCalls;
}

void BM_OpenClose_InTurn(benchmark::State& state) {
  char dir[] = "/dev/shm/probe-bench-mirror.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no directory for the mirror");
    return;
  }
  std::vector<double> per_pair[kSettingCount];
  for (auto _ : state) {
    double round = 0;
    for (size_t i = 0; i < kSettingCount; ++i) {
      const double ns = run_in(kSettings[i], dir);
      if (ns < 0) {
        state.SkipWithError("the loop did not run");
        break;
      }
      if (ns > 0) per_pair[i].push_back(ns);
      round += ns * kCalls;
    }
    state.SetIterationTime(round / 1e9);
  }
  if (system((std::string("rm -rf ") + dir).c_str()) != 0) state.SkipWithError("cannot remove the mirror");
  g_bare_ns = median(per_pair[0]);
  g_probe_ns = median(per_pair[1]);
  state.counters["bare_ns"] = g_bare_ns;
  for (size_t i = 1; i < kSettingCount; ++i) {
    if (per_pair[i].empty()) continue;
    const double m = median(per_pair[i]);
    state.counters[std::string(kSettings[i].name) + "_ns"] = m;
    state.counters[std::string(kSettings[i].name) + "_x_bare"] = m / g_bare_ns;
  }
  if (!per_pair[2].empty() && !per_pair[3].empty())
    state.counters["quarantine_x_mirror"] = median(per_pair[3]) / median(per_pair[2]);
}

void BM_OpenClose_Valgrind(benchmark::State& state) {
  if (*BENCH_EMULATOR) {
    state.SkipWithError("valgrind cannot run a 32-bit ARM program under qemu-user");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const double ns = run_loop(LOOP_PATH, {"valgrind", "--tool=none", "--track-fds=yes", "-q"},
                               kValgrindCalls, false);
    if (ns < 0) {
      state.SkipWithError("the loop did not run");
      return;
    }
    state.SetIterationTime(ns / 1e9);
    total += ns;
  }
  const double per_pair = total / (kValgrindCalls * static_cast<double>(state.iterations()));
  state.counters["ns_per_open_close"] = per_pair;
  if (g_bare_ns > 0) state.counters["x_bare"] = per_pair / g_bare_ns;
  if (g_probe_ns > 0) state.counters["x_probe"] = per_pair / g_probe_ns;
}

// Registered in this order so that valgrind's ratios have their peers first.
BENCHMARK(BM_OpenClose_InTurn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_OpenClose_Valgrind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
