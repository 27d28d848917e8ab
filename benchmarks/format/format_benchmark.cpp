// async_safe_format_buffer side by side with glibc's snprintf and {fmt}'s
// format_to_n on the lines the library actually formats. After the usual
// table it prints, per case, how many times faster than snprintf the engine
// is and how it stands against format_to_n, with the goals: at least 2x
// snprintf everywhere, within 1.5x of format_to_n on the frame line.
#include <async_safe/log.h>
#include <benchmark/benchmark.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#if HAVE_FMT
#include <fmt/format.h>
#endif

namespace {

// "%x" of a pointer-sized value is "%lx" on a 64-bit target.

// The dump's frame line: a 30-character name and an offset that needs all 64
// bits.
const char kFrameName[] = "android::Parcel::writeInt32Vec";
static_assert(sizeof(kFrameName) - 1 == 30);
const char kText60[] = "a sixty character text for the plain string conversion case.";
static_assert(sizeof(kText60) - 1 == 60);

struct Inputs {
  size_t frame = 17;
  const char* name = kFrameName;
  unsigned long long offset = 0x9e3779b97f4a7c15ULL;
  int negative = -1234567890;
  uintptr_t pointer = static_cast<uintptr_t>(0xdeadbeefcafef00dULL);
  const char* text = kText60;
  const char* label = "fd_table";
  unsigned count = 4711;
};

enum class Peer { kAsyncSafe, kSnprintf, kFmt };

template <Peer kPeer, typename Format>
void run(benchmark::State& state, Format format) {
  Inputs in;
  char buffer[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(format(buffer, sizeof(buffer), in));
    benchmark::ClobberMemory();
  }
}

#define CASE(name, printf_format, fmt_format, ...)                                           \
  {name,                                                                                     \
   [](benchmark::State& state) {                                                             \
     run<Peer::kAsyncSafe>(state, [](char* b, size_t n, const Inputs& in) {                   \
       return async_safe_format_buffer(b, n, printf_format, __VA_ARGS__);                    \
     });                                                                                     \
   },                                                                                        \
   [](benchmark::State& state) {                                                             \
     run<Peer::kSnprintf>(state, [](char* b, size_t n, const Inputs& in) {                    \
       return snprintf(b, n, printf_format, __VA_ARGS__);                                    \
     });                                                                                     \
   },                                                                                        \
   FMT_PEER(fmt_format, __VA_ARGS__)}

#if HAVE_FMT
#define FMT_PEER(fmt_format, ...)                                                            \
  [](benchmark::State& state) {                                                              \
    run<Peer::kFmt>(state, [](char* b, size_t n, const Inputs& in) {                          \
      return fmt::format_to_n(b, n - 1, fmt_format, __VA_ARGS__).size;                       \
    });                                                                                      \
  }
#else
#define FMT_PEER(fmt_format, ...) nullptr
#endif

struct Case {
  const char* name;
  void (*async_safe)(benchmark::State&);
  void (*snprintf)(benchmark::State&);
  void (*fmt)(benchmark::State&);  // null without {fmt}
  bool fmt_goal = false;
};

std::vector<Case> cases() {
  std::vector<Case> all = {
      CASE("frame_line", "  %zu: %s+%llu\n", "  {}: {}+{}\n", in.frame, in.name, in.offset),
      CASE("negative_d", "%d", "{}", in.negative),
      CASE("pointer_x", "%" PRIxPTR, "{:x}", in.pointer),
      CASE("text_s", "%s", "{}", in.text),
      CASE("padded", "%-20s|%08u", "{:<20}|{:08}", in.label, in.count),
  };
  all[0].fmt_goal = true;
  return all;
}

// Keeps the CPU time per iteration of every run, by name, for the ratios:
// the best of the repetitions, since on a shared machine interference only
// ever adds time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool single = run.run_type == Run::RT_Iteration && run.iterations > 0;
      const bool best = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
      if (!single && !best) continue;
      const std::string name = run.run_name.function_name;
      const double time = run.GetAdjustedCPUTime();
      const auto it = times_.find(name);
      if (it == times_.end() || time < it->second) times_[name] = time;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double time(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Case> all = cases();
  for (const Case& c : all) {
    const auto add = [](const std::string& name, void (*function)(benchmark::State&)) {
      benchmark::RegisterBenchmark(name.c_str(), function)
          ->ComputeStatistics("min", [](const std::vector<double>& times) {
            return *std::min_element(times.begin(), times.end());
          });
    };
    add(std::string(c.name) + "/async_safe", c.async_safe);
    add(std::string(c.name) + "/snprintf", c.snprintf);
    if (c.fmt != nullptr) add(std::string(c.name) + "/format_to_n", c.fmt);
  }
  // On a shared machine single runs are noise: unless told otherwise, run
  // short repetitions in random order and take each benchmark's best.
  std::vector<char*> args(argv, argv + argc);
  bool repetitions_given = false;
  for (int i = 1; i < argc; ++i) {
    repetitions_given |= strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
  }
  static char kRepetitions[] = "--benchmark_repetitions=12";
  static char kInterleave[] = "--benchmark_enable_random_interleaving=true";
  static char kMinTime[] = "--benchmark_min_time=0.05";
  static char kAggregates[] = "--benchmark_report_aggregates_only=true";
  if (!repetitions_given) {
    for (char* extra : {kRepetitions, kInterleave, kMinTime, kAggregates}) args.push_back(extra);
  }
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  printf("\n%-12s %22s %26s\n", "case", "snprintf/async_safe", "async_safe/format_to_n");
  bool met = true;
  for (const Case& c : all) {
    const double ours = reporter.time(std::string(c.name) + "/async_safe");
    const double libc = reporter.time(std::string(c.name) + "/snprintf");
    const double fmt = reporter.time(std::string(c.name) + "/format_to_n");
    if (ours <= 0) continue;  // filtered out
    const double speedup = libc / ours;
    const bool libc_ok = libc <= 0 || speedup >= 2.0;
    char fmt_column[64] = "-";
    bool fmt_ok = true;
    if (fmt > 0) {
      const double slowdown = ours / fmt;
      fmt_ok = !c.fmt_goal || slowdown <= 1.5;
      snprintf(fmt_column, sizeof(fmt_column), "%.2fx%s", slowdown,
               c.fmt_goal ? (fmt_ok ? " (goal <=1.5)" : " (MISSED <=1.5)") : "");
    }
    printf("%-12s %14.2fx%s %26s\n", c.name, speedup, libc_ok ? "        " : " MISSED ",
           fmt_column);
    met = met && libc_ok && fmt_ok;
  }
  printf("goals %s\n", met ? "met" : "MISSED");
  benchmark::Shutdown();
  return 0;
}
