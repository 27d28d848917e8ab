// The record file's system calls failing on demand: EINTR on open and write,
// a failing write, a short write. This binary replaces open() and write() for
// the whole process (the executable's definitions are the ones libstacktally.so
// binds to) and plays a script of results on the record file only; every other
// path and descriptor gets the real system call.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dump_expect.h"
#include "stderr_pipe.h"
#include "file_text.h"

namespace {

struct Step {
  enum Kind { kReal, kFail, kShort } kind;
  int value = 0;  // errno for kFail, bytes for kShort
};

const std::vector<Step>* open_script = nullptr;
const std::vector<Step>* write_script = nullptr;
size_t open_next = 0;
size_t open_calls = 0;  // on the record file
size_t write_next = 0;
int record_fd = -1;
std::vector<size_t> write_sizes;  // reserved up front: no allocation inside write

Step next_step(const std::vector<Step>* script, size_t& next) {
  if (script == nullptr || next >= script->size()) return {Step::kReal};
  return (*script)[next++];
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  const bool scripted = open_script != nullptr && strstr(path, "/track_u") != nullptr;
  if (scripted) {
    ++open_calls;
    const Step step = next_step(open_script, open_next);
    if (step.kind == Step::kFail) {
      errno = step.value;
      return -1;
    }
  }
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
  if (scripted && fd >= 0) record_fd = fd;
  return fd;
}

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* data,
                                                               size_t size) {
  if (fd != record_fd || write_script == nullptr) return syscall(SYS_write, fd, data, size);
  if (write_sizes.size() < write_sizes.capacity()) write_sizes.push_back(size);
  if (write_sizes.size() > 32) {
    errno = ENOSPC;  // a write retried for ever: stop it so that the test can say so
    return -1;
  }
  const Step step = next_step(write_script, write_next);
  switch (step.kind) {
    case Step::kFail: errno = step.value; return -1;
    case Step::kShort: return syscall(SYS_write, fd, data, static_cast<size_t>(step.value));
    case Step::kReal: break;
  }
  return syscall(SYS_write, fd, data, size);
}

namespace {

using dump_test::block_bytes;
using dump_test::count_of;
using dump_test::Stack;

const Stack kStacks[] = {
    {{"alpha", 1}, {"root", 0}},
    {{"beta", 22}, {"middle", 7}, {"root", 0}},
    {{"gamma", 333}, {"root", 0}},
};

struct FaultCase {
  const char* name;
  std::vector<Step> open_steps;
  std::vector<Step> write_steps;
  size_t opens;                    // open calls on the record file
  std::vector<size_t> write_sizes;  // every write call on it, in order
  std::string file;                // what it holds afterwards
  bool saved;                      // "Save backtrace records to" logged
};

TEST(DumpFileFaults, RetriesInterruptsAndIgnoresOtherFailures) {
  if (!dump_test::logs_to_stderr()) GTEST_SKIP() << "a log daemon listens here; records bypass fd 2";
  for (uint32_t i = 0; i < 3; ++i) dump_test::put_stack(i, kStacks[i]);
  const std::string b0 = block_bytes(1, kStacks[0]);
  const std::string b1 = block_bytes(1, kStacks[1]);
  const std::string b2 = block_bytes(1, kStacks[2]);
  const Step eintr{Step::kFail, EINTR};
  const Step real{Step::kReal};
  const std::vector<FaultCase> cases = {
      {"open interrupted twice", {eintr, eintr}, {}, 3,
       {b0.size(), b1.size(), b2.size()}, b0 + b1 + b2, true},
      {"every write interrupted once", {}, {eintr, real, eintr, real, eintr, real}, 1,
       {b0.size(), b0.size(), b1.size(), b1.size(), b2.size(), b2.size()}, b0 + b1 + b2, true},
      {"a failing write loses its block only", {}, {real, {Step::kFail, ENOSPC}, real}, 1,
       {b0.size(), b1.size(), b2.size()}, b0 + b2, true},
      {"a short write is not continued", {}, {{Step::kShort, 5}, real, real}, 1,
       {b0.size(), b1.size(), b2.size()}, b0.substr(0, 5) + b1 + b2, true},
      {"open failing otherwise writes nothing", {{Step::kFail, EACCES}}, {}, 1, {}, "", false},
  };

  char pattern[] = "/tmp/stacktally_faults_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string file =
      dir + "/track_u" + std::to_string(getuid()) + "_p" + std::to_string(getpid());
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(file.c_str());
    write_sizes.clear();
    write_sizes.reserve(64);
    open_next = write_next = open_calls = 0;
    record_fd = -1;
    dump_test::StderrPipe pipe;
    ASSERT_TRUE(pipe.ok());
    open_script = &c.open_steps;
    write_script = &c.write_steps;
    // open_script is also read by every other open in the process meanwhile;
    // only the record file's path is scripted.
    dump_backtraces(dir.c_str());
    open_script = nullptr;
    write_script = nullptr;
    const std::string logged = pipe.finish();

    EXPECT_EQ(open_calls, c.opens);
    EXPECT_EQ(write_sizes, c.write_sizes);
    EXPECT_EQ(read_file(file), c.file);
    EXPECT_EQ(count_of(logged, "stacktally: Save backtrace records to " + file + "\n"),
              c.saved ? 1u : 0u);
    EXPECT_EQ(count_of(logged, "stacktally: Failed to open " + file + ", error: " +
                                   strerror(EACCES) + "\n"),
              c.saved ? 0u : 1u);
    // The summary follows whatever the file did.
    EXPECT_EQ(count_of(logged, "stacktally: find most common stack, size: 1, =\n"), 1u);
  }
  unlink(file.c_str());
  rmdir(dir.c_str());
  clear_backtraces();
}

}  // namespace
