// The built library's load-time initialisers run in .init_array order: the
// set-up (ctor) must come before the initialiser that registers the table's
// teardown. Read both from the file and check their places.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elf_image.h"

namespace {

// On 32-bit ARM the low bit of a code address marks Thumb code.
uint64_t CodeAddress(uint64_t address) { return address & ~uint64_t{1}; }

TEST(InitOrder, TheSetUpRunsBeforeTheTeardownIsRegistered) {
  ElfImage image(STACKTALLY_LIBRARY_PATH);
  ASSERT_TRUE(image.ok()) << image.error();
  std::vector<uint64_t> init_array;
  ASSERT_TRUE(image.addresses(SHT_INIT_ARRAY, &init_array)) << image.error();
  std::vector<ElfImage::Symbol> symbols;
  ASSERT_TRUE(image.symbols(SHT_SYMTAB, &symbols)) << image.error() << " (stripped?)";

  // Where a function of the file stands in .init_array; -1 when absent.
  auto place_of = [&](const ElfImage::Symbol& symbol) {
    for (size_t e = 0; e < init_array.size(); ++e) {
      if (CodeAddress(init_array[e]) == CodeAddress(symbol.value)) return static_cast<int>(e);
    }
    return -1;
  };
  int set_up = -1;
  int register_teardown = -1;
  for (const ElfImage::Symbol& symbol : symbols) {
    if (symbol.name == "_ZN12_GLOBAL__N_14ctorEv") set_up = place_of(symbol);  // (anonymous)::ctor()
    // gcc's name for the initialiser of a source file at a given priority.
    if (symbol.name.rfind("_GLOBAL__sub_I", 0) == 0 &&
        symbol.name.find("stacktally.cpp") != std::string::npos) {
      register_teardown = place_of(symbol);
    }
  }

  ASSERT_NE(set_up, -1) << "ctor is not a load-time initialiser";
  ASSERT_NE(register_teardown, -1) << "no initialiser registers the teardown";
  EXPECT_LT(set_up, register_teardown);
}

}  // namespace
