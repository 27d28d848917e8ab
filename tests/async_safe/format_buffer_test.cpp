// The format language and the buffer stream: what each directive produces,
// how output is cut to the caller's buffer, and the two stops.
#include <async_safe/log.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <ostream>
#include <string>

#include "format_args.h"

namespace {

using format_test::Arg;
using format_test::Ptrdiff;
using format_test::Size;
using format_test::with_arg;

constexpr char kCanary = '\x5a';

// Not inlined, so that the compiler's own printf checks do not judge the
// deliberately absurd formats of the tables.
[[gnu::noinline]] int format_into(char* buffer, size_t size, const char* format, const Arg& arg) {
  return with_arg(
      arg, [&](auto... value) { return async_safe_format_buffer(buffer, size, format, value...); });
}

struct Case {
  const char* format;
  Arg arg;
  std::string expected;
};

// Names the row by its format in test output.
void PrintTo(const Case& row, std::ostream* out) { *out << '"' << row.format << '"'; }

std::string repeat(char c, size_t n) { return std::string(n, c); }

const Case kDirectives[] = {
    // literal text and the "%" sign at the end of a format
    {"plain", {}, "plain"},
    {"\xc3\xa9t\xc3\xa9", {}, "\xc3\xa9t\xc3\xa9"},
    {"%", {}, "%"},
    {"50%", {}, "50%"},
    {"50%-", {}, "50%"},
    {"50% ", {}, "50%"},
    {"%-+ #0", {}, "%"},
    {"100%%", {}, "100%"},
    {"%5%", {}, "    %"},
    {"%-3%|", {}, "%  |"},
    {"%h%", {}, "%"},
    // c
    {"%c", 0, ""},
    {"%3c", 0, "   "},
    {"%c", 321, "A"},
    {"%lc", 'q', "q"},
    {"%-3c|", 'z', "z  |"},
    // s
    {"%s", static_cast<const char*>(nullptr), "(null)"},
    {"%8s", static_cast<const char*>(nullptr), "  (null)"},
    {"%-8s", static_cast<const char*>(nullptr), "(null)  "},
    {"%05s", "ab", "000ab"},
    {"%zs", "ab", "ab"},
    {"%1s", "longer", "longer"},
    {"%s", "", ""},
    // d i u and the length modifiers
    {"%d", INT_MIN, "-2147483648"},
    {"%i", -7, "-7"},
    {"%u", -1, "4294967295"},
    {"%llu", ~0ULL, "18446744073709551615"},
    {"%lld", LLONG_MIN, "-9223372036854775808"},
    {"%hd", 65535, "-1"},
    {"%hu", 65535, "65535"},
    {"%hhd", 255, "-1"},
    {"%hhu", 300, "44"},
    {"%zu", Size{SIZE_MAX}, std::to_string(SIZE_MAX)},
    {"%td", Ptrdiff{PTRDIFF_MIN}, std::to_string(PTRDIFF_MIN)},
    {"%ld", LONG_MIN, std::to_string(LONG_MIN)},
    {"%#d", 5, "5"},
    {"%#i", -5, "-5"},
    {"%#u", 5, "5"},
    {"%d", 0, "0"},
    // x X b B
    {"%hhx", -1, "ff"},
    {"%x", 255, "ff"},
    {"%X", 255, "FF"},
    {"%#x", 255, "0xff"},
    {"%#X", 255, "0XFF"},
    {"%#x", 0, "0"},
    {"%x", -1, "ffffffff"},
    {"%llx", ~0ULL, "ffffffffffffffff"},
    {"%b", 5, "101"},
    {"%#b", 5, "0b101"},
    {"%#B", 5, "0B101"},
    // a 64-bit value in base 2 keeps every digit, after the prefix too
    {"%llb", ~0ULL, repeat('1', 64)},
    {"%#llb", ~0ULL, "0b" + repeat('1', 64)},
    {"%#llB", 1ULL << 63, "0B1" + repeat('0', 63)},
    {"%llb", 1ULL << 63, "1" + repeat('0', 63)},
    {"%70llb", 1ULL << 62, repeat(' ', 7) + "1" + repeat('0', 62)},
    {"%-#68llb|", 3ULL << 62, "0b11" + repeat('0', 62) + "  |"},
    // o is signed
    {"%o", 8, "10"},
    {"%o", -8, "-10"},
    {"%#o", 8, "010"},
    {"%#o", -8, "0-10"},
    {"%#o", 0, "0"},
    {"%hho", 255, "-1"},
    {"%llo", LLONG_MIN, "-1000000000000000000000"},
    // p
    {"%p", static_cast<const void*>(nullptr), "0x0"},
    {"%p", reinterpret_cast<const void*>(4096), "0x1000"},
    {"%#p", reinterpret_cast<const void*>(4096), "0x1000"},
    {"%p", reinterpret_cast<const void*>(UINTPTR_MAX), "0x" + repeat('f', sizeof(void*) * 2)},
    // width and fill stand outside the whole text
    {"%010p", reinterpret_cast<const void*>(4096), "00000x1000"},
    {"%05d", 42, "00042"},
    {"%05d", -42, "00-42"},
    {"%-5d", 42, "42   "},
    {"%-05d", 42, "42000"},
    {"%#06x", 255, "000xff"},
    {"%3d", 12345, "12345"},
    {"[%20s]", "abc", "[" + repeat(' ', 17) + "abc]"},
};

class Directive : public testing::TestWithParam<Case> {};

// The output must fit a buffer of exactly its length plus the NUL and touch
// nothing after it; one byte less must cut the last character.
TEST_P(Directive, FormatsAndStaysInsideTheBuffer) {
  const Case& c = GetParam();
  std::string buffer(c.expected.size() + 2, kCanary);
  const size_t size = c.expected.size() + 1;

  EXPECT_EQ(format_into(buffer.data(), size, c.format, c.arg), static_cast<int>(c.expected.size()));
  EXPECT_EQ(std::string(buffer.c_str()), c.expected);
  EXPECT_EQ(buffer[size], kCanary);

  if (size > 1) {
    buffer.assign(buffer.size(), kCanary);
    EXPECT_EQ(format_into(buffer.data(), size - 1, c.format, c.arg),
              static_cast<int>(c.expected.size()));
    EXPECT_EQ(std::string(buffer.c_str()), c.expected.substr(0, size - 2));
    EXPECT_EQ(buffer[size - 1], kCanary);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Directive, testing::ValuesIn(kDirectives),
                         [](const testing::TestParamInfo<Case>& info) {
                           return "row" + std::to_string(info.index);
                         });

struct Cut {
  const char* format;
  Arg arg;
  size_t size;
  const char* stored;
  int result;
};

const Cut kCuts[] = {
    {"abc", {}, 0, nullptr, 3},  // size 0: the buffer may be null
    {"abc", {}, 1, "", 3},        {"abc", {}, 3, "ab", 3},
    {"abc", {}, 4, "abc", 3},     {"ab%s", "cdefg", 5, "abcd", 7},  // inside a string
    {"%d!", -12345, 4, "-12", 7},                                   // inside a number
    {"%#x", 0xbeef, 2, "0", 6},                                     // inside a prefix
    {"%8d", 7, 4, "   ", 8},                                        // inside the fill
};

TEST(BufferStream, KeepsThePrefixThatFitsAndCountsTheWhole) {
  for (const Cut& cut : kCuts) {
    SCOPED_TRACE(std::string(cut.format) + " into " + std::to_string(cut.size));
    char storage[16];
    memset(storage, kCanary, sizeof(storage));
    char* buffer = cut.stored != nullptr ? storage : nullptr;
    EXPECT_EQ(format_into(buffer, cut.size, cut.format, cut.arg), cut.result);
    if (cut.stored != nullptr) {
      EXPECT_STREQ(storage, cut.stored);
      EXPECT_EQ(storage[cut.size], kCanary);
    }
  }
}

// Every size from roomy down to 0: the result is always the full length, the
// buffer holds the longest prefix that leaves room for the NUL, and nothing
// past the buffer's end is written.
TEST(BufferStream, SweepOfSizesKeepsPrefixNulAndLength) {
  const std::string full = "id=  -42 name|0xbeef|z   |" + repeat('0', 11) + "7";
  const auto run = [](char* buffer, size_t size) {
    return async_safe_format_buffer(buffer, size, "id=%5d %s|%#x|%-4c|%012d", -42, "name", 0xbeef,
                                    'z', 7);
  };
  for (size_t size = full.size() + 2;; --size) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string buffer(full.size() + 4, kCanary);
    EXPECT_EQ(run(size == 0 ? nullptr : buffer.data(), size), static_cast<int>(full.size()));
    if (size > 0) {
      const size_t kept = std::min(size - 1, full.size());
      EXPECT_EQ(buffer.compare(0, kept, full, 0, kept), 0);
      EXPECT_EQ(buffer[kept], '\0');
      EXPECT_EQ(buffer.find_first_not_of(kCanary, kept + 1), std::string::npos);
    }
    if (size == 0) break;
  }
}

TEST(ErrnoConversion, DescribesErrnoAndNamesUnknownValues) {
  struct {
    int value;
    const char* text;
  } const cases[] = {
      {0, "Success"},
      {EBADF, "Bad file descriptor"},
      {ENOSPC, "No space left on device"},
      {12345, "Unknown error 12345"},
      {-5, "Unknown error -5"},
      {INT_MIN, "Unknown error -2147483648"},
  };
  for (const auto& c : cases) {
    char buffer[96];
    errno = c.value;
    const int result = async_safe_format_buffer(buffer, sizeof(buffer), "[%m]");
    EXPECT_STREQ(buffer, ("[" + std::string(c.text) + "]").c_str());
    EXPECT_EQ(result, static_cast<int>(strlen(c.text) + 2));
  }
}

// Widths are read as an int. One with more digits than an int holds
// saturates rather than overflowing (UBSan would catch the overflow), and so
// does the count of the output.
TEST(Width, WithMoreDigitsThanAnIntSaturates) {
  char buffer[8];
  EXPECT_EQ(format_into(buffer, sizeof(buffer), "%99999999999999999999c", 'x'), INT_MAX);
  EXPECT_STREQ(buffer, "       ");
  EXPECT_EQ(format_into(buffer, sizeof(buffer), "%2147483647c%%", 'x'), INT_MAX);
}

// Memory the death test's child writes and the parent can read afterwards.
class SharedBuffer {
 public:
  SharedBuffer()
      : data_(static_cast<char*>(
            mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {}
  ~SharedBuffer() { munmap(data_, kSize); }
  char* data() { return data_; }
  static constexpr size_t kSize = 64;

 private:
  char* data_;
};

struct Stop {
  const char* format;
  Arg arg;
  const char* message;
};

// Names the row by its format in test output.
void PrintTo(const Stop& row, std::ostream* out) { *out << '"' << row.format << '"'; }

constexpr char kConversion[] = "conversion specifier unsupported";
constexpr char kSignPrecision[] = "sign/precision unsupported";

const Stop kStops[] = {
    {"ab%+d", 1, kSignPrecision},
    {"ab% d", 1, kSignPrecision},
    {"ab%.2s", "xyz", kSignPrecision},
    {"ab%.d", 1, kSignPrecision},
    {"ab%.99999999999999999999d", 1, kSignPrecision},
    {"ab%+5%", {}, kSignPrecision},
    {"ab%f", {}, kConversion},
    {"ab%n", {}, kConversion},
    {"ab%*d", 1, kConversion},
    {"ab%jd", 1, kConversion},
    {"ab%Ld", 1, kConversion},
    {"ab%qd", 1, kConversion},
    {"ab%lf", {}, kConversion},
    {"ab%llld", 1, kConversion},
    {"ab%hhhd", 1, kConversion},
    {"ab%.5q", {}, kConversion},  // both faults: the conversion is reported
    {"ab%5-d", 1, kConversion},
    {"ab%5", {}, kConversion},
    {"ab%5.", {}, kConversion},
    {"ab%l", {}, kConversion},
};

class StopTest : public testing::TestWithParam<Stop> {};

std::string stop_pattern(const char* message) {
  return std::string("format_engine\\.h:[0-9]+: ") + message;
}

TEST_P(StopTest, AbortsWithItsMessageKeepingEarlierTextInTheBuffer) {
  const Stop& stop = GetParam();
  SharedBuffer shared;
  ASSERT_NE(shared.data(), MAP_FAILED);
  memset(shared.data(), kCanary, SharedBuffer::kSize);
  EXPECT_EXIT(format_into(shared.data(), SharedBuffer::kSize, stop.format, stop.arg),
              testing::KilledBySignal(SIGABRT), stop_pattern(stop.message));
  EXPECT_STREQ(shared.data(), "ab");
}

TEST_P(StopTest, AbortsWithItsMessageAfterWritingEarlierTextToTheDescriptor) {
  const Stop& stop = GetParam();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EXIT(
      with_arg(stop.arg,
               [&](auto... value) { return async_safe_format_fd(fds[1], stop.format, value...); }),
      testing::KilledBySignal(SIGABRT), stop_pattern(stop.message));
  close(fds[1]);
  char written[16] = {};
  EXPECT_EQ(read(fds[0], written, sizeof(written) - 1), 2);
  EXPECT_STREQ(written, "ab");
  close(fds[0]);
}

INSTANTIATE_TEST_SUITE_P(Table, StopTest, testing::ValuesIn(kStops),
                         [](const testing::TestParamInfo<Stop>& info) {
                           return "row" + std::to_string(info.index);
                         });

}  // namespace
