// What every process image pays for loading the probe and the library before
// it runs a line: their writable segments. Their state is large (the dump's
// working memory alone is megabytes) and must stay zero-initialised, where the
// kernel hands out zero pages only as they are written. One field with another
// initialiser moves the whole object into the file's data: each exec then maps
// it, and a forked child's resident set grew by 700 KiB from a single `= -1`.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Writable {
  bool ok = false;
  uint64_t in_file = 0;    // bytes the file holds for the writable segments
  uint64_t in_memory = 0;  // bytes they take once loaded
};

template <typename Ehdr, typename Phdr>
Writable writable_of(int fd) {
  Writable out;
  Ehdr header{};
  if (pread(fd, &header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) return out;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Phdr segment{};
    const off_t at = static_cast<off_t>(header.e_phoff + i * sizeof(Phdr));
    if (pread(fd, &segment, sizeof(segment), at) != static_cast<ssize_t>(sizeof(segment))) return out;
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0) continue;
    out.in_file += segment.p_filesz;
    out.in_memory += segment.p_memsz;
  }
  out.ok = true;
  return out;
}

Writable writable_segments(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  unsigned char ident[EI_NIDENT] = {};
  Writable out;
  if (pread(fd, ident, sizeof(ident), 0) == static_cast<ssize_t>(sizeof(ident))) {
    out = ident[EI_CLASS] == ELFCLASS64 ? writable_of<Elf64_Ehdr, Elf64_Phdr>(fd)
                                        : writable_of<Elf32_Ehdr, Elf32_Phdr>(fd);
  }
  close(fd);
  return out;
}

struct FootprintCase {
  const char* name;
  const char* path;
};

class Footprint : public testing::TestWithParam<FootprintCase> {};

TEST_P(Footprint, LargeStateIsZeroPagesNotFileData) {
  // A sanitizer's instrumented globals carry their metadata in the file.
  if (*STACKTALLY_TEST_SANITIZER) GTEST_SKIP() << "a " << STACKTALLY_TEST_SANITIZER << " build";
  const Writable w = writable_segments(GetParam().path);
  ASSERT_TRUE(w.ok) << GetParam().path;
  // Relocated pointers, the GOT and small tables: tens of KiB at most.
  EXPECT_LT(w.in_file, 64u * 1024) << "initialised data in " << GetParam().path;
  // And the state is there all the same: a check that reads nothing passes no more.
  EXPECT_GT(w.in_memory, 256u * 1024);
}

INSTANTIATE_TEST_SUITE_P(Loaded, Footprint,
                         testing::Values(FootprintCase{"Probe", PROBE_LIBRARY_PATH},
                                         FootprintCase{"Library", STACKTALLY_LIBRARY_PATH}),
                         [](const testing::TestParamInfo<FootprintCase>& info) { return std::string(info.param.name); });

}  // namespace
