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

namespace {

constexpr long kCalls = 1000000;

// One run of the loop; its own time in nanoseconds, or -1.
double run_loop(bool probe) {
  int out[2];
  if (pipe(out) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    std::vector<std::string> args;
    if (*BENCH_EMULATOR) args.push_back(BENCH_EMULATOR);
    if (probe && *BENCH_EMULATOR) args.insert(args.end(), {"-E", std::string("LD_PRELOAD=") + PROBE_PATH});
    if (probe && !*BENCH_EMULATOR) setenv("LD_PRELOAD", PROBE_PATH, 1);
    args.push_back(LOOP_PATH);
    args.push_back(std::to_string(kCalls));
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
