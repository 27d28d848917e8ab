// The fill rule over every buffer size around the text's length: a cursor that
// moved by the stored length instead of the whole length, a line formatted into
// a buffer with no room, or a missing zero byte all show up here.
#include "fill_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using stacktally::FillBuffer;

constexpr char kCanary = '\x5a';

struct Filled {
  std::string stored;  // the buffer's bytes up to stored_length()
  size_t text_length;
  size_t stored_length;
};

// A heading and three frame lines, into a buffer of size bytes followed by a
// canary region that must survive.
Filled fill_report(size_t size) {
  std::vector<char> memory(size + 16, kCanary);
  FillBuffer fill(memory.data(), size);
  fill.append("%d bts allocated by:\n", 3);
  fill.append("  %zu: %s+%llu\n", size_t{0}, "main", 16ull);
  fill.append("  %zu: %s+%llu\n", size_t{1}, "", 0ull);
  fill.append("  %zu: %s+%llu\n", size_t{2}, "start", 18446744073709551615ull);
  for (size_t i = size; i < memory.size(); ++i) EXPECT_EQ(memory[i], kCanary) << "size " << size;
  return {std::string(memory.data(), fill.stored_length()), fill.text_length(),
          fill.stored_length()};
}

TEST(FillBuffer, EverySizeKeepsThePrefixAndAZeroAfterIt) {
  const std::string text =
      "3 bts allocated by:\n  0: main+16\n  1: +0\n  2: start+18446744073709551615\n";
  for (size_t size = 1; size <= text.size() + 2; ++size) {
    SCOPED_TRACE("size " + std::to_string(size));
    const Filled f = fill_report(size);
    if (text.size() < size) {
      EXPECT_EQ(f.text_length, text.size());
      EXPECT_EQ(f.stored, text);
    } else {
      // Cut: the whole buffer, the first size - 1 characters and a zero last.
      EXPECT_GE(f.text_length, size);
      ASSERT_EQ(f.stored_length, size);
      EXPECT_EQ(f.stored, text.substr(0, size - 1) + std::string(1, '\0'));
    }
  }
}

TEST(FillBuffer, LinesAfterTheCutAreNotFormatted) {
  // A heading that overflows leaves no room: the lines must not move the
  // cursor, so the length is the heading's own.
  char buffer[8];
  FillBuffer fill(buffer, sizeof(buffer));
  fill.append("%s", "0123456789");
  fill.append("%s", "abc");
  EXPECT_EQ(fill.text_length(), 10u);
  EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string("0123456\0", 8));
}

}  // namespace
