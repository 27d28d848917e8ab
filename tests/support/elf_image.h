// A read-only view of an ELF file's sections and symbols, for tests that check
// what the linker made of the built library. ELF32 (armhf) and ELF64 alike.
//
//   ElfImage image(STACKTALLY_LIBRARY_PATH);
//   ASSERT_TRUE(image.ok()) << image.error();
//   std::vector<ElfImage::Symbol> symbols;
//   ASSERT_TRUE(image.symbols(SHT_DYNSYM, &symbols)) << image.error();
#ifndef TESTS_SUPPORT_ELF_IMAGE_H
#define TESTS_SUPPORT_ELF_IMAGE_H

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

// Maps a whole ELF file read-only and copies symbols or address words out of its sections. The
// constructor opens, maps and checks the identification bytes; a failure there is left in error_,
// so callers test ok() before reading. Each public read picks the 32-bit or 64-bit layout from the
// class byte, finds the first section of the wanted type, checks that it lies within the file, and
// appends its entries to the caller's vector. A failed read also sets error_, which makes ok()
// false and stops later reads on the same object.
class ElfImage {
 public:
  struct Symbol {
    std::string name;
    // Kept as stored in the file, so a Thumb function's value still has its low mode bit set.
    uint64_t value = 0;
    uint16_t section = SHN_UNDEF;
    unsigned bind = 0;
    unsigned visibility = 0;
    unsigned type = STT_NOTYPE;
    uint64_t size = 0;
  };

