// A program that starts a daemon and returns, side by side in one run: bare,
// under valgrind --tool=none (which returns when the program returns), and
// under stacktally-run. Wall time from exec until the command itself has
// ended, as the shell or make that ran it sees; the daemon is stopped between
// runs, outside the timing.
//  - gpg-connect-agent /bye, which starts gpg-agent (a temporary GNUPGHOME);
//  - sh -c 'sleep 2 &', a job left in the background.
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

// Its standard streams on /dev/null: a daemon that kept a pipe would make
// the reader wait for it, which is not what is measured.
bool run(const std::vector<std::string>& args, double* wall_ns) {
  const double start = now_ns();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (wall_ns != nullptr) *wall_ns = now_ns() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const std::string& gnupg_home() {
  static const std::string home = [] {
    char pattern[] = "/tmp/daemon-bench-gnupg.XXXXXX";
    std::string dir = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    chmod(dir.c_str(), 0700);
    setenv("GNUPGHOME", dir.c_str(), 1);
    return dir;
  }();
  return home;
}

enum class Under { kBare, kValgrind, kStacktallyRun };
double g_bare_ns[2], g_valgrind_ns[2];

void measure(benchmark::State& state, int program, Under under) {
  gnupg_home();
  const std::vector<std::string> command =
      program == 0 ? std::vector<std::string>{"gpg-connect-agent", "/bye"}
                   : std::vector<std::string>{"/bin/sh", "-c", "sleep 2 &"};
  std::vector<std::string> args;
  if (under == Under::kValgrind) args = {"valgrind", "--tool=none", "-q"};
  if (under == Under::kStacktallyRun) args = {RUN_PATH, "-r", "/dev/null"};
  args.insert(args.end(), command.begin(), command.end());
  double total = 0;
  long runs = 0;
  for (auto _ : state) {
    double wall = 0;
    if (!run(args, &wall)) {
      state.SkipWithError("the run failed");
      return;
    }
    state.SetIterationTime(wall / 1e9);
    total += wall;
    ++runs;
    if (program == 0) run({"gpg-connect-agent", "killagent", "/bye"}, nullptr);
  }
  const double mean = total / runs;
  state.counters["ms_per_run"] = mean / 1e6;
  if (under == Under::kBare) g_bare_ns[program] = mean;
  if (under == Under::kValgrind) g_valgrind_ns[program] = mean;
  if (under != Under::kBare && g_bare_ns[program] > 0)
    state.counters["extra_ms_over_bare"] = (mean - g_bare_ns[program]) / 1e6;
  if (under == Under::kStacktallyRun && g_valgrind_ns[program] > 0)
    state.counters["x_valgrind"] = mean / g_valgrind_ns[program];
}

void BM_GpgAgent_Bare(benchmark::State& s) { measure(s, 0, Under::kBare); }
void BM_GpgAgent_Valgrind(benchmark::State& s) { measure(s, 0, Under::kValgrind); }
void BM_GpgAgent_StacktallyRun(benchmark::State& s) { measure(s, 0, Under::kStacktallyRun); }
void BM_ShellBackgroundJob_Bare(benchmark::State& s) { measure(s, 1, Under::kBare); }
void BM_ShellBackgroundJob_Valgrind(benchmark::State& s) { measure(s, 1, Under::kValgrind); }
void BM_ShellBackgroundJob_StacktallyRun(benchmark::State& s) { measure(s, 1, Under::kStacktallyRun); }

}  // namespace

BENCHMARK(BM_GpgAgent_Bare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_GpgAgent_Valgrind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GpgAgent_StacktallyRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ShellBackgroundJob_Bare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ShellBackgroundJob_Valgrind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ShellBackgroundJob_StacktallyRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
