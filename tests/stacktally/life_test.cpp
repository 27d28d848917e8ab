// The library's life, seen from a program that loads it with dlopen: the
// start-up record, the teardown at dlclose and at a normal exit. Every case
// loads the library afresh in a child of its own.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <logdw.h>
#include <sched.h>
#include <unwindstack/android_unwinder.h>

#include "child.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer owns the heap; gcc ships no header for its allocator's figures.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define HEAP_FROM_SANITIZER 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// What the load-time set-up reserves: 64 frames in each primary slot.
constexpr size_t kReservedBytes = 4096 * 64 * sizeof(unwindstack::FrameData);
// What the unwinder, which is never destroyed, may keep after an unload: its
// caches (about half a megabyte on x86_64), far less than the reservation.
constexpr size_t kUnwinderAllowance = kReservedBytes / 4;

size_t HeapInUse() {
#ifdef HEAP_FROM_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Whether [begin, end) lies in the mappings of the process.
bool RangeMapped(uintptr_t begin, uintptr_t end) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long low = 0, high = 0;
    if (sscanf(line.c_str(), "%lx-%lx", &low, &high) == 2 && low <= begin && end <= high) return true;
  }
  return false;
}

// The loaded library's reserved frames, as every vector of frames sees them.
unwindstack::FrameReservation* Reservation(void* library) {
  return static_cast<unwindstack::FrameReservation*>(
      dlsym(library, "_ZN11unwindstack17frame_reservationE"));
}

bool LibraryMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libstacktally.so") != std::string::npos) return true;
  }
  return false;
}

void* Open() { return dlopen(STACKTALLY_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL); }

using Recorder = void (*)(int);

// Runs body in a sandbox whose log daemon collects the records, with the
// child's standard error kept for the report.
struct ChildRun {
  int status = 0;
  std::vector<logdw::Record> records;
  std::string stderr_text;
};

template <typename Body>
bool RunInSandbox(Body body, ChildRun* run, std::string* skip) {
  logdw::MemoryFile errors;
  logdw::Sandbox::Options options;
  options.stderr_fd = errors.fd();
  auto started = logdw::Sandbox::start(options, body);
  if (started.status == logdw::Sandbox::Status::kUnavailable) {
    *skip = started.error;
    return false;
  }
  EXPECT_TRUE(started.sandbox) << started.error;
  if (!started.sandbox) return false;
  run->status = started.sandbox->wait();
  run->records = started.sandbox->receiver()->records();
  run->stderr_text = errors.contents();
  return true;
}

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

TEST(Life, LoadingLogsExactlyTheStartUpRecord) {
  ChildRun run;
  std::string skip;
  if (!RunInSandbox([] { return Open() != nullptr ? 0 : 1; }, &run, &skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    return;
  }
  ASSERT_EQ(Describe(run.status), "exited with 0") << run.stderr_text;
  ASSERT_EQ(run.records.size(), 1u) << run.stderr_text;
  EXPECT_EQ(run.records[0].priority, 4);
  EXPECT_EQ(run.records[0].tag, "stacktally");
  EXPECT_EQ(run.records[0].message, "stacktally initialized");
}

// The reservation is a mapping of its own, not heap, while the library is
// loaded; dlclose gives it back with the frames that recordings put into the
// slots. Only the unwinder, which is never destroyed, may keep heap.
TEST(Life, UnloadingTearsThePrimarySlotsDown) {
  ChildRun run;
  std::string skip;
  const bool ran = RunInSandbox(
      [] {
        const size_t before = HeapInUse();
        void* library = Open();
        if (library == nullptr) return 10;
        const size_t loaded = HeapInUse();
        unwindstack::FrameReservation* reservation = Reservation(library);
        if (reservation == nullptr) return 16;
        const uintptr_t begin = reservation->begin.load();
        const uintptr_t end = reservation->end.load();
        if (end - begin < kReservedBytes) return 17;
        if (!RangeMapped(begin, end)) return 18;
        auto add = reinterpret_cast<Recorder>(dlsym(library, "_Z13add_backtracei"));
        if (add == nullptr) return 11;
        for (int index = 0; index < 64; ++index) add(index);
        const size_t recorded = HeapInUse();
        if (dlclose(library) != 0) return 12;
        if (LibraryMapped()) return 13;
        if (RangeMapped(begin, end)) return 19;
        const size_t unloaded = HeapInUse();
        fprintf(stderr, "heap in use: %zu before, %zu loaded, %zu recorded, %zu unloaded\n", before,
                loaded, recorded, unloaded);
        if (loaded >= before + kUnwinderAllowance) return 14;
        if (recorded < loaded + 64 * sizeof(unwindstack::FrameData)) return 20;
        if (unloaded >= before + kUnwinderAllowance) return 15;
#if defined(__SANITIZE_ADDRESS__)
        // The unwinder's own memory may show as leaked once its library is gone;
        // the slots' frames must not.
        if (__lsan_do_recoverable_leak_check() != 0) fprintf(stderr, "leak check reported\n");
        fflush(stderr);
#endif
        _exit(0);
      },
      &run, &skip);
  if (!ran) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    return;
  }
  EXPECT_EQ(Describe(run.status), "exited with 0") << run.stderr_text;
#if defined(__SANITIZE_ADDRESS__)
  const size_t summary = run.stderr_text.find("SUMMARY: AddressSanitizer: ");
  if (summary != std::string::npos) {
    const size_t leaked = std::stoul(run.stderr_text.substr(summary + 27));
    EXPECT_LT(leaked, kUnwinderAllowance) << run.stderr_text;
  }
#endif
}

