// A small ELF reader: section headers, one symbol table and its string table,
// every offset checked against the image size, since the file on disk is
// whatever happens to be there now. Every piece is copied out of its source
// (a file by pread, or an image in memory) into a buffer of its own, bounded
// by the limits below, so a file that shrinks under the reader can only make
// a read come up short.
#include "elf_symbol_table.h"

#include <elf.h>
#include <fcntl.h>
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

// Sizes past which a table is taken for damage rather than read: far above
// what the largest programs have, low enough that a bad header cannot make
// the reader allocate without bound.
constexpr uint64_t kMaxHeaderBytes = 4u << 20;
constexpr uint64_t kMaxTableBytes = 512u << 20;
constexpr uint64_t kMaxNoteBytes = 64u << 10;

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

// Where the bytes come from: an image in memory or an open file. Read copies
// exactly size bytes at offset, or fails; nothing else touches the source.
class ElfSymbolTable::Source {
 public:
  static Source Memory(const uint8_t* image, size_t size) { return Source(image, size, -1); }
  static Source File(int fd, uint64_t size) { return Source(nullptr, size, fd); }

  uint64_t size() const { return size_; }

  bool Read(uint64_t offset, uint64_t count, void* out) const {
    if (!Fits(offset, count, 1, size_)) return false;
    if (count == 0) return true;  // an empty table's buffer may be null
    if (image_ != nullptr) {
      std::memcpy(out, image_ + offset, count);
      return true;
    }
    auto* to = static_cast<uint8_t*>(out);
    while (count > 0) {
      const ssize_t n = pread(fd_, to, count, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // cut short since fstat, or unreadable
      to += n;
      offset += static_cast<uint64_t>(n);
      count -= static_cast<uint64_t>(n);
    }
    return true;
  }

  template <class T>
  bool ReadArray(uint64_t offset, uint64_t count, uint64_t limit, std::vector<T>& out) const {
    if (count > limit / sizeof(T) || !Fits(offset, count, sizeof(T), size_)) return false;
    out.resize(count);
    return Read(offset, count * sizeof(T), out.data());
  }

 private:
  Source(const uint8_t* image, uint64_t size, int fd) : image_(image), size_(size), fd_(fd) {}
  const uint8_t* image_;
  uint64_t size_;
  int fd_;
};

std::string ElfSymbolTable::BuildIdInNotes(const uint8_t* notes, size_t size, uint64_t align) {
  // Each note: name size, descriptor size, type, then the name and the
  // descriptor, each padded to the segment's alignment, 4 or 8 (the header is
  // the same in both classes).
  const uint64_t pad = align == 8 ? 7 : 3;
  size_t at = 0;
  while (size - at >= 12) {
    uint32_t header[3];
    std::memcpy(header, notes + at, sizeof(header));
    const uint64_t name_size = (uint64_t{header[0]} + pad) & ~pad;
    const uint64_t desc_size = (uint64_t{header[1]} + pad) & ~pad;
    at += 12;
    if (name_size > size - at || desc_size > size - at - name_size) break;
    if (header[2] == NT_GNU_BUILD_ID && header[0] == 4 && std::memcmp(notes + at, "GNU", 4) == 0 &&
        header[1] != 0)
      return std::string(reinterpret_cast<const char*>(notes + at + name_size), header[1]);
    at += name_size + desc_size;
  }
  return {};
}

template <class Traits>
std::unique_ptr<ElfSymbolTable> ElfSymbolTable::ParseClass(
    const Source& source, const std::vector<LoadSegment>& segments, const std::string* build_id) {
  using Ehdr = typename Traits::Ehdr;
  using Phdr = typename Traits::Phdr;
  using Shdr = typename Traits::Shdr;
  using Sym = typename Traits::Sym;
  Ehdr ehdr;
  if (!source.Read(0, sizeof(ehdr), &ehdr)) return nullptr;
  // Bit 0 of an ARM function symbol says Thumb code; it is not part of the address.
  const bool thumb_bit = ehdr.e_machine == EM_ARM;

  if (!segments.empty() || build_id != nullptr) {
    std::vector<Phdr> phdrs;
    if (ehdr.e_phentsize != sizeof(Phdr) ||
        !source.ReadArray(ehdr.e_phoff, ehdr.e_phnum, kMaxHeaderBytes, phdrs))
      return nullptr;
    std::vector<LoadSegment> loads;
    std::string file_build_id;
    for (const auto& ph : phdrs) {
      if (ph.p_type == PT_LOAD) loads.push_back({ph.p_vaddr, ph.p_memsz, ph.p_offset, ph.p_flags});
      if (build_id != nullptr && ph.p_type == PT_NOTE && file_build_id.empty()) {
        std::vector<uint8_t> notes;
        if (source.ReadArray(ph.p_offset, ph.p_filesz, kMaxNoteBytes, notes))
          file_build_id = BuildIdInNotes(notes.data(), notes.size(), ph.p_align);
      }
    }
    if (!segments.empty() && loads != segments) return nullptr;
    if (build_id != nullptr && file_build_id != *build_id) return nullptr;
  }

  std::vector<Shdr> sections;
  if (ehdr.e_shentsize != sizeof(Shdr) || ehdr.e_shnum == 0 ||
      !source.ReadArray(ehdr.e_shoff, ehdr.e_shnum, kMaxHeaderBytes, sections))
    return nullptr;
  int symtab = -1, dynsym = -1;
  for (unsigned i = 0; i < sections.size(); ++i) {
    if (sections[i].sh_type == SHT_SYMTAB && symtab < 0) symtab = static_cast<int>(i);
    if (sections[i].sh_type == SHT_DYNSYM && dynsym < 0) dynsym = static_cast<int>(i);
  }
  const int chosen = symtab >= 0 ? symtab : dynsym;
  if (chosen < 0) return nullptr;
  const Shdr& sh = sections[static_cast<unsigned>(chosen)];
  if (sh.sh_link >= sections.size() || sh.sh_entsize != sizeof(Sym)) return nullptr;
  const Shdr& strtab = sections[sh.sh_link];
  std::vector<char> strings;
  std::vector<Sym> symbols;
  if (strtab.sh_type != SHT_STRTAB ||
      !source.ReadArray(strtab.sh_offset, strtab.sh_size, kMaxTableBytes, strings) ||
      !source.ReadArray(sh.sh_offset, sh.sh_size / sizeof(Sym), kMaxTableBytes, symbols))
    return nullptr;
  const uint64_t strings_size = strings.size();

  struct Candidate {
    uint64_t address, size;
    uint32_t name;
    int rank;
  };
  std::vector<Candidate> candidates;
  auto table = std::unique_ptr<ElfSymbolTable>(new ElfSymbolTable);
  table->from_symtab_ = chosen == symtab;
  for (size_t i = 1; i < symbols.size(); ++i) {
    const Sym& sym = symbols[i];
    const unsigned type = Traits::Type(sym);
    if (type != STT_FUNC && type != STT_GNU_IFUNC) continue;
    if (sym.st_shndx == SHN_UNDEF || sym.st_value == 0 || sym.st_name >= strings_size) continue;
    if (sym.st_size == 0 && chosen != symtab) continue;
    const char* name = strings.data() + sym.st_name;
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

std::unique_ptr<ElfSymbolTable> ElfSymbolTable::ParseSource(
    const Source& source, const std::vector<LoadSegment>& segments, const std::string* build_id) {
  unsigned char ident[EI_NIDENT];
  if (!source.Read(0, sizeof(ident), ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0 ||
      ident[EI_DATA] != ELFDATA2LSB)
    return nullptr;
  if (ident[EI_CLASS] == ELFCLASS32) return ParseClass<Elf32Traits>(source, segments, build_id);
  if (ident[EI_CLASS] == ELFCLASS64) return ParseClass<Elf64Traits>(source, segments, build_id);
  return nullptr;
}

std::unique_ptr<ElfSymbolTable> ElfSymbolTable::Parse(const uint8_t* image, size_t size,
                                                      const std::vector<LoadSegment>& segments) {
  return ParseSource(Source::Memory(image, size), segments, nullptr);
}

std::unique_ptr<ElfSymbolTable> ElfSymbolTable::Read(const std::string& path,
                                                     const std::vector<LoadSegment>& segments,
                                                     const MappedIdentity* identity) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  struct stat st;
  std::unique_ptr<ElfSymbolTable> table;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  // Identity is checked on the descriptor that is read, so that a rename
  // between a check and the read cannot slip another file in.
  bool trusted = identity == nullptr || !identity->build_id.empty();
  if (regular && identity != nullptr && identity->build_id.empty() && identity->has_file)
    trusted = static_cast<uint64_t>(st.st_dev) == identity->device &&
              static_cast<uint64_t>(st.st_ino) == identity->inode;
  if (regular && trusted) {
    const std::string* build_id =
        identity != nullptr && !identity->build_id.empty() ? &identity->build_id : nullptr;
    table = ParseSource(Source::File(fd, static_cast<uint64_t>(st.st_size)), segments, build_id);
  }
  close(fd);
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