  explicit ElfImage(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error_ = std::string(path) + ": " + strerror(errno);
      return;
    }
    struct stat info {};
    // The identification bytes must be there before they are examined below; a shorter file stays
    // unmapped and is reported as such.
    if (fstat(fd, &info) == 0 && info.st_size >= EI_NIDENT) {
      size_ = static_cast<size_t>(info.st_size);
      void* mapping = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (mapping != MAP_FAILED) image_ = static_cast<const unsigned char*>(mapping);
    }
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    if (image_ == nullptr) {
      error_ = std::string(path) + ": cannot be mapped";
    } else if (memcmp(image_, ELFMAG, SELFMAG) != 0 ||
               (image_[EI_CLASS] != ELFCLASS32 && image_[EI_CLASS] != ELFCLASS64)) {
      error_ = std::string(path) + ": not an ELF file";
    }
  }
  ~ElfImage() {
    // A mapped file that proved not to be ELF is unmapped here too, since image_ is set before the
    // check.
    if (image_ != nullptr) munmap(const_cast<unsigned char*>(image_), size_);
  }
  // The object owns its mapping; a copy would unmap the same pages twice.
  ElfImage(const ElfImage&) = delete;
  ElfImage& operator=(const ElfImage&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The symbols of the first section of section_type (SHT_DYNSYM, SHT_SYMTAB).
  bool symbols(uint32_t section_type, std::vector<Symbol>* out) {
    // After a failure is_64() is false, so the 32-bit reader runs, but it returns at its ok()
    // check without touching the image.
    return is_64() ? read_symbols<Elf64>(section_type, out) : read_symbols<Elf32>(section_type, out);
  }

  // The words of the first section of section_type (SHT_INIT_ARRAY, ...), each
  // an address of the target's size.
  bool addresses(uint32_t section_type, std::vector<uint64_t>* out) {
    return is_64() ? read_addresses<Elf64>(section_type, out)
                   : read_addresses<Elf32>(section_type, out);
  }

 private:
  struct Elf32 {
    using Ehdr = Elf32_Ehdr;
    using Shdr = Elf32_Shdr;
    using Sym = Elf32_Sym;
    using Addr = Elf32_Addr;
  };
  struct Elf64 {
    using Ehdr = Elf64_Ehdr;
    using Shdr = Elf64_Shdr;
    using Sym = Elf64_Sym;
    using Addr = Elf64_Addr;
  };

  bool is_64() const { return ok() && image_[EI_CLASS] == ELFCLASS64; }

  bool fail(const char* why) {
    error_ = why;
    return false;
  }

  template <typename Elf>
  const typename Elf::Shdr* section_headers() {
    const auto* header = reinterpret_cast<const typename Elf::Ehdr*>(image_);
    // The constructor vouches only for the identification bytes, so the full header's size is
    // checked here. An e_shoff of 0 means the file has no section header table.
    if (size_ < sizeof(*header) || header->e_shoff == 0 ||
        header->e_shoff + size_t{header->e_shnum} * sizeof(typename Elf::Shdr) > size_) {
      return nullptr;
    }
    return reinterpret_cast<const typename Elf::Shdr*>(image_ + header->e_shoff);
  }

  template <typename Elf>
  const typename Elf::Shdr* find(uint32_t section_type) {
    const typename Elf::Shdr* sections = section_headers<Elf>();
    if (sections == nullptr) return nullptr;
    const unsigned count = reinterpret_cast<const typename Elf::Ehdr*>(image_)->e_shnum;
    for (unsigned i = 0; i < count; ++i) {
      if (sections[i].sh_type != section_type) continue;
      // A first match that runs past the end of the file ends the search; later sections of the
      // same type are not tried.
      if (sections[i].sh_offset + sections[i].sh_size > size_) return nullptr;
      return &sections[i];
    }
    return nullptr;
  }

  template <typename Elf>
  bool read_symbols(uint32_t section_type, std::vector<Symbol>* out) {
    if (!ok()) return false;
    const typename Elf::Shdr* table = find<Elf>(section_type);
    if (table == nullptr) return fail("no such symbol table, or a malformed one");
    const unsigned count = reinterpret_cast<const typename Elf::Ehdr*>(image_)->e_shnum;
    // In a symbol table's header, sh_link is the index of the section that holds its names.
    if (table->sh_link >= count) return fail("symbol table without its string table");
    const typename Elf::Shdr& strings = section_headers<Elf>()[table->sh_link];
    if (strings.sh_offset + strings.sh_size > size_) return fail("malformed string table");
    const auto* symbols = reinterpret_cast<const typename Elf::Sym*>(image_ + table->sh_offset);
    // Division drops a trailing partial entry: 100 bytes of 24-byte ELF64 symbols give 4.
    for (size_t s = 0; s < table->sh_size / sizeof(typename Elf::Sym); ++s) {
      const typename Elf::Sym& symbol = symbols[s];
      if (symbol.st_name >= strings.sh_size) return fail("symbol name out of range");
      // Values follow the field order of Symbol. st_info packs two fields: 0x12 gives bind 1
      // (global) and type 2 (function). The name is copied, so it outlives the mapping.
      out->push_back(Symbol{
          reinterpret_cast<const char*>(image_ + strings.sh_offset + symbol.st_name),
          symbol.st_value, symbol.st_shndx, static_cast<unsigned>(symbol.st_info >> 4),
          static_cast<unsigned>(symbol.st_other & 0x3),
          static_cast<unsigned>(symbol.st_info & 0xf), symbol.st_size});
    }
    return true;
  }

  template <typename Elf>
  bool read_addresses(uint32_t section_type, std::vector<uint64_t>* out) {
    if (!ok()) return false;
    const typename Elf::Shdr* section = find<Elf>(section_type);
    if (section == nullptr) return fail("no such section, or a malformed one");
    const auto* words = reinterpret_cast<const typename Elf::Addr*>(image_ + section->sh_offset);
    for (size_t i = 0; i < section->sh_size / sizeof(typename Elf::Addr); ++i) {
      // ELF32 words widen to 64 bits. They are the file's contents, with no relocation applied.
      out->push_back(words[i]);
    }
    return true;
  }

  const unsigned char* image_ = nullptr;
  size_t size_ = 0;
  std::string error_;
};

#endif  // TESTS_SUPPORT_ELF_IMAGE_H
