// What a user pays for watching descriptors: one loop of open+close, bare, under
// libfieldprobe.so, and under valgrind --tool=none --track-fds=yes (the usual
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

namespace {

constexpr long kCalls = 1000000;
constexpr long kValgrindCalls = 20000;  // valgrind is two orders slower

double g_bare_ns = 0;     // per pair, from the last bare run
double g_valgrind_ns = 0;
double g_probe_ns = 0;

// Runs the loop with calls pairs; returns the loop's time in nanoseconds, or -1.
double run_loop(const std::vector<std::string>& prefix, long calls, bool probe) {
  int out[2];
  if (pipe(out) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(out[0]);
    if (probe) setenv("LD_PRELOAD", PROBE_PATH, 1);
    std::vector<std::string> args = prefix;
    args.push_back(LOOP_PATH);
    args.push_back(std::to_string(calls));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  char buffer[64] = {};
  ssize_t n = read(out[0], buffer, sizeof(buffer) - 1);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return atof(buffer);
}

void measure(benchmark::State& state, const std::vector<std::string>& prefix, long calls,
             bool probe, double& per_pair) {
  double total = 0;
  long pairs = 0;
  for (auto _ : state) {
    double ns = run_loop(prefix, calls, probe);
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
  double per_pair = 0;
  measure(state, {}, kCalls, true, per_pair);
  unsetenv("STACKTALLY_PROBE_MIRROR");
  if (g_probe_ns > 0) state.counters["x_probe"] = per_pair / g_probe_ns;
  std::string clean = std::string("rm -rf ") + dir;
  if (system(clean.c_str()) != 0) state.SkipWithError("cannot remove the mirror");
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
BENCHMARK(BM_OpenClose_Valgrind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
