// The library's export set is its ABI: a symbol that leaks out can be bound by
// a client and then never removed, and one that goes missing breaks every
// client at load. Read the dynamic symbol table of the built file and compare
// it with the one list below, in both directions.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "elf_image.h"

namespace {

// Every symbol libstacktally.so exports, by its name in the symbol table.
const char* const kExpectedExports[] = {
    "async_safe_format_buffer",
    "async_safe_format_buffer_va_list",
    "async_safe_format_fd",
    "async_safe_format_fd_va_list",
    "async_safe_write_log",
    "async_safe_format_log",
    "async_safe_format_log_va_list",
    "async_safe_fatal_va_list",
    "async_safe_fatal_no_abort",
    // The tracker, under the C++ names of add_backtrace(int),
    // remove_backtrace(int), clear_backtraces(), dump_backtraces(char const*),
    // log_all_backtraces(), BtTableImpl<4096u>::at(unsigned int), and the table.
    "_Z13add_backtracei",
    "_Z16remove_backtracei",
    "_Z16clear_backtracesv",
    "_Z15dump_backtracesPKc",
    "_Z18log_all_backtracesv",
    "_ZN11BtTableImplILj4096EE2atEj",
    "stack_traces",
    // The range of the slots' reserved frames, which every vector of frames in
    // the process must see to leave those arrays alone.
    "_ZN11unwindstack17frame_reservationE",
};

TEST(ExportedSymbols, AreExactlyThePublicFunctions) {
  ElfImage image(STACKTALLY_LIBRARY_PATH);
  ASSERT_TRUE(image.ok()) << image.error();
  std::vector<ElfImage::Symbol> symbols;
  ASSERT_TRUE(image.symbols(SHT_DYNSYM, &symbols)) << image.error();

  // What other objects can bind to: defined here, global or weak, default
  // visibility.
  std::set<std::string> exports;
  for (const ElfImage::Symbol& symbol : symbols) {
    if (symbol.section == SHN_UNDEF || symbol.visibility != STV_DEFAULT) continue;
    if (symbol.bind != STB_GLOBAL && symbol.bind != STB_WEAK && symbol.bind != STB_GNU_UNIQUE) {
      continue;
    }
    exports.insert(symbol.name);
  }

  const std::set<std::string> expected(std::begin(kExpectedExports), std::end(kExpectedExports));
  for (const std::string& name : expected) {
    EXPECT_TRUE(exports.count(name)) << "missing export: " << name;
  }
  for (const std::string& name : exports) {
    EXPECT_TRUE(expected.count(name)) << "unexpected export: " << name;
  }
}

}  // namespace
