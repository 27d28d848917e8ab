// What asking node for its JavaScript frames costs node, side by side in one
// run: the same real program bare, with the options stacktally-run adds
// (--perf-basic-prof-only-functions --interpreted-frames-native-stack), and
// with the full perf map (--perf-basic-prof, which also names V8's stubs and
// makes V8 write a log file into the working directory). Each is a whole run
// from exec to exit, wall time; the counters give each one's median, its ratio
// to bare and the perf map's size.
// Programs: `npm --version` (start-up: thousands of functions compiled once)
// and workload.js (a second of hot, optimised code).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

double now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

struct Ran {
  bool ok = false;
  double wall_ns = 0;
  long long map_bytes = 0;
};

// One run in a scratch directory of its own (V8's log lands there), its map
// measured and removed.
Ran run(const std::vector<std::string>& args, const std::string& node_options) {
  Ran ran;
  char dir[] = "/tmp/node-options-bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return ran;
  const double start = now_ns();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(dir) != 0) _exit(126);
    if (node_options.empty()) {
      unsetenv("NODE_OPTIONS");
    } else {
      setenv("NODE_OPTIONS", node_options.c_str(), 1);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ran.wall_ns = now_ns() - start;
  ran.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const std::string map = "/tmp/perf-" + std::to_string(pid) + ".map";
  struct stat st {};
  if (stat(map.c_str(), &st) == 0) ran.map_bytes = st.st_size;
  unlink(map.c_str());
  const std::string clean = std::string("rm -rf '") + dir + "'";
  if (system(clean.c_str()) != 0) ran.ok = false;
  return ran;
}

const char kFrames[] = "--perf-basic-prof-only-functions --interpreted-frames-native-stack";
const char kFullMap[] = "--perf-basic-prof --interpreted-frames-native-stack";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Each round runs the program bare, with the wrapper's options and with the
// full map, one after the other, so that the three see the same load on the
// machine; the counters are each one's median over the rounds.
void node_runs(benchmark::State& state, const std::vector<std::string>& args) {
  const char* const kVariants[] = {"", kFrames, kFullMap};
  std::vector<double> times[3];
  long long map_bytes[3] = {0, 0, 0};
  for (auto _ : state) {
    double round = 0;
    for (int v = 0; v < 3; ++v) {
      const Ran ran = run(args, kVariants[v]);
      if (!ran.ok) {
        state.SkipWithError("the program failed");
        return;
      }
      times[v].push_back(ran.wall_ns / 1e6);
      map_bytes[v] = ran.map_bytes;
      round += ran.wall_ns;
    }
    state.SetIterationTime(round / 1e9);
  }
  const double bare = median(times[0]);
  state.counters["bare_ms"] = bare;
  state.counters["frames_ms"] = median(times[1]);
  state.counters["full_map_ms"] = median(times[2]);
  state.counters["frames_x"] = median(times[1]) / bare;
  state.counters["full_map_x"] = median(times[2]) / bare;
  state.counters["frames_map_KiB"] = static_cast<double>(map_bytes[1]) / 1024;
  state.counters["full_map_KiB"] = static_cast<double>(map_bytes[2]) / 1024;
}

void npm_version(benchmark::State& state) {
  if (std::string(NPM_PATH).empty()) {
    state.SkipWithError("no npm");
    return;
  }
  node_runs(state, {NODE_PATH, NPM_PATH, "--version"});
}

void workload(benchmark::State& state) { node_runs(state, {NODE_PATH, WORKLOAD_PATH}); }

BENCHMARK(npm_version)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(workload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
