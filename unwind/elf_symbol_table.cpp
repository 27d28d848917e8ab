// A small ELF reader: section headers, one symbol table and its string table,
// every offset checked against the image size, since the file on disk is
// whatever happens to be there now.
#include "elf_symbol_table.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace unwindstack::internal {
namespace {

struct Elf32Traits {
  using Ehdr = Elf32_Ehdr;
  using Phdr = Elf32_Phdr;
  using Shdr = Elf32_Shdr;
  using Sym = Elf32_Sym;
  static unsigned Type(const Sym& s) { return ELF32_ST_TYPE(s.st_info); }
  static unsigned Bind(const Sym& s) { return ELF32_ST_BIND(s.st_info); }
};

struct Elf64Traits {
  using Ehdr = Elf64_Ehdr;
  using Phdr = Elf64_Phdr;
  using Shdr = Elf64_Shdr;
  using Sym = Elf64_Sym;
  static unsigned Type(const Sym& s) { return ELF64_ST_TYPE(s.st_info); }
  static unsigned Bind(const Sym& s) { return ELF64_ST_BIND(s.st_info); }
};

// Whether [offset, offset + count * size) lies inside an image of image_size
// bytes, without overflowing.
bool Fits(uint64_t offset, uint64_t count, uint64_t size, uint64_t image_size) {
  if (offset > image_size) return false;
  if (size != 0 && count > (image_size - offset) / size) return false;
  return true;
}

template <class T>
T Load(const uint8_t* image, uint64_t offset) {
  T value;  // the image need not be aligned for T
  std::memcpy(&value, image + offset, sizeof(T));
  return value;
}

// Global names win over weak ones, and those over local aliases at the same
// address; among equals the wider symbol.
int BindRank(unsigned bind) {
  switch (bind) {
    case STB_GLOBAL: return 0;
    case STB_WEAK: return 1;
    default: return 2;
  }
}

}  // namespace

