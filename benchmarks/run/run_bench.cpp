// What a run costs apart from the program's own work, side by side in one run:
//  - stacktally-run on /bin/true against valgrind --tool=none on /bin/true (and
//    /bin/true bare), each a whole run from exec to exit, wall time;
//  - a program that forks 200 children, each leaking 4 descriptors, bare and
//    under the probe with its mirror (the per-process price that shells, make
//    and test suites pay), timed inside the program, with the children's page
//    faults; and with the library alone loaded, recording nothing, which is
//    what its load-time reservation costs every fork and exit;
//  - the price of an exec under the probe: 100 children that each exec
//    /bin/true, with following environments turned off, on (the environment
//    holds the probe's variables already: only the look at it is paid), and on
//    for an environment that lacks them (a new one is built for every exec,
//    and the child runs under the probe as in the second case).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

double g_true_bare_ns = 0;
double g_valgrind_ns = 0;
double g_children_bare_ns = 0;

struct Ran {
  bool ok = false;
  double wall_ns = 0;
  std::string out;
};

double now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

Ran run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  int out[2];
  Ran ran;
  if (pipe(out) != 0) return ran;
  const double start = now_ns();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(out[0]);
    for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  char buffer[256];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof(buffer))) > 0) ran.out.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ran.wall_ns = now_ns() - start;
  ran.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return ran;
}

std::string scratch() {
  char pattern[] = "/tmp/run-bench.XXXXXX";
  return mkdtemp(pattern) != nullptr ? pattern : "/tmp";
}

void remove_tree(const std::string& dir) {
  run({"rm", "-rf", dir});
}

// Whole runs of /bin/true: mean wall time per run.
void measure_true(benchmark::State& state, const std::vector<std::string>& prefix, double* keep) {
  double total = 0;
  long runs = 0;
  for (auto _ : state) {
    const std::string dir = scratch();
    std::vector<std::string> args = prefix;
    for (std::string& a : args)
      if (a == "@dir") a = dir + "/out";
    args.push_back("/bin/true");
    Ran ran = run(args);
    remove_tree(dir);
    if (!ran.ok) {
      state.SkipWithError("the run failed");
      return;
    }
    state.SetIterationTime(ran.wall_ns / 1e9);
    total += ran.wall_ns;
    ++runs;
  }
  const double mean = total / runs;
  if (keep != nullptr) *keep = mean;
  state.counters["ms_per_run"] = mean / 1e6;
  if (g_true_bare_ns > 0 && keep == nullptr) state.counters["fixed_ms"] = (mean - g_true_bare_ns) / 1e6;
  if (g_valgrind_ns > 0 && keep == nullptr) state.counters["x_valgrind"] = mean / g_valgrind_ns;
}

void BM_True_Bare(benchmark::State& state) { measure_true(state, {}, &g_true_bare_ns); }
void BM_True_Valgrind(benchmark::State& state) {
  measure_true(state, {"valgrind", "--tool=none", "-q"}, &g_valgrind_ns);
}
void BM_True_StacktallyRun(benchmark::State& state) {
  measure_true(state, {RUN_PATH, "-o", "@dir"}, nullptr);
}

// 200 forked children, each leaking 4 descriptors: the program's own time.
enum class Under { kNothing, kLibrary, kProbe, kProbeWithoutMirror };

