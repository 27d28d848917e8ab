#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "elf_symbol_table.h"

using unwindstack::internal::ElfSymbolTable;
using unwindstack::internal::LoadSegment;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly size bytes, so that a read past the end is caught.
  auto* image = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (size != 0) std::memcpy(image, data, size);
  for (const bool match_segments : {false, true}) {
    const std::vector<LoadSegment> segments =
        match_segments ? std::vector<LoadSegment>{{0, 0x1000, 0, 5}} : std::vector<LoadSegment>{};
    auto table = ElfSymbolTable::Parse(image, size, segments);
    if (table == nullptr) continue;
    // Every symbol found must cover the address asked for, and name a text.
    for (uint64_t address : {uint64_t{0}, uint64_t{1}, uint64_t{0x1000}, uint64_t{0x401000},
                             ~uint64_t{0}}) {
      if (const auto* symbol = table->Find(address)) {
        if (symbol->address > address) std::abort();
        if (table->Name(*symbol).empty()) std::abort();
      }
    }
  }
  std::free(image);
  return 0;
}