template <class Traits>
std::unique_ptr<ElfSymbolTable> ElfSymbolTable::ParseClass(
    const uint8_t* image, size_t size, const std::vector<LoadSegment>& segments) {
  using Ehdr = typename Traits::Ehdr;
  using Phdr = typename Traits::Phdr;
  using Shdr = typename Traits::Shdr;
  using Sym = typename Traits::Sym;
  if (size < sizeof(Ehdr)) return nullptr;
  const auto ehdr = Load<Ehdr>(image, 0);
  // Bit 0 of an ARM function symbol says Thumb code; it is not part of the address.
  const bool thumb_bit = ehdr.e_machine == EM_ARM;

  if (!segments.empty()) {
    if (ehdr.e_phentsize != sizeof(Phdr) ||
        !Fits(ehdr.e_phoff, ehdr.e_phnum, sizeof(Phdr), size))
      return nullptr;
    std::vector<LoadSegment> loads;
    for (unsigned i = 0; i < ehdr.e_phnum; ++i) {
      const auto ph = Load<Phdr>(image, ehdr.e_phoff + uint64_t{i} * sizeof(Phdr));
      if (ph.p_type == PT_LOAD) loads.push_back({ph.p_vaddr, ph.p_memsz, ph.p_offset, ph.p_flags});
    }
    if (loads != segments) return nullptr;
  }

  if (ehdr.e_shentsize != sizeof(Shdr) || ehdr.e_shnum == 0 ||
      !Fits(ehdr.e_shoff, ehdr.e_shnum, sizeof(Shdr), size))
    return nullptr;
  auto section = [&](unsigned i) {
    return Load<Shdr>(image, ehdr.e_shoff + uint64_t{i} * sizeof(Shdr));
  };
  int symtab = -1, dynsym = -1;
  for (unsigned i = 0; i < ehdr.e_shnum; ++i) {
    const auto sh = section(i);
    if (sh.sh_type == SHT_SYMTAB && symtab < 0) symtab = static_cast<int>(i);
    if (sh.sh_type == SHT_DYNSYM && dynsym < 0) dynsym = static_cast<int>(i);
  }
  const int chosen = symtab >= 0 ? symtab : dynsym;
  if (chosen < 0) return nullptr;
  const auto sh = section(static_cast<unsigned>(chosen));
  if (sh.sh_link >= ehdr.e_shnum || sh.sh_entsize != sizeof(Sym)) return nullptr;
  const auto strtab = section(sh.sh_link);
  if (strtab.sh_type != SHT_STRTAB || !Fits(strtab.sh_offset, strtab.sh_size, 1, size) ||
      !Fits(sh.sh_offset, sh.sh_size / sizeof(Sym), sizeof(Sym), size))
    return nullptr;
  const char* strings = reinterpret_cast<const char*>(image + strtab.sh_offset);
  const uint64_t strings_size = strtab.sh_size;

  struct Candidate {
    uint64_t address, size;
    uint32_t name;
    int rank;
  };
  std::vector<Candidate> candidates;
  auto table = std::unique_ptr<ElfSymbolTable>(new ElfSymbolTable);
  table->from_symtab_ = chosen == symtab;
  const uint64_t count = sh.sh_size / sizeof(Sym);
  for (uint64_t i = 1; i < count; ++i) {
    const auto sym = Load<Sym>(image, sh.sh_offset + i * sizeof(Sym));
    const unsigned type = Traits::Type(sym);
    if (type != STT_FUNC && type != STT_GNU_IFUNC) continue;
    if (sym.st_shndx == SHN_UNDEF || sym.st_value == 0 || sym.st_name >= strings_size) continue;
    if (sym.st_size == 0 && chosen != symtab) continue;
    const char* name = strings + sym.st_name;
    const size_t length = strnlen(name, strings_size - sym.st_name);
    if (length == 0 || length == strings_size - sym.st_name) continue;  // unterminated
    uint64_t address = sym.st_value;
    if (thumb_bit) address &= ~uint64_t{1};
    const auto offset = static_cast<uint32_t>(table->names_.size());
    if (table->names_.size() + length + 1 > UINT32_MAX) break;
    table->names_.append(name, length);
    table->names_.push_back('\0');
    candidates.push_back({address, sym.st_size, offset, BindRank(Traits::Bind(sym))});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.address != b.address) return a.address < b.address;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.size > b.size;
  });
  table->symbols_.reserve(candidates.size());
  for (const auto& c : candidates) {
    if (!table->symbols_.empty() && table->symbols_.back().address == c.address) continue;
    table->symbols_.push_back({c.address, c.size, c.name});
  }
  table->names_.shrink_to_fit();
  return table;
}

std::unique_ptr<ElfSymbolTable> ElfSymbolTable::Parse(const uint8_t* image, size_t size,
                                                      const std::vector<LoadSegment>& segments) {
  if (size < EI_NIDENT || std::memcmp(image, ELFMAG, SELFMAG) != 0 ||
      image[EI_DATA] != ELFDATA2LSB)
    return nullptr;
  if (image[EI_CLASS] == ELFCLASS32) return ParseClass<Elf32Traits>(image, size, segments);
  if (image[EI_CLASS] == ELFCLASS64) return ParseClass<Elf64Traits>(image, size, segments);
  return nullptr;
}

std::unique_ptr<ElfSymbolTable> ElfSymbolTable::Read(const std::string& path,
                                                     const std::vector<LoadSegment>& segments) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    close(fd);
    return nullptr;
  }
  const auto size = static_cast<size_t>(st.st_size);
  void* image = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (image == MAP_FAILED) return nullptr;
  auto table = Parse(static_cast<const uint8_t*>(image), size, segments);
  munmap(image, size);
  return table;
}

const ElfSymbolTable::Symbol* ElfSymbolTable::Find(uint64_t address) const noexcept {
  auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                             [](uint64_t a, const Symbol& s) { return a < s.address; });
  if (it == symbols_.begin()) return nullptr;
  const Symbol& symbol = *--it;
  // A symbol of unknown size (hand-written assembly) reaches to the next one;
  // sizeless symbols of a stripped file are left out when read, since there
  // the next symbol may be far away across functions that have no name.
  if (symbol.size == 0) return &symbol;
  return address - symbol.address < symbol.size ? &symbol : nullptr;
}

}  // namespace unwindstack::internal
