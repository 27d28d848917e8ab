// The built library's load-time initialisers run in .init_array order: the
// set-up (ctor) must come before the initialiser that registers the table's
// teardown. Read both from the file and check their places.
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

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

// The order of .init_array, and where two functions of the file stand in it
// (-1 when absent).
struct InitOrder {
  std::vector<uint64_t> entries;
  int set_up = -1;
  int register_teardown = -1;
};

// On 32-bit ARM the low bit of a code address marks Thumb code.
uint64_t CodeAddress(uint64_t address) { return address & ~uint64_t{1}; }

template <typename Elf>
testing::AssertionResult Read(const unsigned char* image, size_t size, InitOrder* order) {
  const auto* header = reinterpret_cast<const typename Elf::Ehdr*>(image);
  if (header->e_shoff == 0 ||
      header->e_shoff + size_t{header->e_shnum} * sizeof(typename Elf::Shdr) > size) {
    return testing::AssertionFailure() << "no section headers";
  }
  const auto* sections = reinterpret_cast<const typename Elf::Shdr*>(image + header->e_shoff);
  const typename Elf::Shdr* init_array = nullptr;
  const typename Elf::Shdr* symtab = nullptr;
  for (unsigned i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type == SHT_INIT_ARRAY) init_array = &sections[i];
    if (sections[i].sh_type == SHT_SYMTAB) symtab = &sections[i];
  }
  if (init_array == nullptr) return testing::AssertionFailure() << "no .init_array";
  if (symtab == nullptr) return testing::AssertionFailure() << "no .symtab (stripped?)";
  if (init_array->sh_offset + init_array->sh_size > size ||
      symtab->sh_offset + symtab->sh_size > size || symtab->sh_link >= header->e_shnum) {
    return testing::AssertionFailure() << "malformed sections";
  }
  const auto* slots = reinterpret_cast<const typename Elf::Addr*>(image + init_array->sh_offset);
  for (size_t i = 0; i < init_array->sh_size / sizeof(typename Elf::Addr); ++i) {
    order->entries.push_back(CodeAddress(slots[i]));
  }

  const typename Elf::Shdr& strings = sections[symtab->sh_link];
  const auto* symbols = reinterpret_cast<const typename Elf::Sym*>(image + symtab->sh_offset);
  for (size_t s = 0; s < symtab->sh_size / sizeof(typename Elf::Sym); ++s) {
    if (symbols[s].st_name >= strings.sh_size) continue;
    const std::string name(
        reinterpret_cast<const char*>(image + strings.sh_offset + symbols[s].st_name));
    int* place = nullptr;
    if (name == "_ZN12_GLOBAL__N_14ctorEv") place = &order->set_up;  // (anonymous)::ctor()
    // gcc's name for the initialiser of a source file at a given priority.
    if (name.rfind("_GLOBAL__sub_I", 0) == 0 && name.find("stacktally.cpp") != std::string::npos) {
      place = &order->register_teardown;
    }
    if (place == nullptr) continue;
    for (size_t e = 0; e < order->entries.size(); ++e) {
      if (order->entries[e] == CodeAddress(symbols[s].st_value)) *place = static_cast<int>(e);
    }
  }
  return testing::AssertionSuccess();
}

TEST(InitOrder, TheSetUpRunsBeforeTheTeardownIsRegistered) {
  const int fd = open(STACKTALLY_LIBRARY_PATH, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << STACKTALLY_LIBRARY_PATH << ": " << strerror(errno);
  struct stat info {};
  ASSERT_EQ(fstat(fd, &info), 0);
  const size_t size = static_cast<size_t>(info.st_size);
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  ASSERT_NE(mapping, MAP_FAILED);
  const auto* image = static_cast<const unsigned char*>(mapping);
  ASSERT_EQ(memcmp(image, ELFMAG, SELFMAG), 0);

  InitOrder order;
  if (image[EI_CLASS] == ELFCLASS32) {
    ASSERT_TRUE(Read<Elf32>(image, size, &order));
  } else {
    ASSERT_TRUE(Read<Elf64>(image, size, &order));
  }
  munmap(mapping, size);

  ASSERT_NE(order.set_up, -1) << "ctor is not a load-time initialiser";
  ASSERT_NE(order.register_teardown, -1) << "no initialiser registers the teardown";
  EXPECT_LT(order.set_up, order.register_teardown);
}

}  // namespace
