// The function symbols of one ELF file, read once and kept sorted so that a
// lookup is a binary search. Reading allocates; lookups do not.
#ifndef STACKTALLY_UNWIND_ELF_SYMBOL_TABLE_H
#define STACKTALLY_UNWIND_ELF_SYMBOL_TABLE_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace unwindstack::internal {

// What the loader mapped of one segment; a file whose PT_LOAD headers disagree
// with these is not the one in memory, and its symbols would lie.
struct LoadSegment {
  uint64_t vaddr = 0;
  uint64_t memsz = 0;
  uint64_t offset = 0;
  uint32_t flags = 0;
  friend bool operator==(const LoadSegment&, const LoadSegment&) = default;
};

class ElfSymbolTable {
 public:
  struct Symbol {
    uint64_t address;  // link-time address of the first instruction
    uint64_t size;
    uint32_t name;     // offset into names_
  };

  // Reads path's .symtab, or its .dynsym when it has no .symtab. Null when the
  // file cannot be read, is no ELF file of this machine, has no symbol table, or
  // (when segments is not empty) does not match the mapped segments.
  static std::unique_ptr<ElfSymbolTable> Read(const std::string& path,
                                              const std::vector<LoadSegment>& segments);
  // The same from an ELF image already in memory.
  static std::unique_ptr<ElfSymbolTable> Parse(const uint8_t* image, size_t size,
                                               const std::vector<LoadSegment>& segments);

  // The function that holds link-time address, or null.
  const Symbol* Find(uint64_t address) const noexcept;
  std::string_view Name(const Symbol& symbol) const noexcept {
    return std::string_view(names_.data() + symbol.name);
  }
  size_t size() const noexcept { return symbols_.size(); }
  bool from_symtab() const noexcept { return from_symtab_; }

 private:
  template <class Traits>
  static std::unique_ptr<ElfSymbolTable> ParseClass(const uint8_t* image, size_t size,
                                                    const std::vector<LoadSegment>& segments);

  std::vector<Symbol> symbols_;  // sorted by address, one per address
  std::string names_;            // NUL-terminated names, back to back
  bool from_symtab_ = false;
};

}  // namespace unwindstack::internal

#endif  // STACKTALLY_UNWIND_ELF_SYMBOL_TABLE_H
