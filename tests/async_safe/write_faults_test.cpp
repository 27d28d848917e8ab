// Results of write() that no real descriptor gives on demand: 0 for a
// non-empty piece, EINTR on a given attempt, a short count. This binary
// replaces write() for the whole process (the executable's definition is the
// one libstacktally.so binds to) and plays a script of results on one
// descriptor; every other descriptor gets the real system call.
#include <async_safe/log.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Step {
  enum Kind { kZero, kFail, kShort, kReal } kind;
  int value = 0;  // errno for kFail, bytes for kShort
};

int scripted_fd = -1;
const Step* script = nullptr;
size_t script_length = 0;
size_t script_next = 0;
std::vector<size_t> requested;  // reserved up front: no allocation inside write

ssize_t real_write(int fd, const void* data, size_t size) {
  return syscall(SYS_write, fd, data, size);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* data,
                                                               size_t size) {
  if (fd != scripted_fd) return real_write(fd, data, size);
  if (requested.size() < requested.capacity()) requested.push_back(size);
  if (requested.size() > 64) {
    // A piece retried for ever: stop the loop so that the test can say so.
    errno = ENOSPC;
    return -1;
  }
  const Step step = script_next < script_length ? script[script_next++] : Step{Step::kReal};
  switch (step.kind) {
    case Step::kZero: return 0;
    case Step::kFail: errno = step.value; return -1;
    case Step::kShort: return real_write(fd, data, static_cast<size_t>(step.value));
    case Step::kReal: break;
  }
  return real_write(fd, data, size);
}

namespace {

struct Case {
  const char* name;
  std::vector<Step> script;
  std::vector<size_t> requested;  // the size of every write call, in order
  std::string written;
  int errno_after;  // the descriptor functions neither save nor restore errno
};

// The format "abc%sdef" with "XYZ" is three pieces of three bytes.
const Case kCases[] = {
    {"zero abandons the piece, later pieces go out",
     {{Step::kZero}},
     {3, 3, 3},
     "XYZdef",
     0},
    {"zero after a short write abandons the rest",
     {{Step::kShort, 2}, {Step::kZero}},
     {3, 1, 3, 3},
     "abXYZdef",
     0},
    {"EINTR repeats the same write",
     {{Step::kFail, EINTR}, {Step::kFail, EINTR}},
     {3, 3, 3, 3, 3},
     "abcXYZdef",
     EINTR},
    {"a short write continues with the rest",
     {{Step::kShort, 1}, {Step::kShort, 1}},
     {3, 2, 1, 3, 3},
     "abcXYZdef",
     0},
    {"another error loses the piece and stays in errno",
     {{Step::kReal}, {Step::kFail, EIO}, {Step::kReal}},
     {3, 3, 3},
     "abcdef",
     EIO},
};

TEST(WriteFaults, EachResultOfWriteIsHandledAsDesigned) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    requested.clear();
    requested.reserve(128);
    script = c.script.data();
    script_length = c.script.size();
    script_next = 0;
    scripted_fd = fds[1];
    errno = 0;
    const int result = async_safe_format_fd(fds[1], "abc%sdef", "XYZ");
    const int errno_after = errno;
    scripted_fd = -1;
    close(fds[1]);
    char buffer[64] = {};
    const ssize_t n = read(fds[0], buffer, sizeof(buffer) - 1);
    close(fds[0]);

    EXPECT_EQ(result, 9);
    EXPECT_EQ(requested, c.requested);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), c.written);
    EXPECT_EQ(errno_after, c.errno_after);
  }
}

}  // namespace
