// The dumps over a busy table: 4096 slots of 32-frame stacks in 64 distinct
// groups, logged to the stand-in daemon and, on the fallback path, to
// /dev/null.
//
// Every iteration times one dump and then a replay of exactly the records that
// dump sends, as bare async_safe_write_log calls. The transport dominates a
// dump; what is left, the dump's own share, is the walk, the grouping, the
// formatting and the record file:
//   own_share = (dump time - replay time) / dump time      goal: <= 0.20
//
//   build/default/benchmarks/dumps/dumps_benchmark
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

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
// Has to divide kSlots evenly, since the replay gives every group the same count, kSlots / kGroups
// = 64.
constexpr uint32_t kGroups = 64;
constexpr size_t kFrames = 32;

std::vector<Stack> group_stacks() {
  // Stays allocated until the process ends: the frames keep bare c_str() pointers into these
  // strings, also after the returned stacks are gone.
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
    // All groups share the same names, so the offset alone tells them apart: group 2, frame 3 gets
    // 2012. Within a group j * 4 reaches 124 at most, below the step of 1000, so groups never
    // overlap.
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
      // Longer records are cut to 1023 bytes before being replayed.
      messages.push_back(r.size() > 1023 ? r.substr(0, 1023) : r);
      priorities.push_back(ANDROID_LOG_INFO);
    }
  }
};

// The records a dump sends for the table filled by fill_table().
Replay replay_of(bool log_all, const std::string& record_file) {
  const std::vector<Stack> stacks = group_stacks();
  Replay replay;
  // The slot-to-stack mapping, i % kGroups, must stay the same as in fill_table(), or the replay
  // would no longer match the dump.
  for (uint32_t i = 0; i < kSlots; ++i) {
    replay.add(dump_test::slot_records(static_cast<int>(i), stacks[i % kGroups]));
  }
  if (log_all) {
    for (uint32_t g = 0; g < kGroups; ++g) {
      replay.add(dump_test::group_records(kSlots / kGroups, stacks[g]));
    }
  } else {
    // Without log_all the groups are not replayed as log records; this one line stands in their
    // place.
    replay.add({"Save backtrace records to " + record_file});
  }
  // All groups tie at 64 slots, and the summary is built from group 0.
  replay.add({dump_test::summary_record(kSlots / kGroups, stacks[0])});
  return replay;
}

void fill_table() {
  const std::vector<Stack> stacks = group_stacks();
  for (uint32_t i = 0; i < kSlots; ++i) dump_test::put_stack(i, stacks[i % kGroups]);
}

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

void run_dump(benchmark::State& state, bool log_all, const std::string& dir) {
  // Computed in the process that makes the dump, so the pid in the expected path is the sandbox
  // child's own.
  const std::string file =
      dir + "/track_u" + std::to_string(getuid()) + "_p" + std::to_string(getpid());
  // Built ahead of the loop, which keeps the formatting of the expected records out of both
  // timings.
  const Replay replay = replay_of(log_all, file);
  double dump_total = 0;
  double replay_total = 0;
  for (auto _ : state) {
    const double t0 = now_seconds();
    log_all ? log_all_backtraces() : dump_backtraces(dir.c_str());
    const double t1 = now_seconds();
    for (size_t i = 0; i < replay.messages.size(); ++i) {
      async_safe_write_log(replay.priorities[i], "stacktally", replay.messages[i].c_str());
    }
    const double t2 = now_seconds();
    // Only the dump counts as benchmark time; the replay goes into its own total.
    state.SetIterationTime(t1 - t0);
    dump_total += t1 - t0;
    replay_total += t2 - t1;
  }
  const double records = static_cast<double>(replay.messages.size());
  state.counters["records"] = records;
  state.counters["records/s"] =
      benchmark::Counter(records, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["replay_ms"] = 1e3 * replay_total / static_cast<double>(state.iterations());
  // A dump total of 50 ms with a replay total of 42 ms gives 0.16. The value turns negative if the
  // replay took longer.
  state.counters["own_share"] = (dump_total - replay_total) / dump_total;
}

int run_path(const char* path_name, logdw::Sandbox::Daemon daemon, const std::string& dir) {
  logdw::Sandbox::Options options;
  options.daemon = daemon;
  options.receiver.keep = false;
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Without a listening daemon the records fall back to standard error, so it is pointed at
  // /dev/null.
  if (daemon != logdw::Sandbox::Daemon::kListening) options.stderr_fd = null_fd;
  auto started = logdw::Sandbox::start(options, [&] {
    const std::string prefix = std::string(path_name) + "/";
    benchmark::RegisterBenchmark((prefix + "log_all_backtraces").c_str(),
                                 [](benchmark::State& s) { run_dump(s, true, ""); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark((prefix + "dump_backtraces(dir)").c_str(),
                                 [dir](benchmark::State& s) { run_dump(s, false, dir); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  });
  // The parent's copy can be closed only after start() has used it.
  close(null_fd);
  if (!started.sandbox) {
    fprintf(stderr, "no sandbox for %s: %s\n", path_name, started.error.c_str());
    return 1;
  }
  const int status = started.sandbox->wait();
  // A child ended by a signal has no exit code and counts as failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Done before either sandbox starts, so both children inherit the filled table.
  fill_table();
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/stacktally_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  int failed = run_path("daemon", logdw::Sandbox::Daemon::kListening, dir);
  // Output still buffered here would be copied into the next child and could appear twice.
  fflush(stdout);
  // The second path runs even if the first failed, and either failure makes the exit code nonzero.
  failed |= run_path("fallback_devnull", logdw::Sandbox::Daemon::kAbsent, dir);
  std::system(("rm -rf '" + dir + "'").c_str());
  return failed;
}
