// What a run costs apart from the program's own work, side by side in one run:
//  - stacktally-run on /bin/true against valgrind --tool=none on /bin/true (and
//    /bin/true bare), each a whole run from exec to exit, wall time;
//  - a program that forks 200 children, each leaking 4 descriptors, bare and
//    under the probe with its mirror (the per-process price that shells, make
//    and test suites pay), timed inside the program, with the children's page
//    faults; and with the library alone loaded, recording nothing, which is
//    what its load-time state costs every fork and exit; and under
//    stacktally-run itself, whose receiver takes the children's log records;
//  - the price of an exec under the probe: 100 children that each exec
//    /bin/true, with following environments turned off, on (the environment
//    holds the probe's variables already: only the look at it is paid), and on
//    for an environment that lacks them (a new one is built for every exec,
//    and the child runs under the probe as in the second case);
//  - the workloads that start many processes: a shell loop running /bin/true
//    100 times, make -j4 over 60 C files, and libltdl's configure && make -j4
//    (the libtool sources Debian ships), each bare, with the library alone
//    preloaded, under stacktally-run and under valgrind --tool=none
//    --trace-children=yes; libltdl's valgrind row only with
//    RUN_BENCH_SLOW_VALGRIND=1, as it takes minutes;
//  - the largest resident set of /bin/true and of a forked child, bare and
//    with the library or the probe loaded: the memory added per process.
//
// RUN_BENCH_RUN, RUN_BENCH_LIBRARY and RUN_BENCH_PROBE name other builds'
// stacktally-run, libstacktally.so and libfieldprobe.so, so that one build of
// this benchmark measures another build beside its own figures.
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

// What stacktally-run asks of every dump unless --full-log: its summary
// record alone (an older probe ignores it and logs every stack).
constexpr char kDumpLog[] = "STACKTALLY_PROBE_DUMP_LOG=summary";

double g_true_bare_ns = 0;
double g_valgrind_ns = 0;
double g_children_bare_ns = 0;
double g_children_bare_rss_kb = 0;
double g_true_bare_rss_kb = 0;

std::string path_of(const char* variable, const char* built) {
  const char* given = getenv(variable);
  return given != nullptr && *given != '\0' ? given : built;
}
const std::string& run_path() {
  static const std::string path = path_of("RUN_BENCH_RUN", RUN_PATH);
  return path;
}
const std::string& library_path() {
  static const std::string path = path_of("RUN_BENCH_LIBRARY", LIBRARY_PATH);
  return path;
}
const std::string& probe_path() {
  static const std::string path = path_of("RUN_BENCH_PROBE", PROBE_PATH);
  return path;
}

