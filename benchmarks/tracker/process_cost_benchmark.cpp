// What the library costs a process at its start, at each fork and at its end,
// side by side with the same process without it:
//   - fork: what the library's fork handlers add to a fork, with all 8192
//     walked slots in place; the goal is at most 50 us. A twin of this process
//     loads the library in the same way but drops the fork handlers it
//     registers (this program stands in for the C library's registration).
//     The two processes differ in layout, and a fork's cost is mostly the
//     kernel's copy of the page tables, so each process pairs fork() with a
//     fork by the raw system call, which runs no handler at all, one after
//     the other: the handlers' cost is the difference of the two processes'
//     differences;
//   - a forked child's end: children that return through exit (the library's
//     teardown runs) against children that _exit, with the page faults each
//     takes (every page a child writes is copied from its parent);
//   - a process's start: a program linked with the library against the same
//     program without it, run afresh each time.
//
//   build/default/benchmarks/tracker/process_cost_benchmark [rounds]
#include <dlfcn.h>
#include <spawn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Wait(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0) {
  }
}

// The C library's fork, with every fork handler, against the bare system call.
struct ForkCost {
  double with_handlers = 0;
  double raw = 0;
  double child_faults = 0;  // of a child of fork()
  double Handlers() const { return with_handlers - raw; }
};

pid_t ForkOnce(bool raw) {
  const pid_t pid = raw ? static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)) : fork();
  if (pid == 0) syscall(SYS_exit_group, 0);
  return pid;
}

// Set in the twin before it loads the library.
bool drop_fork_handlers = false;

}  // namespace

// The C library's registration of fork handlers, which pthread_atfork calls
// from inside the library.
extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* dso) {
  using Register = int (*)(void (*)(), void (*)(), void (*)(), void*);
  static const auto real = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__register_atfork"));
  if (drop_fork_handlers) return 0;
  return real(prepare, parent, child, dso);
}

namespace {

long ChildFaults() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_minflt;
}

double CpuMicros(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_sec * 1e6 +
         usage.ru_stime.tv_usec;
}

// Per fork of this process, each child ending at once: the processor time of
// the parent and the child together, which other work on the machine does not
// inflate as it does the elapsed time. The two kinds take turns, one fork
// each, so that both meet the same conditions.
ForkCost MeasureForks(int forks) {
  double spent[2] = {};
  long faults = 0;
  for (int i = 0; i < 2 * forks; ++i) {
    const bool raw = i % 2 == 0;
    const double before = CpuMicros(RUSAGE_SELF) + CpuMicros(RUSAGE_CHILDREN);
    const long faults_before = ChildFaults();
    Wait(ForkOnce(raw));
    spent[raw] += CpuMicros(RUSAGE_SELF) + CpuMicros(RUSAGE_CHILDREN) - before;
    if (!raw) faults += ChildFaults() - faults_before;
  }
  return {spent[false] / forks, spent[true] / forks, static_cast<double>(faults) / forks};
}

// Loads the library and fills it as a busy process would have: the overflow
// block, so that every walked slot exists, and 64 recorded stacks.
void LoadAndFill() {
  void* library = dlopen(STACKTALLY_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    exit(1);
  }
  auto add = reinterpret_cast<void (*)(int)>(dlsym(library, "_Z13add_backtracei"));
  add(5000);
  for (int i = 0; i < 64; ++i) add(i);
}

// A twin of this process from before the library was loaded: on each byte it
// reads it forks that many hundred children and answers with the time.
struct Twin {
  pid_t pid = -1;
  int ask = -1;
  int answer = -1;

  static Twin Start() {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) abort();
    Twin twin;
    twin.pid = fork();
    if (twin.pid == 0) {
      close(to[1]);
      close(from[0]);
      drop_fork_handlers = true;
      LoadAndFill();
      unsigned char hundreds;
      while (read(to[0], &hundreds, 1) == 1) {
        const ForkCost cost = MeasureForks(hundreds * 100);
        if (write(from[1], &cost, sizeof(cost)) != sizeof(cost)) _exit(1);
      }
      _exit(0);
    }
    close(to[0]);
    close(from[1]);
    twin.ask = to[1];
    twin.answer = from[0];
    return twin;
  }
  ForkCost Forks(int hundreds) {
    const unsigned char byte = static_cast<unsigned char>(hundreds);
    ForkCost cost;
    if (write(ask, &byte, 1) != 1 || read(answer, &cost, sizeof(cost)) != sizeof(cost)) abort();
    return cost;
  }
  void Stop() {
    close(ask);
    close(answer);
    Wait(pid);
  }
};

