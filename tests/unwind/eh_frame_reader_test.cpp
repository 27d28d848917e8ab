// The unwind-table reader on damaged tables: an object's .eh_frame_hdr and
// .eh_frame are read from memory that a broken or hostile object controls, so
// every length, count, offset and pointer in them must be checked against the
// bytes given before anything is read through it. Each case damages one field
// of an otherwise sound image (whose rule the first case reads), and the
// reader must refuse it without reading outside the image: the image is an
// allocation of its exact size, so AddressSanitizer sees any read past it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "eh_frame_reader.h"

namespace {

using unwindstack::internal::frame_rules::Bytes;
using unwindstack::internal::frame_rules::Rule;
using unwindstack::internal::frame_rules::RuleFromSections;

std::vector<uint8_t> Uleb(uint64_t value) {
  std::vector<uint8_t> bytes;
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    bytes.push_back(byte);
  } while (value != 0);
  return bytes;
}

// What one case changes in the image; the defaults make a sound one.
struct Damage {
  const char* label;
  std::vector<uint8_t> augmentation_length = {1};   // the CIE's "z" data length
  uint64_t fde_long_length = 0;                     // the FDE's length in the 64-bit form
  uint32_t cie_pointer = 0;                         // replaces the FDE's pointer back to its CIE
  uint32_t count = 1;                               // the header's entry count
  int32_t fde_offset_delta = 0;                     // added to the table's FDE offset
  size_t header_cut = 0;                            // bytes the header's size lacks
};

// .eh_frame_hdr (version 1, .eh_frame pc-relative, a 4-byte count, a table of
// header-relative pairs), then .eh_frame: a CIE ("zR", absolute 8-byte
// pointers, CFA = rsp + 8, return address at CFA - 8) and one FDE for the
// function at code: push %rbp, then the body.
struct Image {
  std::unique_ptr<uint8_t[]> memory;
  size_t size = 0, header_size = 0;
  uintptr_t code = 0;

  explicit Image(const Damage& damage) {
    std::vector<uint8_t> cie = {0, 0, 0, 0, 1, 'z', 'R', 0, 1, 0x78, 16};
    cie.insert(cie.end(), damage.augmentation_length.begin(), damage.augmentation_length.end());
    cie.insert(cie.end(), {0x00, 0x0c, 7, 8, 0x90, 1});
    std::vector<uint8_t> fde_tail;  // after the CIE pointer and the code range
    fde_tail.insert(fde_tail.end(), {0, 0x41, 0x0e, 16, 0x86, 2});

    constexpr size_t kHeader = 20, kFrames = 32;
    const size_t cie_at = kFrames, fde_at = cie_at + 4 + cie.size();
    const size_t fde_length_field = damage.fde_long_length != 0 ? 12 : 4;
    const size_t fde_content = 4 + 16 + fde_tail.size();
    size = fde_at + fde_length_field + fde_content;
    memory.reset(new uint8_t[size]());
    uint8_t* base = memory.get();
    code = reinterpret_cast<uintptr_t>(base) + 0x10000;

    auto put32 = [&](size_t at, uint32_t value) { std::memcpy(base + at, &value, 4); };
    auto put64 = [&](size_t at, uint64_t value) { std::memcpy(base + at, &value, 8); };
    const uint8_t header[4] = {1, 0x1b, 0x03, 0x3b};
    std::memcpy(base, header, 4);
    put32(4, static_cast<uint32_t>(kFrames - 4));
    put32(8, damage.count);
    put32(12, static_cast<uint32_t>(code - reinterpret_cast<uintptr_t>(base)));
    put32(16, static_cast<uint32_t>(static_cast<int32_t>(fde_at) + damage.fde_offset_delta));
    header_size = kHeader - damage.header_cut;

    put32(cie_at, static_cast<uint32_t>(cie.size()));
    std::memcpy(base + cie_at + 4, cie.data(), cie.size());

    size_t at = fde_at;
    if (damage.fde_long_length != 0) {
      put32(at, 0xffffffffu);
      put64(at + 4, damage.fde_long_length);
    } else {
      put32(at, static_cast<uint32_t>(fde_content));
    }
    at += fde_length_field;
    put32(at, damage.cie_pointer != 0 ? damage.cie_pointer : static_cast<uint32_t>(at - cie_at));
    put64(at + 4, code);
    put64(at + 12, 0x100);
    std::memcpy(base + at + 20, fde_tail.data(), fde_tail.size());
  }

  Rule At(uint64_t offset) const {
    const uint8_t* base = memory.get();
    return RuleFromSections(Bytes{base, base + header_size}, Bytes{base, base + size}, code + offset);
  }
};

class DamagedTableTest : public testing::TestWithParam<Damage> {};

TEST(DamagedTableTest, TheSoundImageGivesItsRule) {
  const Image image(Damage{"sound"});
  const Rule rule = image.At(4);
  ASSERT_EQ(rule.kind, Rule::kFollow);
  EXPECT_EQ(rule.cfa_offset, 16);
  EXPECT_EQ(rule.frame_pointer_offset, -16);
  EXPECT_EQ(image.At(0x100).kind, Rule::kCannot);  // past the function
}

TEST_P(DamagedTableTest, IsRefusedWithoutReadingOutsideIt) {
  const Image image(GetParam());
  for (uint64_t offset : {0, 4, 0xff}) EXPECT_EQ(image.At(offset).kind, Rule::kCannot) << offset;
}

Damage WithAugmentationLength(uint64_t length) {
  Damage damage{"augmentation_length_wraps_the_pointer"};
  damage.augmentation_length = Uleb(length);
  return damage;
}

std::vector<Damage> Cases() {
  std::vector<Damage> cases;
  // 16 TiB below the record, once added to where the data starts.
  cases.push_back(WithAugmentationLength(0 - (uint64_t{1} << 44)));
  Damage long_length{"fde_64bit_length_past_the_section"};
  long_length.fde_long_length = 0x20000;
  cases.push_back(long_length);
  Damage cie_pointer{"cie_pointer_before_the_section"};
  cie_pointer.cie_pointer = 0x40000000;
  cases.push_back(cie_pointer);
  Damage count{"entry_count_past_the_header"};
  count.count = 0x10000000;
  cases.push_back(count);
  Damage two{"one_entry_more_than_the_header_holds"};
  two.count = 2;
  cases.push_back(two);
  Damage cut{"header_cut_inside_its_table"};
  cut.header_cut = 4;
  cases.push_back(cut);
  Damage offset_before{"fde_offset_before_the_section"};
  offset_before.fde_offset_delta = -0x10000000;
  cases.push_back(offset_before);
  Damage offset_after{"fde_offset_past_the_section"};
  offset_after.fde_offset_delta = 0x10000000;
  cases.push_back(offset_after);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Tables, DamagedTableTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Damage>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
