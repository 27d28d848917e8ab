// The dumps over a busy table: 4096 slots of 32-frame stacks in 64 distinct
// groups, logged to the stand-in daemon and, on the fallback path, to
// /dev/null.
//
// Every iteration times one dump and then a replay of exactly the records that
// dump sends, as bare async_safe_write_log calls. The transport dominates a
// dump; what is left, the dump's own share, is the walk, the grouping, the
// formatting and the record file:
//   own_share = (dump time - replay time) / dump time      goal: <= 0.20
// from the least CPU time of the calling thread that a dump and a replay took
// in the run (own_share_wall: the same from the shortest wall-clock times).
//
//   build/default/benchmarks/dumps/dumps_benchmark
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <async_safe/log.h>
#include <stacktally/stacktally.h>

#include "dump_expect.h"
#include "logdw.h"

namespace {

using dump_test::Stack;

constexpr uint32_t kSlots = 4096;
constexpr uint32_t kGroups = 64;
constexpr size_t kFrames = 32;

std::vector<Stack> group_stacks() {
  static const std::vector<std::string>* names = [] {
    auto* texts = new std::vector<std::string>;
    for (size_t j = 0; j < kFrames; ++j) {
      texts->push_back("_ZN7android4base12frame_level" + std::to_string(j) + "Ev");
    }
    return texts;
  }();
  std::vector<Stack> stacks;
  for (uint32_t g = 0; g < kGroups; ++g) {
    Stack stack;
    for (size_t j = 0; j < kFrames; ++j) stack.push_back({(*names)[j].c_str(), g * 1000 + j * 4});
    stacks.push_back(stack);
  }
  return stacks;
}

struct Replay {
  std::vector<std::string> messages;
  std::vector<int> priorities;
  void add(const std::vector<std::string>& records) {
    for (const std::string& r : records) {
      messages.push_back(r.size() > 1023 ? r.substr(0, 1023) : r);
      priorities.push_back(ANDROID_LOG_INFO);
    }
  }
};

// The records a dump sends for the table filled by fill_table().
Replay replay_of(bool log_all, const std::string& record_file) {
  const std::vector<Stack> stacks = group_stacks();
  Replay replay;
  for (uint32_t i = 0; i < kSlots; ++i) {
    replay.add(dump_test::slot_records(static_cast<int>(i), stacks[i % kGroups]));
  }
  if (log_all) {
    for (uint32_t g = 0; g < kGroups; ++g) {
      replay.add(dump_test::group_records(kSlots / kGroups, stacks[g]));
    }
  } else {
    replay.add({"Save backtrace records to " + record_file});
  }
  replay.add({dump_test::summary_record(kSlots / kGroups, stacks[0])});
  return replay;
}

void fill_table() {
  const std::vector<Stack> stacks = group_stacks();
  for (uint32_t i = 0; i < kSlots; ++i) dump_test::put_stack(i, stacks[i % kGroups]);
}

double seconds_of(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}
double now_seconds() { return seconds_of(CLOCK_MONOTONIC); }
double thread_cpu_seconds() { return seconds_of(CLOCK_THREAD_CPUTIME_ID); }

void run_dump(benchmark::State& state, bool log_all, const std::string& dir) {
  const std::string file =
      dir + "/track_u" + std::to_string(getuid()) + "_p" + std::to_string(getpid());
  const Replay replay = replay_of(log_all, file);
  // The machine is shared: the fastest of each side is the least disturbed,
  // and the thread's CPU time leaves out the time it was not running at all.
  double dump_best = 1e30, replay_best = 1e30;
  double dump_cpu_best = 1e30, replay_cpu_best = 1e30;
  for (auto _ : state) {
    const double t0 = now_seconds(), c0 = thread_cpu_seconds();
    log_all ? log_all_backtraces() : dump_backtraces(dir.c_str());
    const double t1 = now_seconds(), c1 = thread_cpu_seconds();
    for (size_t i = 0; i < replay.messages.size(); ++i) {
      async_safe_write_log(replay.priorities[i], "stacktally", replay.messages[i].c_str());
    }
    const double t2 = now_seconds(), c2 = thread_cpu_seconds();
    state.SetIterationTime(t1 - t0);
    dump_best = std::min(dump_best, t1 - t0);
    replay_best = std::min(replay_best, t2 - t1);
    dump_cpu_best = std::min(dump_cpu_best, c1 - c0);
    replay_cpu_best = std::min(replay_cpu_best, c2 - c1);
  }
  const double records = static_cast<double>(replay.messages.size());
  state.counters["records"] = records;
  state.counters["records/s"] =
      benchmark::Counter(records, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["dump_cpu_ms"] = 1e3 * dump_cpu_best;
  state.counters["replay_cpu_ms"] = 1e3 * replay_cpu_best;
  state.counters["own_share"] = (dump_cpu_best - replay_cpu_best) / dump_cpu_best;
  state.counters["own_share_wall"] = (dump_best - replay_best) / dump_best;
}

int run_path(const char* path_name, logdw::Sandbox::Daemon daemon, const std::string& dir) {
  logdw::Sandbox::Options options;
  options.daemon = daemon;
  options.receiver.keep = false;
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (daemon != logdw::Sandbox::Daemon::kListening) options.stderr_fd = null_fd;
  auto started = logdw::Sandbox::start(options, [&] {
    const std::string prefix = std::string(path_name) + "/";
    benchmark::RegisterBenchmark((prefix + "log_all_backtraces").c_str(),
                                 [](benchmark::State& s) { run_dump(s, true, ""); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::RegisterBenchmark((prefix + "dump_backtraces(dir)").c_str(),
                                 [dir](benchmark::State& s) { run_dump(s, false, dir); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  });
  close(null_fd);
  if (!started.sandbox) {
    fprintf(stderr, "no sandbox for %s: %s\n", path_name, started.error.c_str());
    return 1;
  }
  const int status = started.sandbox->wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fill_table();
  char pattern[] = "/tmp/stacktally_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  int failed = run_path("daemon", logdw::Sandbox::Daemon::kListening, dir);
  fflush(stdout);
  failed |= run_path("fallback_devnull", logdw::Sandbox::Daemon::kAbsent, dir);
  std::system(("rm -rf '" + dir + "'").c_str());
  return failed;
}
