// Formatting must never reach the allocator: it runs in signal handlers and in
// processes whose heap may be the thing that is broken.
#include <async_safe/log.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <ostream>

#include "alloc_guard.h"
#include "format_args.h"

namespace {

using format_test::Arg;
using format_test::Size;
using format_test::with_arg;

struct Case {
  const char* format;
  Arg arg;
};

// Names the row by its format in test output.
void PrintTo(const Case& row, std::ostream* out) { *out << '"' << row.format << '"'; }

// Every conversion, fill on both sides, and a cut.
const Case kCases[] = {
    {"plain text and 100%%", {}},
    {"%c|%5c|%-5c", 'x'},
    {"%s", "a string"},
    {"%-30s|", static_cast<const char*>(nullptr)},
    {"%p", static_cast<const void*>(&kCases)},
    {"%010p", static_cast<const void*>(&kCases)},
    {"errno: %m", {}},
    {"%d", -2147483647},
    {"%#o", -8},
    {"%llu", ~0ULL},
    {"%#llB", ~0ULL},
    {"%#034llx", 0x123456789abcdefULL},
    {"%zu", Size{12345}},
    {"%40d", 1},
    {"a trailing %", {}},
};

class NoAllocation : public testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    // The guard must be live in this binary, or every case would pass.
    alloc_guard::ThreadAllocationCounter counter;
    char* copy = strdup("control");
    free(copy);
    ASSERT_GE(counter.calls(), 1u) << "alloc_guard is not interposing in this binary";
  }
};

TEST_P(NoAllocation, IntoABuffer) {
  const Case& c = GetParam();
  char buffer[16];  // small enough that most cases are cut
  errno = EACCES;
  alloc_guard::ThreadAllocationCounter counter;
  with_arg(c.arg, [&](auto... value) {
    return async_safe_format_buffer(buffer, sizeof(buffer), c.format, value...);
  });
  with_arg(c.arg, [&](auto... value) {
    return async_safe_format_buffer(nullptr, 0, c.format, value...);
  });
  const uint64_t calls = counter.calls();
  EXPECT_EQ(calls, 0u) << c.format;
}

TEST_P(NoAllocation, ToADescriptor) {
  const Case& c = GetParam();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int closed = fds[1];
  errno = ENOENT;
  uint64_t calls = 0;
  {
    alloc_guard::ThreadAllocationCounter counter;
    with_arg(c.arg, [&](auto... value) { return async_safe_format_fd(fds[1], c.format, value...); });
    calls = counter.calls();
  }
  close(fds[1]);
  {
    // The failing path, where errno is set by write and then described.
    alloc_guard::ThreadAllocationCounter counter;
    with_arg(c.arg, [&](auto... value) { return async_safe_format_fd(closed, c.format, value...); });
    calls += counter.calls();
  }
  close(fds[0]);
  EXPECT_EQ(calls, 0u) << c.format;
}

INSTANTIATE_TEST_SUITE_P(Table, NoAllocation, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           return "row" + std::to_string(info.index);
                         });

}  // namespace
