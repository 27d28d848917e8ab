// Two prices of the descriptor account, each against its named peer in the
// same run:
// - syscall() on a number the probe does not track (getpid) through the probe's
//   syscall, against the C library's own syscall;
// - a dump of 4096 recorded descriptors as the probe makes it now (the account,
//   then the tracker's dump without a record file) against the tracker's dump
//   that writes the record file itself, which is what the probe did before, and
//   against the tracker's dump alone: the difference is the account's price;
//   with the descriptors made along 1 code path and along 64 (64 groups, each
//   with its first 16 descriptors described);
// - describing descriptors as the dump does, 16 and 1024 of them, beside it.
// This binary links libfieldprobe.so, so its syscall and its descriptors go
// through the probe; the dump is the probe's report signal.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <stacktally/stacktally.h>

#include "fd_account.h"
#include "fd_describe.h"
#include "fd_table.h"

namespace {

using SyscallFn = long (*)(long, ...);

SyscallFn libc_syscall() {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  return libc != nullptr ? reinterpret_cast<SyscallFn>(dlsym(libc, "syscall")) : nullptr;
}

void BM_Syscall_Getpid_Bare(benchmark::State& state) {
  const SyscallFn bare = libc_syscall();
  if (bare == nullptr || bare == &syscall) {
    state.SkipWithError("no separate C library syscall to compare with");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(bare(SYS_getpid));
}

void BM_Syscall_Getpid_Probe(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(syscall(SYS_getpid));
}

// One code path per instance: a stack of its own for each.
template <int kSite>
__attribute__((noinline)) int open_at_site() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  benchmark::DoNotOptimize(kSite);
  return fd;
}

template <int... kSites>
constexpr auto site_table(std::integer_sequence<int, kSites...>) {
  return std::array<int (*)(), sizeof...(kSites)>{&open_at_site<kSites>...};
}
constexpr auto kSites = site_table(std::make_integer_sequence<int, 64>());

// 4096 descriptors in all, each made by the probe's open with a stack, along
// the given number of code paths (1 unless a benchmark asks for more).
std::vector<int>& held(int paths = 1) {
  static std::vector<int> fds;
  static int made_along = 0;
  if (made_along != paths) {
    for (int fd : fds) close(fd);
    fds.clear();
    while (fds.size() + 3 < 4096) {
      int fd = kSites[fds.size() % static_cast<size_t>(paths)]();
      if (fd < 0) break;
      fds.push_back(fd);
    }
    made_along = paths;
  }
  return fds;
}

const char* dump_dir() {
  static std::string dir = [] {
    char pattern[] = "/tmp/account-bench.XXXXXX";
    return std::string(mkdtemp(pattern) != nullptr ? pattern : "/tmp");
  }();
  return dir.c_str();
}

void BM_Dump4096_TrackerWritesTheRecordFile(benchmark::State& state) {
  held();
  for (auto _ : state) dump_backtraces(dump_dir());
  state.counters["descriptors"] = static_cast<double>(held().size() + 3);
}

void BM_Dump4096_TrackerLogOnly(benchmark::State& state) {
  held();
  for (auto _ : state) dump_backtraces(nullptr);
  state.counters["descriptors"] = static_cast<double>(held().size() + 3);
}

// The reconciliation's own work on the same table: list it from the kernel,
// read each descriptor's slot by try-lock, give it its origin. What the
// account adds to a dump beyond this is the record file it writes in place of
// the tracker's.
void BM_Reconcile4096(benchmark::State& state) {
  held();
  char listing[4096];
  for (auto _ : state) {
    fieldprobe::FdTally tally;
    fieldprobe::for_each_open_fd(listing, sizeof(listing), 1024, [&](int fd) {
      fieldprobe::FdFacts facts;
      if (BtEntry* entry = fd < 4096 ? stack_traces.at(static_cast<uint32_t>(fd)) : nullptr) {
        if (entry->mutex.try_lock()) {
          facts.has_stack = !entry->frames.empty();
          entry->mutex.unlock();
        }
      }
      tally.add(fieldprobe::classify(fd, facts));
    });
    benchmark::DoNotOptimize(tally);
  }
  state.counters["descriptors"] = static_cast<double>(held().size() + 3);
}

void BM_Dump4096_ProbeAccountThenTrackerLog(benchmark::State& state) {
  const int paths = static_cast<int>(state.range(0));
  held(paths);
  for (auto _ : state) raise(SIGUSR2);
  state.counters["descriptors"] = static_cast<double>(held(paths).size() + 3);
  state.counters["code_paths"] = paths;
}

// What the dump's descriptor lines add at most per group (16 descriptions) and
// for 64 groups (1024), on the held descriptors.
void BM_DescribeFd(benchmark::State& state) {
  const std::vector<int>& fds = held();
  const size_t count = static_cast<size_t>(state.range(0));
  char text[1024];
  for (auto _ : state) {
    for (size_t i = 0; i < count; ++i) benchmark::DoNotOptimize(fieldprobe::describe_fd(fds[i], text, sizeof(text)));
  }
  state.counters["described"] = static_cast<double>(count);
}

BENCHMARK(BM_Syscall_Getpid_Bare);
BENCHMARK(BM_Syscall_Getpid_Probe);
BENCHMARK(BM_Dump4096_TrackerWritesTheRecordFile)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Dump4096_TrackerLogOnly)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Reconcile4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dump4096_ProbeAccountThenTrackerLog)->Unit(benchmark::kMillisecond)->MinTime(2)->Arg(1)->Arg(64);
BENCHMARK(BM_DescribeFd)->Unit(benchmark::kMicrosecond)->Arg(16)->Arg(1024);

}  // namespace

// The probe reads its settings at load: set them and start afresh. The log
// records of the dumps go to standard error (no log daemon here); they are
// part of a dump's price, but not of the figures printed.
int main(int argc, char** argv) {
  if (getenv("STACKTALLY_PROBE_SIGNAL") == nullptr) {
    setenv("STACKTALLY_PROBE_SIGNAL", "USR2", 1);
    setenv("STACKTALLY_PROBE_DIR", dump_dir(), 1);
    execv("/proc/self/exe", argv);
    return 127;
  }
  const int out = dup(1);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, 2);
  close(null);
  dup2(out, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