// The teardown registered at load runs among the exit-time handlers: before the
// handler that this program registered ahead of loading the library, which sees
// the recordings' frames and the reservation given back; and only once, or the
// second run would free the slots' storage again and the process would not
// exit cleanly.
int exit_pipe[2] = {-1, -1};
size_t heap_at_exit = 0;
uintptr_t reserved_begin = 0, reserved_end = 0;

void AfterTeardown() {
  const size_t now = HeapInUse();
  const bool mapped = RangeMapped(reserved_begin, reserved_end);
  fprintf(stderr, "heap in use at exit: %zu before the teardown, %zu after; reservation %s\n",
          heap_at_exit, now, mapped ? "still mapped" : "unmapped");
  // The 64 recordings each left at least one frame on the heap.
  const char verdict =
      now + 64 * sizeof(unwindstack::FrameData) <= heap_at_exit && !mapped ? 'y' : 'n';
  if (write(exit_pipe[1], &verdict, 1) != 1) _exit(20);
}

TEST(Life, ANormalExitRunsTheTeardownOnce) {
  ASSERT_EQ(pipe(exit_pipe), 0);
  ChildRun run;
  std::string skip;
  const bool ran = RunInSandbox(
      [] {
        close(exit_pipe[0]);
        atexit(AfterTeardown);
        void* library = Open();
        if (library == nullptr) return 10;
        auto add = reinterpret_cast<Recorder>(dlsym(library, "_Z13add_backtracei"));
        if (add == nullptr) return 11;
        unwindstack::FrameReservation* reservation = Reservation(library);
        if (reservation == nullptr) return 12;
        reserved_begin = reservation->begin.load();
        reserved_end = reservation->end.load();
        if (!RangeMapped(reserved_begin, reserved_end)) return 13;
        for (int index = 0; index < 64; ++index) add(index);
        heap_at_exit = HeapInUse();
        exit(0);
      },
      &run, &skip);
  close(exit_pipe[1]);
  char verdict = '?';
  const ssize_t got = read(exit_pipe[0], &verdict, 1);
  close(exit_pipe[0]);
  if (!ran) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    return;
  }
  EXPECT_EQ(Describe(run.status), "exited with 0") << run.stderr_text;
  ASSERT_EQ(got, 1) << "the handler registered before the library did not run";
  EXPECT_EQ(verdict, 'y') << "the reservation was still held after the teardown's turn\n" << run.stderr_text;
}

std::vector<int> OpenDescriptors() {
  std::vector<int> open;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return open;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = atoi(entry->d_name);
    if (fd != own) open.push_back(fd);
  }
  closedir(dir);
  std::sort(open.begin(), open.end());
  return open;
}

// The lowest number the walker's own descriptors may take: well above what
// programs put at fixed numbers, and within half the soft limit.
int WalkerFloor() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur / 2, 256));
}

// The library's start-up line goes to standard error when no log daemon is
// there; a child that loads it many times keeps it off the test's output.
void Quiet() {
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDERR_FILENO);
  close(null);
}

// The walker sets itself up once per process, and keeps nothing, per load or
// at all.
TEST(Life, LoadAndUnloadCyclesLeaveNoDescriptorBehind) {
  child::run([] {
    Quiet();
    const std::vector<int> before = OpenDescriptors();
    void* library = Open();
    ASSERT_NE(library, nullptr) << dlerror();
    ASSERT_EQ(dlclose(library), 0);
    const std::vector<int> first = OpenDescriptors();
    std::vector<int> added;
    std::set_difference(first.begin(), first.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    // The walker keeps no descriptor.
    for (int fd : added) ADD_FAILURE() << "a descriptor left by the library at " << fd;
    for (int cycle = 1; cycle < 200; ++cycle) {
      library = Open();
      ASSERT_NE(library, nullptr) << dlerror();
      ASSERT_EQ(dlclose(library), 0);
    }
    EXPECT_EQ(OpenDescriptors(), first);
  });
}

// A thread that puts a file of its own at fixed numbers, over and over, while
// the library is loaded and unloaded: after each dup2 the number must still
// hold its file, so the loads have neither closed nor replaced it.
TEST(Life, LoadingNeverTouchesAnotherThreadsDescriptors) {
  child::run([] {
    Quiet();
    char path[] = "/tmp/stacktally-life-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);
    struct stat own {};
    ASSERT_EQ(fstat(file, &own), 0);
    // The numbers the thread takes as its own: free ones, low enough for a
    // placeholder of the walker's to land on when the thread has let go, and
    // far above the lowest free ones, which the loader's own opens take.
    std::vector<int> numbers;
    for (int fd = WalkerFloor() - 40; fd < WalkerFloor() - 10; ++fd)
      if (fcntl(fd, F_GETFD) < 0) numbers.push_back(fd);
    std::atomic<bool> stop{false};
    std::atomic<int> lost{0};
    std::atomic<long> placed{0};
    std::thread placer([&] {
      while (!stop.load()) {
        for (int fd : numbers) {
          if (dup2(file, fd) != fd) continue;
          ++placed;
          for (int check = 0; check < 3; ++check) {
            struct stat now {};
            if (fstat(fd, &now) != 0 || now.st_ino != own.st_ino || now.st_dev != own.st_dev) {
              ++lost;
              break;
            }
            sched_yield();
          }
          close(fd);
        }
      }
    });
    const int rounds = child::kSlowTarget ? 30 : 150;
    for (int round = 0; round < rounds; ++round) {
      void* library = Open();
      ASSERT_NE(library, nullptr) << dlerror();
      ASSERT_EQ(dlclose(library), 0);
    }
    stop.store(true);
    placer.join();
    EXPECT_GT(placed.load(), 0);
    EXPECT_EQ(lost.load(), 0) << "loads closed or replaced the thread's descriptor";
  });
}

}  // namespace
