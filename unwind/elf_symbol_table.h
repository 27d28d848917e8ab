// The function symbols of one ELF file, read once and kept sorted so that a
// lookup is a binary search. Reading allocates; lookups do not, and a table
// never changes once read, so any number of threads may look up at once.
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

// What is known of the file the loader mapped. A file found at the mapped
// object's path is trusted only when it matches one of these: a rebuild with
// the same segment layout (a package upgrade) passes the segment check alone.
struct MappedIdentity {
  std::string build_id;  // the GNU build-id note of the mapped image; empty without one
  bool has_file = false;  // the device and inode the mapping was made from
  uint64_t device = 0;
  uint64_t inode = 0;
};

class ElfSymbolTable {
 public:
  struct Symbol {
    uint64_t address;  // link-time address of the first instruction
    uint64_t size;
    uint32_t name;     // offset into names_
  };

  // Reads path's .symtab, or its .dynsym when it has no .symtab. Null when the
  // file cannot be read, is no ELF file of this machine, has no symbol table,
  // (when segments is not empty) does not match the mapped segments, or (when
  // identity is given) is not the file that identity describes: its build-id
  // when the mapped image has one, else its device and inode.
  //
  // The file is read with pread into buffers bounded by its headers, never
  // mapped, so a file cut short or rewritten meanwhile fails the read (or
  // gives a table of the bytes read) and can never raise SIGBUS.
  static std::unique_ptr<ElfSymbolTable> Read(const std::string& path,
                                              const std::vector<LoadSegment>& segments,
                                              const MappedIdentity* identity = nullptr);
  // The same from an ELF image already in memory.
  static std::unique_ptr<ElfSymbolTable> Parse(const uint8_t* image, size_t size,
                                               const std::vector<LoadSegment>& segments);

  // The function that holds link-time address, or null.
  const Symbol* Find(uint64_t address) const noexcept;
  std::string_view Name(const Symbol& symbol) const noexcept {
    return std::string_view(NameText(symbol));
  }
  // The NUL-terminated name, valid as long as the table.
  const char* NameText(const Symbol& symbol) const noexcept { return names_.data() + symbol.name; }
  size_t size() const noexcept { return symbols_.size(); }
  bool from_symtab() const noexcept { return from_symtab_; }

  // The GNU build-id in a run of ELF notes (a PT_NOTE segment of alignment
  // align), or "" when there is none.
  static std::string BuildIdInNotes(const uint8_t* notes, size_t size, uint64_t align);

  class Source;

 private:
  template <class Traits>
  static std::unique_ptr<ElfSymbolTable> ParseClass(const Source& source,
                                                    const std::vector<LoadSegment>& segments,
                                                    const std::string* build_id);
  static std::unique_ptr<ElfSymbolTable> ParseSource(const Source& source,
                                                     const std::vector<LoadSegment>& segments,
                                                     const std::string* build_id);

  std::vector<Symbol> symbols_;  // sorted by address, one per address
  std::string names_;            // NUL-terminated names, back to back
  bool from_symtab_ = false;
};

}  // namespace unwindstack::internal

#endif  // STACKTALLY_UNWIND_ELF_SYMBOL_TABLE_H
