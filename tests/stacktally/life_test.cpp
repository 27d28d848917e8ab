// The library's life, seen from a program that loads it with dlopen: the
// start-up record, the teardown at dlclose and at a normal exit. Every case
// loads the library afresh in a child of its own.
#include <dlfcn.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <logdw.h>
#include <unwindstack/android_unwinder.h>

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

// The reservation shows as heap in use while the library is loaded, and is
// given back by dlclose; only the unwinder, which is never destroyed, may stay.
TEST(Life, UnloadingTearsThePrimarySlotsDown) {
  ChildRun run;
  std::string skip;
  const bool ran = RunInSandbox(
      [] {
        const size_t before = HeapInUse();
        void* library = Open();
        if (library == nullptr) return 10;
        const size_t loaded = HeapInUse();
        auto add = reinterpret_cast<Recorder>(dlsym(library, "_Z13add_backtracei"));
        if (add == nullptr) return 11;
        for (int index = 0; index < 64; ++index) add(index);
        if (dlclose(library) != 0) return 12;
        if (LibraryMapped()) return 13;
        const size_t unloaded = HeapInUse();
        fprintf(stderr, "heap in use: %zu before, %zu loaded, %zu unloaded\n", before, loaded,
                unloaded);
        if (loaded < before + kReservedBytes) return 14;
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
// the reservation given back; and only once, or the second run would free the
// slots' storage again and the process would not exit cleanly.
int exit_pipe[2] = {-1, -1};
size_t heap_at_exit = 0;

void AfterTeardown() {
  const size_t now = HeapInUse();
  fprintf(stderr, "heap in use at exit: %zu before the teardown, %zu after\n", heap_at_exit, now);
  // The recordings replaced 64 of the reserved arrays with smaller ones.
  const char verdict = now + kReservedBytes * 3 / 4 <= heap_at_exit ? 'y' : 'n';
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

}  // namespace
