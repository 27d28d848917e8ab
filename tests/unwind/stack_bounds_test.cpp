// What a walk may read: the kernel's answer for pages that are readable, not
// mapped, or mapped without access, asked without touching them; and the
// ranges a walk keeps for the thread's own stack and for a stack elsewhere.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "stack_bounds.h"

namespace {

using unwindstack::internal::stack_bounds::kPage;
using unwindstack::internal::stack_bounds::PagesReadable;
using unwindstack::internal::stack_bounds::StackRange;

// 130 pages: 0 and 129 without access, 64 unmapped, the rest readable, so
// that a range can cross batches of the kernel calls and end on any kind.
class Pages {
 public:
  static constexpr size_t kCount = 130;
  Pages() {
    base_ = static_cast<uint8_t*>(mmap(nullptr, kCount * kPage, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) return;
    mprotect(base_, kPage, PROT_NONE);
    mprotect(base_ + (kCount - 1) * kPage, kPage, PROT_NONE);
    munmap(base_ + 64 * kPage, kPage);
  }
  ~Pages() {
    if (base_ != MAP_FAILED) munmap(base_, kCount * kPage);
  }
  bool ok() const { return base_ != MAP_FAILED; }
  uintptr_t At(size_t page, size_t offset = 0) const {
    return reinterpret_cast<uintptr_t>(base_) + page * kPage + offset;
  }

 private:
  uint8_t* base_;
};

struct RangeCase {
  const char* label;
  size_t page, offset, size;
  bool readable;
};

class PagesReadableTest : public testing::TestWithParam<RangeCase> {};

TEST_P(PagesReadableTest, AnswersForEveryPageTouched) {
  const RangeCase& c = GetParam();
  Pages pages;
  ASSERT_TRUE(pages.ok());
  errno = 1234;
  EXPECT_EQ(PagesReadable(pages.At(c.page, c.offset), c.size), c.readable);
  EXPECT_EQ(errno, 1234);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, PagesReadableTest,
    testing::Values(RangeCase{"one_word", 1, 8, 8, true},
                    RangeCase{"nothing", 0, 0, 0, true},
                    RangeCase{"no_access", 0, 16, 8, false},
                    RangeCase{"word_across_into_no_access", 0, kPage - 4, 8, false},
                    RangeCase{"word_across_two_readable_pages", 1, kPage - 4, 8, true},
                    RangeCase{"unmapped", 64, 0, 8, false},
                    RangeCase{"many_pages_then_unmapped", 1, 0, 64 * kPage, false},
                    RangeCase{"many_readable_pages", 65, 0, 64 * kPage, true},
                    RangeCase{"many_pages_ending_without_access", 65, 0, 65 * kPage, false}),
    [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.label); });

TEST(PagesReadableTest, RangeThatWrapsIsRefused) {
  EXPECT_FALSE(PagesReadable(~uintptr_t{0} - 8, 64));
}

// The thread's own stack: anything between the stack pointer and the stack's
// top (a caller's frame pages above), nothing above the top and nothing below
// the walk's start.
__attribute__((noinline)) void ExpectOwnStack(uintptr_t callers_word) {
  volatile char below[3 * kPage];
  below[0] = 1;
  const auto sp = reinterpret_cast<uintptr_t>(&below[0]);
  ASSERT_GT(callers_word, sp + 2 * kPage);
  StackRange stack(sp);
  EXPECT_TRUE(stack.own());
  EXPECT_TRUE(stack.Check(sp, 8));
  EXPECT_TRUE(stack.Check(callers_word, 8));
  EXPECT_FALSE(stack.Check(sp - 64 * kPage, 8));
  EXPECT_FALSE(stack.Check(sp + (uintptr_t{2} << 30), 8));
  EXPECT_FALSE(stack.Check(~uintptr_t{0} - 4, 8));
}

__attribute__((noinline)) void ExpectOwnStackFromHere() {
  volatile uintptr_t word = 0;
  ExpectOwnStack(reinterpret_cast<uintptr_t>(&word));
  word = 1;
}

TEST(StackRangeTest, OwnStackOfTheMainThreadAndOfANewOne) {
  ExpectOwnStackFromHere();
  std::thread(ExpectOwnStackFromHere).join();
}

// A stack elsewhere (a coroutine's, a signal stack): readable pages are found
// as the walk reaches them, a guard page ends it, and so does a reach too far.
TEST(StackRangeTest, StackElsewhereIsCheckedPageByPage) {
  Pages pages;
  ASSERT_TRUE(pages.ok());
  StackRange stack(pages.At(60, 128));
  EXPECT_FALSE(stack.own());
  EXPECT_TRUE(stack.Check(pages.At(60, 256), 8));
  EXPECT_TRUE(stack.Check(pages.At(63, 0), 8));
  EXPECT_FALSE(stack.Check(pages.At(64, 0), 8));   // unmapped
  EXPECT_FALSE(stack.Check(pages.At(59, 64), 8));  // below where the walk started
  stack.MoveTo(pages.At(100));
  EXPECT_FALSE(stack.own());
  EXPECT_TRUE(stack.Check(pages.At(100, 8), 8));
  EXPECT_FALSE(stack.Check(pages.At(128, kPage - 4), 8));  // into the page without access
}

}  // namespace