struct ChildCost {
  double us = 0;
  double faults = 0;
};

template <typename Start>
ChildCost PerChild(int children, Start start) {
  const long faults = ChildFaults();
  const auto begin = Clock::now();
  for (int i = 0; i < children; ++i) Wait(start());
  return {Micros(Clock::now() - begin) / children,
          static_cast<double>(ChildFaults() - faults) / children};
}

pid_t ForkAndEnd(bool through_exit) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (through_exit) exit(0);
    _exit(0);
  }
  return pid;
}

pid_t Run(const char* program) {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(program), nullptr};
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) abort();
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 5;
  const int hundreds = rounds > 1 ? 3 : 1;
  Twin twin = Twin::Start();

  LoadAndFill();

  std::vector<double> bare_fork, bare_handlers, loaded_fork, loaded_handlers, bare_faults,
      loaded_faults;
  for (int round = 0; round < rounds; ++round) {
    const ForkCost bare = twin.Forks(hundreds);
    const ForkCost loaded = MeasureForks(hundreds * 100);
    bare_fork.push_back(bare.with_handlers);
    bare_handlers.push_back(bare.Handlers());
    loaded_fork.push_back(loaded.with_handlers);
    loaded_handlers.push_back(loaded.Handlers());
    bare_faults.push_back(bare.child_faults);
    loaded_faults.push_back(loaded.child_faults);
  }
  twin.Stop();
  printf("fork + child end + wait, processor time, library loaded: %.1f us with its fork "
         "handlers, %.1f us in the twin without them; fork() over the raw system call: %.1f us "
         "with them, %.1f us without: the handlers add %.1f us per fork (goal: at most 50)\n",
         Median(loaded_fork), Median(bare_fork), Median(loaded_handlers), Median(bare_handlers),
         Median(loaded_handlers) - Median(bare_handlers));
  printf("page faults of a child of fork(): %.1f with the handlers, %.1f without\n",
         Median(loaded_faults), Median(bare_faults));
  fflush(nullptr);  // children that exit flush what stdio holds

  std::vector<ChildCost> quick, teardown;
  for (int round = 0; round < rounds; ++round) {
    quick.push_back(PerChild(hundreds * 100, [] { return ForkAndEnd(false); }));
    teardown.push_back(PerChild(hundreds * 100, [] { return ForkAndEnd(true); }));
  }
  auto median_of = [](const std::vector<ChildCost>& costs, double ChildCost::*field) {
    std::vector<double> values;
    for (const auto& cost : costs) values.push_back(cost.*field);
    return Median(values);
  };
  printf("forked child's end: exit %.1f us and %.0f page faults, _exit %.1f us and %.0f: "
         "exit / _exit = %.2f\n",
         median_of(teardown, &ChildCost::us), median_of(teardown, &ChildCost::faults),
         median_of(quick, &ChildCost::us), median_of(quick, &ChildCost::faults),
         median_of(teardown, &ChildCost::us) / median_of(quick, &ChildCost::us));

  std::vector<ChildCost> plain, linked;
  for (int round = 0; round < rounds; ++round) {
    plain.push_back(PerChild(hundreds * 20, [] { return Run(BARE_PROGRAM_PATH); }));
    linked.push_back(PerChild(hundreds * 20, [] { return Run(LINKED_PROGRAM_PATH); }));
  }
  printf("a program's run: linked with the library %.0f us and %.0f page faults, without it "
         "%.0f us and %.0f: linked / bare = %.2f\n",
         median_of(linked, &ChildCost::us), median_of(linked, &ChildCost::faults),
         median_of(plain, &ChildCost::us), median_of(plain, &ChildCost::faults),
         median_of(linked, &ChildCost::us) / median_of(plain, &ChildCost::us));
  return 0;
}
