// The ELF reader on images built here, both classes: which table it reads,
// which symbols it keeps, how it names an address, and that damaged headers
// are refused rather than followed.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "elf_symbol_table.h"

using unwindstack::internal::ElfSymbolTable;
using unwindstack::internal::LoadSegment;

namespace {

struct Symbol {
  std::string name;
  uint64_t value;
  uint64_t size;
  unsigned bind = STB_GLOBAL;
  unsigned type = STT_FUNC;
  uint16_t section = 1;  // any defined section
};

struct Image {
  uint16_t machine;
  std::vector<Symbol> symtab;  // no .symtab section when empty
  std::vector<Symbol> dynsym;  // no .dynsym section when empty
  std::vector<LoadSegment> loads;
};

template <class T>
void Append(std::vector<uint8_t>& out, const T& value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Layout: header, program headers, then per table its strings and symbols,
// and the section headers last, so that every strict prefix cuts them off.
template <class Ehdr, class Phdr, class Shdr, class Sym, unsigned char kClass>
std::vector<uint8_t> Build(const Image& image) {
  std::vector<uint8_t> out(sizeof(Ehdr));
  for (const auto& load : image.loads) {
    Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_vaddr = load.vaddr;
    ph.p_memsz = load.memsz;
    ph.p_offset = load.offset;
    ph.p_flags = load.flags;
    Append(out, ph);
  }
  std::vector<Shdr> sections(1);  // the null section
  auto add_table = [&](const std::vector<Symbol>& symbols, uint32_t type) {
    if (symbols.empty()) return;
    Shdr strtab{};
    strtab.sh_type = SHT_STRTAB;
    strtab.sh_offset = out.size();
    out.push_back('\0');
    std::vector<uint32_t> names;
    for (const auto& s : symbols) {
      names.push_back(static_cast<uint32_t>(out.size() - strtab.sh_offset));
      out.insert(out.end(), s.name.begin(), s.name.end());
      out.push_back('\0');
    }
    strtab.sh_size = out.size() - strtab.sh_offset;
    sections.push_back(strtab);
    Shdr table{};
    table.sh_type = type;
    table.sh_link = static_cast<uint32_t>(sections.size() - 1);
    table.sh_entsize = sizeof(Sym);
    table.sh_offset = out.size();
    Append(out, Sym{});  // symbol 0 is always the null symbol
    for (size_t i = 0; i < symbols.size(); ++i) {
      Sym sym{};
      sym.st_name = names[i];
      sym.st_value = symbols[i].value;
      sym.st_size = symbols[i].size;
      sym.st_info = static_cast<unsigned char>((symbols[i].bind << 4) | symbols[i].type);
      sym.st_shndx = symbols[i].section;
      Append(out, sym);
    }
    table.sh_size = out.size() - table.sh_offset;
    sections.push_back(table);
  };
  add_table(image.symtab, SHT_SYMTAB);
  add_table(image.dynsym, SHT_DYNSYM);

  Ehdr ehdr{};
  std::memcpy(ehdr.e_ident, ELFMAG, SELFMAG);
  ehdr.e_ident[EI_CLASS] = kClass;
  ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
  ehdr.e_ident[EI_VERSION] = EV_CURRENT;
  ehdr.e_type = ET_DYN;
  ehdr.e_machine = image.machine;
  ehdr.e_phoff = image.loads.empty() ? 0 : sizeof(Ehdr);
  ehdr.e_phentsize = sizeof(Phdr);
  ehdr.e_phnum = static_cast<uint16_t>(image.loads.size());
  ehdr.e_shoff = out.size();
  ehdr.e_shentsize = sizeof(Shdr);
  ehdr.e_shnum = static_cast<uint16_t>(sections.size());
  for (const auto& section : sections) Append(out, section);
  std::memcpy(out.data(), &ehdr, sizeof(ehdr));
  return out;
}

struct Elf32 {
  static constexpr uint16_t kMachine = EM_386;
  static std::vector<uint8_t> Build(const Image& image) {
    return ::Build<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Sym, ELFCLASS32>(image);
  }
};
struct Elf64 {
  static constexpr uint16_t kMachine = EM_X86_64;
  static std::vector<uint8_t> Build(const Image& image) {
    return ::Build<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Sym, ELFCLASS64>(image);
  }
};

template <class Class>
class ElfSymbolTableTest : public testing::Test {
 protected:
  static std::unique_ptr<ElfSymbolTable> Parse(const Image& image,
                                               const std::vector<LoadSegment>& segments = {}) {
    const auto bytes = Class::Build(image);
    return ElfSymbolTable::Parse(bytes.data(), bytes.size(), segments);
  }
  // The name the table gives address, or "" when none.
  static std::string NameAt(const ElfSymbolTable& table, uint64_t address) {
    const auto* symbol = table.Find(address);
    return symbol != nullptr ? std::string(table.Name(*symbol)) : "";
  }
};

using Classes = testing::Types<Elf32, Elf64>;
TYPED_TEST_SUITE(ElfSymbolTableTest, Classes);

TYPED_TEST(ElfSymbolTableTest, SymtabIsPreferredAndDynsymIsTheFallback) {
  const Symbol local{"local_fn", 0x1000, 0x20, STB_LOCAL};
  const Symbol exported{"exported_fn", 0x1000, 0x20};
  auto both = this->Parse({TypeParam::kMachine, {local}, {exported}, {}});
  ASSERT_NE(both, nullptr);
  EXPECT_TRUE(both->from_symtab());
  EXPECT_EQ(this->NameAt(*both, 0x1010), "local_fn");
  auto dynamic_only = this->Parse({TypeParam::kMachine, {}, {exported}, {}});
  ASSERT_NE(dynamic_only, nullptr);
  EXPECT_FALSE(dynamic_only->from_symtab());
  EXPECT_EQ(this->NameAt(*dynamic_only, 0x1010), "exported_fn");
  EXPECT_EQ(this->Parse({TypeParam::kMachine, {}, {}, {}}), nullptr);
}

TYPED_TEST(ElfSymbolTableTest, NamesAddressesByFunctionExtent) {
  auto table = this->Parse({TypeParam::kMachine,
                            {
                                {"first", 0x1000, 0x10},
                                {"second", 0x1020, 0x10},
                                {"data_object", 0x1040, 0x10, STB_GLOBAL, STT_OBJECT},
                                {"undefined", 0x1060, 0x10, STB_GLOBAL, STT_FUNC, SHN_UNDEF},
                                {"ifunc", 0x1080, 0x10, STB_GLOBAL, STT_GNU_IFUNC},
                                {"weak_alias", 0x10a0, 0x10, STB_WEAK},
                                {"local_alias", 0x10a0, 0x10, STB_LOCAL},
                                {"global_name", 0x10a0, 0x10, STB_GLOBAL},
                                {"assembly", 0x10c0, 0},
                                {"after_assembly", 0x1100, 0x10},
                            },
                            {},
                            {}});
  ASSERT_NE(table, nullptr);
  const struct {
    uint64_t address;
    const char* name;
  } cases[] = {
      {0x0fff, ""},              // before every symbol
      {0x1000, "first"},         // its first byte
      {0x100f, "first"},         // its last byte
      {0x1010, ""},              // the gap between two functions
      {0x1020, "second"},
      {0x1045, ""},              // data, not code
      {0x1065, ""},              // an undefined reference names nothing
      {0x1085, "ifunc"},
      {0x10a5, "global_name"},   // aliases: the global name wins
      {0x10f0, "assembly"},      // a sizeless symbol reaches to the next one
      {0x1100, "after_assembly"},
      {0x1110, ""},              // past the last symbol
  };
  for (const auto& c : cases)
    EXPECT_EQ(this->NameAt(*table, c.address), c.name) << std::hex << c.address;
}

TYPED_TEST(ElfSymbolTableTest, SizelessDynamicSymbolsNameNothing) {
  // In a stripped file the next exported symbol may lie past many unnamed
  // functions, which a sizeless symbol must not swallow.
  auto table = this->Parse({TypeParam::kMachine, {}, {{"_init", 0x1000, 0}, {"f", 0x2000, 8}}, {}});
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(this->NameAt(*table, 0x1800), "");
  EXPECT_EQ(this->NameAt(*table, 0x2004), "f");
}

TYPED_TEST(ElfSymbolTableTest, ArmThumbBitIsNotPartOfTheAddress) {
  const Symbol thumb{"thumb_fn", 0x1001, 0x10};
  auto arm = this->Parse({EM_ARM, {thumb}, {}, {}});
  ASSERT_NE(arm, nullptr);
  EXPECT_EQ(this->NameAt(*arm, 0x1000), "thumb_fn");
  auto other = this->Parse({TypeParam::kMachine, {thumb}, {}, {}});
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(this->NameAt(*other, 0x1000), "");
  EXPECT_EQ(this->NameAt(*other, 0x1001), "thumb_fn");
}

TYPED_TEST(ElfSymbolTableTest, FileMustMatchTheMappedSegments) {
  const std::vector<LoadSegment> loads = {{0, 0x2000, 0, PF_R | PF_X}, {0x3000, 0x100, 0x2000, PF_R | PF_W}};
  const Image image{TypeParam::kMachine, {{"f", 0x1000, 0x10}}, {}, loads};
  EXPECT_NE(this->Parse(image, loads), nullptr);
  auto moved = loads;
  moved[1].vaddr += 0x1000;  // another build of the library
  EXPECT_EQ(this->Parse(image, moved), nullptr);
  EXPECT_EQ(this->Parse(image, {loads[0]}), nullptr);
}

TYPED_TEST(ElfSymbolTableTest, DamagedImagesAreRefused) {
  const Image image{TypeParam::kMachine, {{"f", 0x1000, 0x10}, {"g", 0x2000, 0x10}}, {}, {}};
  const auto good = TypeParam::Build(image);
  ASSERT_NE(ElfSymbolTable::Parse(good.data(), good.size(), {}), nullptr);
  // Every strict prefix loses the section headers, which come last.
  for (size_t size = 0; size < good.size(); ++size) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(ElfSymbolTable::Parse(cut.data(), cut.size(), {}), nullptr) << "size " << size;
  }
  auto other_endian = good;
  other_endian[EI_DATA] = ELFDATA2MSB;
  EXPECT_EQ(ElfSymbolTable::Parse(other_endian.data(), other_endian.size(), {}), nullptr);
  auto no_magic = good;
  no_magic[1] = 'X';
  EXPECT_EQ(ElfSymbolTable::Parse(no_magic.data(), no_magic.size(), {}), nullptr);
}

TYPED_TEST(ElfSymbolTableTest, NamesOutsideTheStringTableAreDropped) {
  // The last name is left unterminated by cutting the string table short.
  auto bytes = TypeParam::Build({TypeParam::kMachine, {{"kept", 0x1000, 0x10}, {"cut", 0x2000, 0x10}}, {}, {}});
  using Ehdr = std::conditional_t<std::is_same_v<TypeParam, Elf32>, Elf32_Ehdr, Elf64_Ehdr>;
  using Shdr = std::conditional_t<std::is_same_v<TypeParam, Elf32>, Elf32_Shdr, Elf64_Shdr>;
  Ehdr ehdr;
  std::memcpy(&ehdr, bytes.data(), sizeof(ehdr));
  Shdr strtab;
  const size_t strtab_at = ehdr.e_shoff + sizeof(Shdr);  // section 1
  std::memcpy(&strtab, bytes.data() + strtab_at, sizeof(strtab));
  strtab.sh_size -= 1;  // drops the NUL after "cut"
  std::memcpy(bytes.data() + strtab_at, &strtab, sizeof(strtab));
  auto table = ElfSymbolTable::Parse(bytes.data(), bytes.size(), {});
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(this->NameAt(*table, 0x1000), "kept");
  EXPECT_EQ(this->NameAt(*table, 0x2000), "");
  EXPECT_EQ(table->size(), 1u);
}

// A file read while another thread cuts it short and restores it, over and
// over: the file is always a prefix of itself, so every read either fails or
// gives the whole table, and none may fault (a mapped file raises SIGBUS for
// a page past its new end).
TEST(ElfFileTest, FileCutShortWhileReadFailsOrReadsWhole) {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 4096u);
  const std::string path = testing::TempDir() + "/elf_cut_" + std::to_string(getpid());
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  const auto whole = ElfSymbolTable::Read(path, {});
  ASSERT_NE(whole, nullptr);

