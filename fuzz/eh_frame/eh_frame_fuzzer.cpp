// The unwind-table reader on arbitrary bytes: the walker reads .eh_frame_hdr
// and .eh_frame from whatever object a return address lies in, so no field of
// them may be trusted. An input is a 4-byte header size, then the bytes from
// .eh_frame_hdr's start to .eh_frame's end as an object lays them out (the
// seeds are such spans cut from real objects). The reader is asked for the
// rules of the addresses the header's table names, and a few others; each
// answer must be one of the kinds a walk knows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "eh_frame_reader.h"

using unwindstack::internal::frame_rules::Bytes;
using unwindstack::internal::frame_rules::Rule;
using unwindstack::internal::frame_rules::RuleFromSections;

namespace {

void Check(Bytes header, Bytes region, uintptr_t address) {
  const Rule rule = RuleFromSections(header, region, address);
  switch (rule.kind) {
    case Rule::kFollow: {
      const Rule again = Rule::Unpack(rule.Pack());
      if (again.cfa_offset != rule.cfa_offset || again.frame_pointer_offset != rule.frame_pointer_offset ||
          again.cfa_from_frame_pointer != rule.cfa_from_frame_pointer)
        std::abort();
      break;
    }
    case Rule::kOutermost:
    case Rule::kCannot:
    case Rule::kSignal: break;
    default: std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t header_size;
  std::memcpy(&header_size, data, 4);
  const size_t length = size - 4;
  if (header_size > length) header_size = static_cast<uint32_t>(length);
  // A copy of exactly its size, so that a read past the end is caught.
  auto* image = static_cast<uint8_t*>(std::malloc(length == 0 ? 1 : length));
  if (length != 0) std::memcpy(image, data + 4, length);
  const Bytes header{image, image + header_size}, region{image, image + length};
  const auto base = reinterpret_cast<uintptr_t>(image);
  // The usual layout's table (4 bytes of encodings, two 4-byte fields, then
  // pairs), read here only for addresses to ask about.
  constexpr size_t kTable = 12;
  const size_t pairs = header_size > kTable ? (header_size - kTable) / 8 : 0;
  const size_t step = pairs > 16 ? pairs / 16 : 1;
  for (size_t i = 0; i < pairs; i += step) {
    int32_t start;
    std::memcpy(&start, image + kTable + i * 8, sizeof(start));
    for (uintptr_t delta : {0, 1, 7, 64}) Check(header, region, base + static_cast<intptr_t>(start) + delta);
  }
  for (uintptr_t address : {base, base + length / 2, base + length, uintptr_t{0}, ~uintptr_t{0}})
    Check(header, region, address);
  std::free(image);
  return 0;
}
