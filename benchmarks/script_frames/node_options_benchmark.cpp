// What asking node for its JavaScript frames costs node, side by side in one
// run: the same real program bare, with the options stacktally-run adds
// (--perf-basic-prof-only-functions --interpreted-frames-native-stack), and
// with the full perf map (--perf-basic-prof, which also names V8's stubs and
// makes V8 write a log file into the working directory). Each is a whole run
// from exec to exit, wall time, with the perf map's size as a counter.
// Programs: `npm --version` (start-up: thousands of functions compiled once)
// and workload.js (a second of hot, optimised code).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

void node_run(benchmark::State& state, std::vector<std::string> args, std::string node_options) {
  double total = 0;
  long long map_bytes = 0;
  for (auto _ : state) {
    const Ran ran = run(args, node_options);
    if (!ran.ok) {
      state.SkipWithError("the program failed");
      return;
    }
    total += ran.wall_ns;
    map_bytes = ran.map_bytes;
    state.SetIterationTime(ran.wall_ns / 1e9);
  }
  state.counters["ms_per_run"] = total / 1e6 / static_cast<double>(state.iterations());
  state.counters["map_KiB"] = static_cast<double>(map_bytes) / 1024;
}

void npm_version(benchmark::State& state, const char* options) {
  if (std::string(NPM_PATH).empty()) {
    state.SkipWithError("no npm");
    return;
  }
  node_run(state, {NODE_PATH, NPM_PATH, "--version"}, options);
}

void workload(benchmark::State& state, const char* options) {
  node_run(state, {NODE_PATH, WORKLOAD_PATH}, options);
}

BENCHMARK_CAPTURE(npm_version, bare, "")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(npm_version, script_frames, kFrames)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(npm_version, full_map, kFullMap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(workload, bare, "")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(workload, script_frames, kFrames)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(workload, full_map, kFullMap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