struct Ran {
  bool ok = false;
  double wall_ns = 0;
  long maxrss_kb = 0;  // of the process run itself, not its children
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
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  ran.wall_ns = now_ns() - start;
  ran.maxrss_kb = usage.ru_maxrss;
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
void measure_true(benchmark::State& state, const std::vector<std::string>& prefix, double* keep,
                  const std::vector<std::string>& env = {}) {
  double total = 0, rss = 0;
  long runs = 0;
  for (auto _ : state) {
    const std::string dir = scratch();
    std::vector<std::string> args = prefix;
    for (std::string& a : args)
      if (a == "@dir") a = dir + "/out";
    args.push_back("/bin/true");
    Ran ran = run(args, env);
    rss += ran.maxrss_kb;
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
  state.counters["maxrss_kb"] = rss / runs;
  if (keep == &g_true_bare_ns) g_true_bare_rss_kb = rss / runs;
  if (!env.empty() && g_true_bare_rss_kb > 0) state.counters["added_rss_kb"] = rss / runs - g_true_bare_rss_kb;
  if (g_true_bare_ns > 0 && keep == nullptr) state.counters["fixed_ms"] = (mean - g_true_bare_ns) / 1e6;
  if (g_valgrind_ns > 0 && keep == nullptr) state.counters["x_valgrind"] = mean / g_valgrind_ns;
}

void BM_True_Bare(benchmark::State& state) { measure_true(state, {}, &g_true_bare_ns); }
void BM_True_Valgrind(benchmark::State& state) {
  measure_true(state, {"valgrind", "--tool=none", "-q"}, &g_valgrind_ns);
}
void BM_True_StacktallyRun(benchmark::State& state) {
  measure_true(state, {run_path(), "-o", "@dir"}, nullptr);
}
// What loading the library, or the probe with its mirror, adds to a process
// that does nothing: time, and resident memory.
void BM_True_LibraryOnly(benchmark::State& state) {
  measure_true(state, {}, nullptr, {"LD_PRELOAD=" + library_path()});
}
void BM_True_Probe(benchmark::State& state) {
  char mirror[] = "/dev/shm/run-bench-mirror.XXXXXX";
  const std::string dir = scratch();
  if (mkdtemp(mirror) == nullptr) {
    state.SkipWithError("no directory for the mirror");
    return;
  }
  measure_true(state, {}, nullptr,
               {"LD_PRELOAD=" + probe_path(), "STACKTALLY_PROBE_DIR=" + dir,
                std::string("STACKTALLY_PROBE_MIRROR=") + mirror, kDumpLog});
  remove_tree(dir);
  remove_tree(mirror);
}

// 200 forked children, each leaking 4 descriptors: the program's own time.
enum class Under { kNothing, kLibrary, kProbe, kProbeWithoutMirror, kStacktallyRun };

void measure_children(benchmark::State& state, Under under) {
  double total = 0, faults = 0, rss = 0;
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
      env = {"LD_PRELOAD=" + probe_path(), "STACKTALLY_PROBE_DIR=" + dir, kDumpLog};
      if (under == Under::kProbe) env.push_back(std::string("STACKTALLY_PROBE_MIRROR=") + mirror);
    } else if (under == Under::kLibrary) {
      // The library loaded and nothing recorded: what its load-time state
      // alone costs each fork and exit, the floor under the probe's price.
      env = {"LD_PRELOAD=" + library_path()};
    }
    std::vector<std::string> args = {CHILDREN_PATH, "200"};
    // The tool itself: its log receiver takes each child's summary record
    // (the rows above have none, and the probe files it in a file of its own
    // per process instead), and its start and report are outside the time.
    if (under == Under::kStacktallyRun) args.insert(args.begin(), {run_path(), "-o", dir + "/out", "--"});
    Ran ran = run(args, env);
    remove_tree(dir);
    if (probe) remove_tree(mirror);
    double ns = 0, minflt = 0, maxrss = 0;
    if (!ran.ok || sscanf(ran.out.c_str(), "%lf %lf %lf", &ns, &minflt, &maxrss) != 3) {
      state.SkipWithError("the program failed");
      return;
    }
    state.SetIterationTime(ns / 1e9);
    total += ns;
    faults += minflt;
    rss += maxrss;
    ++runs;
  }
  const double mean = total / runs;
  state.counters["us_per_child"] = mean / 200 / 1e3;
  state.counters["faults_per_child"] = faults / runs / 200;
  state.counters["child_maxrss_kb"] = rss / runs;
  if (under == Under::kNothing) g_children_bare_rss_kb = rss / runs;
  if (under != Under::kNothing && g_children_bare_rss_kb > 0)
    state.counters["added_rss_kb"] = rss / runs - g_children_bare_rss_kb;
  if (under == Under::kNothing) g_children_bare_ns = mean;
  if (under != Under::kNothing && g_children_bare_ns > 0) state.counters["x_bare"] = mean / g_children_bare_ns;
}

void BM_ForkedChildren_Bare(benchmark::State& state) { measure_children(state, Under::kNothing); }
void BM_ForkedChildren_LibraryOnly(benchmark::State& state) { measure_children(state, Under::kLibrary); }
void BM_ForkedChildren_Probe(benchmark::State& state) { measure_children(state, Under::kProbe); }
void BM_ForkedChildren_StacktallyRun(benchmark::State& state) { measure_children(state, Under::kStacktallyRun); }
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
    std::vector<std::string> env = {"LD_PRELOAD=" + probe_path(), "STACKTALLY_PROBE_DIR=" + dir,
                                    std::string("STACKTALLY_PROBE_MIRROR=") + mirror, kDumpLog};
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

