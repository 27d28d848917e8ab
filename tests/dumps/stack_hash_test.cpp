// Known-answer vectors for the stack hash: a wrong tail order, a signed byte or a
// swapped half of the offset changes every value below.
#include "stack_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using stacktally::murmur2;
using stacktally::murmur2_pair;
using stacktally::stack_hash;

// The hash is usable at compile time, and gives the same there.
constexpr const char* kMainStart[] = {"main", "start"};
constexpr uint64_t kMainStartOffsets[] = {16, 0};
static_assert(stack_hash(kMainStart, kMainStartOffsets, 2) == 0xb87e4998);

struct TextCase {
  std::string bytes;
  uint32_t expected;
};

TEST(StackHash, MurmurOfTextsCoversEveryTailLength) {
  const TextCase cases[] = {
      {"", 0x00000000},   {"a", 0x92685f5e},     {"ab", 0x1aa14063},
      {"abc", 0x13577c9b}, {"abcd", 0x26873021}, {"abcde", 0x5f09a8de},
      // Bytes above 0x7f count as unsigned.
      {"\xff\xfe\xfd", 0x3d614590},
      {"main", 0xbef639d5}, {"start", 0x6ff57cb4},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(murmur2(c.bytes.data(), c.bytes.size()), c.expected) << '"' << c.bytes << '"';
    EXPECT_EQ(murmur2(c.bytes.c_str()), c.expected) << '"' << c.bytes << '"';
  }
}

TEST(StackHash, PairIsMurmurOfEightLittleEndianBytes) {
  EXPECT_EQ(murmur2_pair(0, 0), 0x93b132bcu);
  EXPECT_EQ(murmur2_pair(0xdeadbeef, 0x12345678), 0x3aa60e67u);
  const char bytes[] = {'\xef', '\xbe', '\xad', '\xde', '\x78', '\x56', '\x34', '\x12'};
  EXPECT_EQ(murmur2(bytes, sizeof(bytes)), murmur2_pair(0xdeadbeef, 0x12345678));
}

TEST(StackHash, StackVectors) {
  const char* main_start[] = {"main", "start"};
  const uint64_t offsets[] = {16, 0};
  EXPECT_EQ(stack_hash(main_start, offsets, 2), 0xb87e4998u);

  // A nameless frame hashes its name as M("") = 0; the offset's high half counts.
  const char* nameless[] = {""};
  const uint64_t wide[] = {0x123456789abcdef0ull};
  EXPECT_EQ(stack_hash(nameless, wide, 1),
            murmur2_pair(murmur2_pair(0, 0), murmur2_pair(0x9abcdef0, 0x12345678)));
  EXPECT_EQ(stack_hash(nameless, wide, 1), 0xdeda7c4cu);

  const char* start_main[] = {"start", "main"};
  const uint64_t swapped[] = {0, 16};
  EXPECT_EQ(stack_hash(start_main, swapped, 2), 0x079debd2u);
  const uint64_t one_off[] = {17, 0};
  EXPECT_EQ(stack_hash(main_start, one_off, 2), 0x79885d21u);
}

}  // namespace
