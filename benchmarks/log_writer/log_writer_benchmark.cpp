// Records per second of the log writer into a receiver that drains as fast as
// it can, each figure side by side with its peer:
//
//   BM_WriteLog            vs BM_BareSystemCalls  the writer against the same four
//                                                 system calls (socket, connect,
//                                                 writev, close) done by hand
//   BM_FormatLogFrameLine  vs BM_WriteLogFrameLine composing the dump's frame
//                                                 line against sending it ready-made
//
// The benchmarks run in a logdw sandbox child (its own /dev/socket/logdw, a raised
// datagram queue); the receiver drains in the parent. A send that finds the queue
// full fails at once and would flatter the figure, so each benchmark counts those
// as "dropped": the figures hold only when it is 0.
#include <async_safe/log.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "logdw.h"

namespace {

constexpr char kTag[] = "stacktally";
constexpr char kMessage[] = "  3: android::base::LogMessage::~LogMessage()+1234";

void finish(benchmark::State& state, int64_t dropped) {
  state.SetItemsProcessed(state.iterations());
  state.counters["dropped"] = static_cast<double>(dropped);
}

void BM_WriteLog(benchmark::State& state) {
  int64_t dropped = 0;
  for (auto _ : state) {
    if (async_safe_write_log(ANDROID_LOG_INFO, kTag, kMessage) < 0) ++dropped;
  }
  finish(state, dropped);
}

// The floor: what any writer of one datagram per record must pay.
void BM_BareSystemCalls(benchmark::State& state) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, logdw::kSocketPath);
  const uint8_t log_id = 0;
  const uint16_t tid = static_cast<uint16_t>(gettid());
  const uint32_t time[2] = {0, 0};
  const uint8_t priority = ANDROID_LOG_INFO;
  iovec record[] = {
      {const_cast<uint8_t*>(&log_id), 1},    {const_cast<uint16_t*>(&tid), 2},
      {const_cast<uint32_t*>(time), 8},      {const_cast<uint8_t*>(&priority), 1},
      {const_cast<char*>(kTag), sizeof(kTag)}, {const_cast<char*>(kMessage), sizeof(kMessage)},
  };
  int64_t dropped = 0;
  for (auto _ : state) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    if (writev(fd, record, 6) < 0) ++dropped;
    close(fd);
  }
  finish(state, dropped);
}

constexpr char kFrameFunction[] = "android::base::LogMessage::~LogMessage()";

void BM_FormatLogFrameLine(benchmark::State& state) {
  int64_t dropped = 0;
  size_t frame = 0;
  for (auto _ : state) {
    if (async_safe_format_log(ANDROID_LOG_INFO, kTag, "  %zu: %s+%llu", frame++ & 63,
                              kFrameFunction, 1234ULL) < 0) {
      ++dropped;
    }
  }
  finish(state, dropped);
}

void BM_WriteLogFrameLine(benchmark::State& state) {
  char line[1024];
  async_safe_format_buffer(line, sizeof(line), "  %zu: %s+%llu", size_t{3}, kFrameFunction, 1234ULL);
  int64_t dropped = 0;
  for (auto _ : state) {
    if (async_safe_write_log(ANDROID_LOG_INFO, kTag, line) < 0) ++dropped;
  }
  finish(state, dropped);
}

// Load from other processes only ever adds time, so the fastest repetition is
// the steadiest estimate of the cost; the median is shown beside it. (In the
// table's "min" rows every counter is a minimum, items_per_second too; the
// summary lines below the table give the rate of the fastest repetition.)
double fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

BENCHMARK(BM_WriteLog)->ComputeStatistics("min", fastest);
BENCHMARK(BM_BareSystemCalls)->ComputeStatistics("min", fastest);
BENCHMARK(BM_FormatLogFrameLine)->ComputeStatistics("min", fastest);
BENCHMARK(BM_WriteLogFrameLine)->ComputeStatistics("min", fastest);

// Prints the usual table, then each benchmark's median against its peer's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.aggregate_name == "median" || run.aggregate_name == "min") {
        times_[run.aggregate_name][run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("BM_WriteLog", "BM_BareSystemCalls", "writer overhead over the bare system calls");
    ratio("BM_FormatLogFrameLine", "BM_WriteLogFrameLine", "formatting cost over the writer alone");
  }

 private:
  void ratio(const char* name, const char* peer, const char* what) {
    for (const char* statistic : {"min", "median"}) {
      auto& times = times_[statistic];
      if (times.count(name) == 0 || times.count(peer) == 0) continue;
      const double r = times[name] / times[peer];
      // Times are in nanoseconds per record.
      printf("%-6s %s %.1fk records/s / %s %.1fk records/s = %.3f  (%+.1f%% %s)\n", statistic,
             name, 1e6 / times[name], peer, 1e6 / times[peer], r, (r - 1) * 100, what);
    }
    fflush(stdout);
  }
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  logdw::Sandbox::Options options;
  options.receiver.keep = false;
  // The machine's load drifts; interleaving the repetitions of all four spreads
  // the drift over each pair instead of loading it on whichever runs last.
  std::vector<char*> args(argv, argv + argc);
  // Later flags of the caller's own override these.
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char repetitions[] = "--benchmark_repetitions=20";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  char min_time[] = "--benchmark_min_time=0.1";
  args.insert(args.begin() + 1, {interleave, repetitions, aggregates, min_time});
  int arg_count = static_cast<int>(args.size());
  auto started = logdw::Sandbox::start(options, [&] {
    benchmark::Initialize(&arg_count, args.data());
    if (benchmark::ReportUnrecognizedArguments(arg_count, args.data())) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
  });
  if (!started.sandbox) {
    fprintf(stderr, "log_writer_benchmark: %s\n", started.error.c_str());
    return 1;
  }
  const int status = started.sandbox->wait(std::chrono::hours(1));
  printf("receiver: %zu datagrams drained\n", started.sandbox->receiver()->datagrams());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