// Workloads that start many processes, each under four ways of running.
enum class Way { kBare, kLibrary, kStacktallyRun, kValgrind };

struct Workload {
  const char* name;
  // Prepares dir (untimed) before each run; false when the workload cannot run.
  bool (*prepare)(const std::string& dir);
  // The command, run in dir.
  std::string (*command)(const std::string& dir);
};

bool write_file(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
  return fclose(file) == 0 && ok;
}

bool prepare_nothing(const std::string&) { return true; }
std::string shell_loop(const std::string&) {
  return "i=0; while [ $i -lt 100 ]; do /bin/true; i=$((i+1)); done";
}

// 60 small C files, each a few functions, and a Makefile that compiles them
// one compiler process each and links them.
constexpr int kCFiles = 60;
bool prepare_c_files(const std::string& dir) {
  std::string objects;
  for (int i = 0; i < kCFiles; ++i) {
    std::string text = "#include <string.h>\n";
    for (int f = 0; f < 8; ++f) {
      const std::string name = "f" + std::to_string(i) + "_" + std::to_string(f);
      text += "int " + name + "(const char* s) { int n = 0; for (size_t k = 0; k < strlen(s); ++k) n += s[k] * " +
              std::to_string(f + 1) + "; return n; }\n";
    }
    if (i == 0) text += "int main(void) { return f0_0(\"\") ; }\n";
    if (!write_file(dir + "/c" + std::to_string(i) + ".c", text)) return false;
    objects += " c" + std::to_string(i) + ".o";
  }
  return write_file(dir + "/Makefile", "prog:" + objects + "\n\tcc -o $@" + objects +
                                           "\n%.o: %.c\n\tcc -O1 -c -o $@ $<\n");
}
std::string make_c_files(const std::string&) { return "make -s -j4"; }

// Debian's libltdl sources, configured and built as they come: a real
// configure script, libtool and make. /usr/share/libtool (packages libltdl-dev
// and libtool) is laid out as a project's libltdl/ beside its build-aux/, whose
// files are links into /usr/share/misc, hence the copies that follow links.
// The generated files are used as shipped: the autotools are not run again.
constexpr char kLibltdl[] = "/usr/share/libtool";
bool prepare_libltdl(const std::string& dir) {
  if (access((std::string(kLibltdl) + "/configure").c_str(), X_OK) != 0 ||
      access((std::string(kLibltdl) + "/build-aux/ltmain.sh").c_str(), R_OK) != 0)
    return false;
  return run({"cp", "-aL", kLibltdl, dir + "/libltdl"}).ok &&
         run({"cp", "-aL", std::string(kLibltdl) + "/build-aux", dir + "/build-aux"}).ok;
}
std::string build_libltdl(const std::string&) {
  return "cd libltdl && ./configure -q >/dev/null && "
         "make -s -j4 ACLOCAL=: AUTOCONF=: AUTOMAKE=: AUTOHEADER=: >/dev/null";
}

const Workload kShellLoop{"shell loop", prepare_nothing, shell_loop};
const Workload kMakeCFiles{"make", prepare_c_files, make_c_files};
const Workload kLibltdlBuild{"libltdl", prepare_libltdl, build_libltdl};

std::map<std::string, double> g_workload_bare_ns;
std::map<std::string, double> g_workload_valgrind_ns;

