// The library's export set is its ABI: a symbol that leaks out can be bound by
// a client and then never removed, and one that goes missing breaks every
// client at load. Read the dynamic symbol table of the built file and compare
// it with the one list below, in both directions.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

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
};

struct Elf32 {
  using Ehdr = Elf32_Ehdr;
  using Shdr = Elf32_Shdr;
  using Sym = Elf32_Sym;
  static unsigned bind(unsigned char info) { return ELF32_ST_BIND(info); }
  static unsigned visibility(unsigned char other) { return ELF32_ST_VISIBILITY(other); }
};

struct Elf64 {
  using Ehdr = Elf64_Ehdr;
  using Shdr = Elf64_Shdr;
  using Sym = Elf64_Sym;
  static unsigned bind(unsigned char info) { return ELF64_ST_BIND(info); }
  static unsigned visibility(unsigned char other) { return ELF64_ST_VISIBILITY(other); }
};

// Symbols that other objects can bind to: defined here, global or weak, and of
// default visibility.
template <typename Elf>
testing::AssertionResult read_exports(const unsigned char* image, size_t size,
                                      std::set<std::string>& exports) {
  const auto* header = reinterpret_cast<const typename Elf::Ehdr*>(image);
  if (size < sizeof(*header) || header->e_shoff == 0 ||
      header->e_shoff + size_t{header->e_shnum} * sizeof(typename Elf::Shdr) > size) {
    return testing::AssertionFailure() << "no section headers";
  }
  const auto* sections = reinterpret_cast<const typename Elf::Shdr*>(image + header->e_shoff);
  bool found = false;
  for (unsigned i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    found = true;
    const typename Elf::Shdr& table = sections[i];
    if (table.sh_link >= header->e_shnum || table.sh_offset + table.sh_size > size) {
      return testing::AssertionFailure() << "malformed .dynsym";
    }
    const typename Elf::Shdr& strings = sections[table.sh_link];
    const auto* symbols = reinterpret_cast<const typename Elf::Sym*>(image + table.sh_offset);
    const size_t count = table.sh_size / sizeof(typename Elf::Sym);
    for (size_t s = 0; s < count; ++s) {
      const typename Elf::Sym& symbol = symbols[s];
      const unsigned bind = Elf::bind(symbol.st_info);
      if (symbol.st_shndx == SHN_UNDEF) continue;
      if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
      if (Elf::visibility(symbol.st_other) != STV_DEFAULT) continue;
      if (symbol.st_name >= strings.sh_size) {
        return testing::AssertionFailure() << "symbol name out of range";
      }
      exports.insert(reinterpret_cast<const char*>(image + strings.sh_offset + symbol.st_name));
    }
  }
  if (!found) return testing::AssertionFailure() << "no .dynsym section";
  return testing::AssertionSuccess();
}

TEST(ExportedSymbols, AreExactlyThePublicFunctions) {
  const int fd = open(STACKTALLY_LIBRARY_PATH, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << STACKTALLY_LIBRARY_PATH << ": " << strerror(errno);
  struct stat info {};
  ASSERT_EQ(fstat(fd, &info), 0);
  const size_t size = static_cast<size_t>(info.st_size);
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  ASSERT_NE(mapping, MAP_FAILED);
  const auto* image = static_cast<const unsigned char*>(mapping);
  ASSERT_GE(size, size_t{EI_NIDENT});
  ASSERT_EQ(memcmp(image, ELFMAG, SELFMAG), 0) << "not an ELF file";

  std::set<std::string> exports;
  switch (image[EI_CLASS]) {
    case ELFCLASS32: ASSERT_TRUE(read_exports<Elf32>(image, size, exports)); break;
    case ELFCLASS64: ASSERT_TRUE(read_exports<Elf64>(image, size, exports)); break;
    default: FAIL() << "unknown ELF class " << int{image[EI_CLASS]};
  }
  munmap(mapping, size);

  const std::set<std::string> expected(std::begin(kExpectedExports), std::end(kExpectedExports));
  for (const std::string& name : expected) {
    EXPECT_TRUE(exports.count(name)) << "missing export: " << name;
  }
  for (const std::string& name : exports) {
    EXPECT_TRUE(expected.count(name)) << "unexpected export: " << name;
  }
}

}  // namespace