  std::atomic<bool> stop{false};
  std::atomic<long> cuts{0};
  std::thread cutter([&] {
    // Cut points across the file: inside the program headers, the code, the
    // tables at the end.
    const size_t points[] = {100, bytes.size() / 3, bytes.size() / 2, bytes.size() - 64};
    for (size_t i = 0; !stop.load(); ++i) {
      const size_t at = points[i % 4];
      if (ftruncate(fd, static_cast<off_t>(at)) != 0) break;
      if (pwrite(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at)) !=
          static_cast<ssize_t>(bytes.size() - at))
        break;
      cuts.fetch_add(1);
    }
  });
  long failed = 0, whole_reads = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(STRESS_MS);
  while (std::chrono::steady_clock::now() < end || cuts.load() < 100) {
    const auto table = ElfSymbolTable::Read(path, {});
    if (table == nullptr) {
      ++failed;
      continue;
    }
    ++whole_reads;
    if (table->size() != whole->size()) {
      ADD_FAILURE() << "a table of " << table->size() << " symbols, not " << whole->size();
      break;
    }
  }
  stop = true;
  cutter.join();
  close(fd);
  unlink(path.c_str());
  EXPECT_GE(cuts.load(), 100);
  EXPECT_GT(failed + whole_reads, 0);
}

}  // namespace