void measure_workload(benchmark::State& state, const Workload& workload, Way way) {
  double total = 0;
  long runs = 0;
  for (auto _ : state) {
    const std::string dir = scratch();
    const std::string work = dir + "/work";
    mkdir(work.c_str(), 0755);
    if (!workload.prepare(work)) {
      remove_tree(dir);
      state.SkipWithError("the workload cannot be prepared here");
      return;
    }
    const std::string command = "cd '" + work + "' && " + workload.command(work);
    std::vector<std::string> args, env;
    switch (way) {
      case Way::kBare: break;
      case Way::kLibrary: env = {"LD_PRELOAD=" + library_path()}; break;
      case Way::kStacktallyRun: args = {run_path(), "-o", dir + "/out", "--"}; break;
      case Way::kValgrind: args = {"valgrind", "--tool=none", "--trace-children=yes", "-q"}; break;
    }
    for (const char* a : {"/bin/sh", "-c"}) args.push_back(a);
    args.push_back(command);
    Ran ran = run(args, env);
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
  state.counters["ms_per_run"] = mean / 1e6;
  if (way == Way::kBare) g_workload_bare_ns[workload.name] = mean;
  if (way == Way::kValgrind) g_workload_valgrind_ns[workload.name] = mean;
  const double bare = g_workload_bare_ns[workload.name];
  if (way != Way::kBare && bare > 0) state.counters["x_bare"] = mean / bare;
  const double valgrind = g_workload_valgrind_ns[workload.name];
  if (way != Way::kValgrind && valgrind > 0) state.counters["x_valgrind"] = mean / valgrind;
}

void BM_ShellLoop_Bare(benchmark::State& s) { measure_workload(s, kShellLoop, Way::kBare); }
void BM_ShellLoop_Valgrind(benchmark::State& s) { measure_workload(s, kShellLoop, Way::kValgrind); }
void BM_ShellLoop_LibraryOnly(benchmark::State& s) { measure_workload(s, kShellLoop, Way::kLibrary); }
void BM_ShellLoop_StacktallyRun(benchmark::State& s) {
  measure_workload(s, kShellLoop, Way::kStacktallyRun);
}
void BM_Make60_Bare(benchmark::State& s) { measure_workload(s, kMakeCFiles, Way::kBare); }
void BM_Make60_Valgrind(benchmark::State& s) { measure_workload(s, kMakeCFiles, Way::kValgrind); }
void BM_Make60_LibraryOnly(benchmark::State& s) { measure_workload(s, kMakeCFiles, Way::kLibrary); }
void BM_Make60_StacktallyRun(benchmark::State& s) {
  measure_workload(s, kMakeCFiles, Way::kStacktallyRun);
}
void BM_Libltdl_Bare(benchmark::State& s) { measure_workload(s, kLibltdlBuild, Way::kBare); }
void BM_Libltdl_Valgrind(benchmark::State& s) { measure_workload(s, kLibltdlBuild, Way::kValgrind); }
void BM_Libltdl_LibraryOnly(benchmark::State& s) { measure_workload(s, kLibltdlBuild, Way::kLibrary); }
void BM_Libltdl_StacktallyRun(benchmark::State& s) {
  measure_workload(s, kLibltdlBuild, Way::kStacktallyRun);
}

// In this order, so that each ratio has its peer measured first.
BENCHMARK(BM_True_Bare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_True_Valgrind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_True_StacktallyRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_True_LibraryOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_True_Probe)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ForkedChildren_Bare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ForkedChildren_LibraryOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ForkedChildren_Probe)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ForkedChildren_ProbeWithoutMirror)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ForkedChildren_StacktallyRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Execs_NotFollowing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Execs_Following)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Execs_FollowingCleanedEnv)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ShellLoop_Bare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ShellLoop_Valgrind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ShellLoop_LibraryOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ShellLoop_StacktallyRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Make60_Bare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Make60_Valgrind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Make60_LibraryOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Make60_StacktallyRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Libltdl_Bare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Libltdl_LibraryOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Libltdl_StacktallyRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Minutes of valgrind: asked for, not run by default.
const bool kSlowValgrindAsked = [] {
  const char* asked = getenv("RUN_BENCH_SLOW_VALGRIND");
  if (asked != nullptr && *asked == '1')
    benchmark::RegisterBenchmark("BM_Libltdl_Valgrind", BM_Libltdl_Valgrind)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  return asked != nullptr;
}();

}  // namespace

BENCHMARK_MAIN();
