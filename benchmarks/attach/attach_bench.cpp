// What attaching costs the process attached to: the same loop, side by side,
// bare, with stacktally-run -p attached (its BPF programs, then its perf
// tracepoints), and with strace -f -e trace=%desc attached (the usual way to watch a running process's descriptors). Two
// loops: open+close pairs, whose every call the attacher is told of, and a
// call that makes no descriptor, which it should not slow at all. The time is
// the loop's own, per round; the counters give the ratio to the bare loop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

constexpr long kRounds = 200000;

std::map<std::string, double> g_bare_ns;  // per round, by loop
std::string g_stack_size;  // stacktally-run's --stack-size; empty: its default

struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // its standard input, output and error
};

Spawned spawn(const std::vector<std::string>& args) {
  int in[2], out[2], err[2];
  Spawned s;
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return s;
  s.pid = fork();
  if (s.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  s.in = in[1];
  s.out = out[0];
  s.err = err[0];
  return s;
}

// Reads from fd until the text holds needle, for at most timeout_ms.
bool wait_for(int fd, const char* needle, int timeout_ms) {
  std::string text;
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char chunk[512];
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0) return false;
    text.append(chunk, static_cast<size_t>(n));
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

void finish(Spawned& s, int sig) {
  if (s.pid <= 0) return;
  if (sig != 0) kill(s.pid, sig);
  int status;
  waitpid(s.pid, &status, 0);
  for (int fd : {s.in, s.out, s.err})
    if (fd >= 0) close(fd);
}

enum class Watcher { kNone, kStacktally, kStacktallyPerf, kStrace };

// One run of the loop with the watcher attached; its time in ns, or -1.
double run_once(const std::string& loop, Watcher watcher, std::string& error) {
  Spawned target = spawn({ATTACHED_LOOP_PATH, loop, std::to_string(kRounds)});
  if (!wait_for(target.out, "ready", 5000)) {
    error = "the loop did not start";
    finish(target, SIGKILL);
    return -1;
  }
  Spawned attacher;
  if (watcher == Watcher::kStacktally || watcher == Watcher::kStacktallyPerf) {
    char report[] = "/tmp/attach-bench-report.XXXXXX";
    const int fd = mkstemp(report);
    if (fd >= 0) close(fd);
    std::vector<std::string> args = {STACKTALLY_RUN_PATH, "-p", std::to_string(target.pid), "-r", report};
    if (!g_stack_size.empty()) args.insert(args.end(), {"--stack-size", g_stack_size});
    args.insert(args.end(), {"--attach-with", watcher == Watcher::kStacktally ? "bpf" : "perf"});
    attacher = spawn(args);
    unlink(report);
    if (!wait_for(attacher.err, "attached to", 20000)) error = "stacktally-run did not attach";
  } else if (watcher == Watcher::kStrace) {
    attacher = spawn({"strace", "-f", "-e", "trace=%desc", "-o", "/dev/null", "-p", std::to_string(target.pid)});
    if (!wait_for(attacher.err, "attached", 20000)) error = "strace did not attach";
  }
  if (!error.empty()) {
    finish(attacher, SIGKILL);
    finish(target, SIGKILL);
    return -1;
  }
  double ns = -1;
  char go = 'g';
  char buffer[64] = {};
  if (write(target.in, &go, 1) == 1) {
    pollfd p{target.out, POLLIN, 0};
    if (poll(&p, 1, 120000) > 0 && read(target.out, buffer, sizeof(buffer) - 1) > 0) ns = atof(buffer);
  }
  finish(target, 0);
  finish(attacher, SIGINT);
  if (ns < 0) error = "the loop gave no time";
  return ns;
}

void measure(benchmark::State& state, const std::string& loop, Watcher watcher) {
  if (watcher != Watcher::kNone && geteuid() != 0) {
    state.SkipWithError("attaching needs root here");
    return;
  }
  if (watcher == Watcher::kStrace && system("strace -V >/dev/null 2>&1") != 0) {
    state.SkipWithError("strace is not installed");
    return;
  }
  double total = 0;
  long rounds = 0;
  for (auto _ : state) {
    std::string error;
    const double ns = run_once(loop, watcher, error);
    if (ns < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(ns / 1e9);
    total += ns;
    rounds += kRounds;
  }
  const double per_round = total / rounds;
  state.counters["ns_per_round"] = per_round;
  if (watcher == Watcher::kNone) g_bare_ns[loop] = per_round;
  if (g_bare_ns[loop] > 0) state.counters["x_bare"] = per_round / g_bare_ns[loop];
}

void BM_OpenClose_Bare(benchmark::State& s) { measure(s, "pairs", Watcher::kNone); }
void BM_OpenClose_AttachedBpf(benchmark::State& s) { measure(s, "pairs", Watcher::kStacktally); }
void BM_OpenClose_AttachedPerf(benchmark::State& s) { measure(s, "pairs", Watcher::kStacktallyPerf); }
// What the stack copy costs a made descriptor: the loop (BPF) below 64 KiB
// of frames, so that each size is copied whole, with a quarter, a half, the
// default and four times the default copy; its bare peer beside it.
void BM_DeepOpenClose_Bare(benchmark::State& s) { measure(s, "deep-pairs", Watcher::kNone); }
void BM_DeepOpenClose_Attached_StackSize(benchmark::State& s) {
  g_stack_size = std::to_string(s.range(0));
  measure(s, "deep-pairs", Watcher::kStacktally);
  g_stack_size.clear();
}
void BM_OpenClose_Strace(benchmark::State& s) { measure(s, "pairs", Watcher::kStrace); }
void BM_NoDescriptors_Bare(benchmark::State& s) { measure(s, "getppid", Watcher::kNone); }
void BM_NoDescriptors_AttachedBpf(benchmark::State& s) { measure(s, "getppid", Watcher::kStacktally); }
void BM_NoDescriptors_AttachedPerf(benchmark::State& s) { measure(s, "getppid", Watcher::kStacktallyPerf); }
void BM_NoDescriptors_Strace(benchmark::State& s) { measure(s, "getppid", Watcher::kStrace); }

// Each bare run first, so that the ratios beside it have their peer.
BENCHMARK(BM_OpenClose_Bare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenClose_AttachedBpf)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenClose_AttachedPerf)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DeepOpenClose_Bare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DeepOpenClose_Attached_StackSize)->Arg(4096)->Arg(8192)->Arg(16384)->Arg(65528)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenClose_Strace)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NoDescriptors_Bare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NoDescriptors_AttachedBpf)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NoDescriptors_AttachedPerf)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NoDescriptors_Strace)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