void measure_children(benchmark::State& state, Under under) {
  double total = 0, faults = 0;
  long runs = 0;
  for (auto _ : state) {
    const std::string dir = scratch();
    std::vector<std::string> env;
    // Where stacktally-run keeps the mirrors: memory.
    char mirror[] = "/dev/shm/run-bench-mirror.XXXXXX";
    const bool probe = under == Under::kProbe || under == Under::kProbeWithoutMirror;
    if (probe) {
      if (mkdtemp(mirror) == nullptr) {
        state.SkipWithError("no directory for the mirror");
        return;
      }
      env = {std::string("LD_PRELOAD=") + PROBE_PATH, "STACKTALLY_PROBE_DIR=" + dir};
      if (under == Under::kProbe) env.push_back(std::string("STACKTALLY_PROBE_MIRROR=") + mirror);
    } else if (under == Under::kLibrary) {
      // The library loaded and nothing recorded: what its load-time state
      // alone costs each fork and exit, the floor under the probe's price.
      env = {std::string("LD_PRELOAD=") + LIBRARY_PATH};
    }
    Ran ran = run({CHILDREN_PATH, "200"}, env);
    remove_tree(dir);
    if (probe) remove_tree(mirror);
    double ns = 0, minflt = 0;
    if (!ran.ok || sscanf(ran.out.c_str(), "%lf %lf", &ns, &minflt) != 2) {
      state.SkipWithError("the program failed");
      return;
    }
    state.SetIterationTime(ns / 1e9);
    total += ns;
    faults += minflt;
    ++runs;
  }
  const double mean = total / runs;
  state.counters["us_per_child"] = mean / 200 / 1e3;
  state.counters["faults_per_child"] = faults / runs / 200;
  if (under == Under::kNothing) g_children_bare_ns = mean;
  if (under != Under::kNothing && g_children_bare_ns > 0) state.counters["x_bare"] = mean / g_children_bare_ns;
}

void BM_ForkedChildren_Bare(benchmark::State& state) { measure_children(state, Under::kNothing); }
void BM_ForkedChildren_LibraryOnly(benchmark::State& state) { measure_children(state, Under::kLibrary); }
void BM_ForkedChildren_Probe(benchmark::State& state) { measure_children(state, Under::kProbe); }
// The mirror's share of that price.
void BM_ForkedChildren_ProbeWithoutMirror(benchmark::State& state) {
  measure_children(state, Under::kProbeWithoutMirror);
}

// 100 children exec'ing /bin/true under the probe and its mirror.
enum class Follow { kOff, kOn, kOnCleaned };
double g_exec_off_ns = 0, g_exec_on_ns = 0;

void measure_execs(benchmark::State& state, Follow follow) {
  double total = 0;
  long runs = 0;
  for (auto _ : state) {
    const std::string dir = scratch();
    char mirror[] = "/dev/shm/run-bench-mirror.XXXXXX";
    if (mkdtemp(mirror) == nullptr) {
      state.SkipWithError("no directory for the mirror");
      return;
    }
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + PROBE_PATH, "STACKTALLY_PROBE_DIR=" + dir,
                                    std::string("STACKTALLY_PROBE_MIRROR=") + mirror};
    if (follow == Follow::kOff) env.push_back("STACKTALLY_PROBE_FOLLOW_ENV=0");
    Ran ran = run({EXEC_CHILDREN_PATH, "100", follow == Follow::kOnCleaned ? "cleaned" : "full"}, env);
    remove_tree(dir);
    remove_tree(mirror);
    double ns = 0;
    if (!ran.ok || sscanf(ran.out.c_str(), "%lf", &ns) != 1) {
      state.SkipWithError("the program failed");
      return;
    }
    state.SetIterationTime(ns / 1e9);
    total += ns;
    ++runs;
  }
  const double mean = total / runs;
  state.counters["us_per_exec"] = mean / 100 / 1e3;
  if (follow == Follow::kOff) g_exec_off_ns = mean;
  if (follow == Follow::kOn) g_exec_on_ns = mean;
  if (follow == Follow::kOn && g_exec_off_ns > 0) state.counters["x_not_following"] = mean / g_exec_off_ns;
  if (follow == Follow::kOnCleaned && g_exec_on_ns > 0) state.counters["x_env_kept"] = mean / g_exec_on_ns;
}

void BM_Execs_NotFollowing(benchmark::State& state) { measure_execs(state, Follow::kOff); }
void BM_Execs_Following(benchmark::State& state) { measure_execs(state, Follow::kOn); }
void BM_Execs_FollowingCleanedEnv(benchmark::State& state) { measure_execs(state, Follow::kOnCleaned); }

// In this order, so that each ratio has its peer measured first.
BENCHMARK(BM_True_Bare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_True_Valgrind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_True_StacktallyRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ForkedChildren_Bare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ForkedChildren_LibraryOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ForkedChildren_Probe)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ForkedChildren_ProbeWithoutMirror)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Execs_NotFollowing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Execs_Following)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Execs_FollowingCleanedEnv)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
