// What every process image pays for loading the probe and the library before
// it runs a line: their writable segments. Their state is large (the dump's
// working memory alone is megabytes) and must stay zero-initialised, where the
// kernel hands out zero pages only as they are written. One field with another
// initialiser moves the whole object into the file's data: each exec then maps
// it, and a forked child's resident set grew by 700 KiB from a single `= -1`.
#include <elf.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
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

// The probe's writable memory that a process holds once it has started: the
// pages written. A process image must write only the little of the state it
// uses; a constructor that cleared a large array (an object with member
// initialisers is cleared at load unless it is constant-initialised) wrote
// all 776 KiB of the misuse store in every image, and every fork copied
// their page tables.
struct Resident {
  uint64_t size_kb = 0, rss_kb = 0;
};

// The smaps of /bin/cat run with the probe preloaded, read by cat itself.
std::string smaps_under_probe() {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    setenv("LD_PRELOAD", PROBE_LIBRARY_PATH, 1);
    execl("/bin/cat", "cat", "/proc/self/smaps", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : std::string();
}

// The writable mappings of the file at path, and the anonymous one right
// after them (its zero-initialised part past the file's end).
Resident resident_state(const std::string& smaps, const std::string& path) {
  Resident total;
  std::istringstream lines(smaps);
  std::string line;
  bool counting = false;
  unsigned long last_end = 0;
  while (std::getline(lines, line)) {
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    if (sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) == 3) {
      const size_t slash = line.find('/');
      const std::string name = slash == std::string::npos ? "" : line.substr(slash);
      const bool own = name == path && perms[1] == 'w';
      const bool after_own = name.empty() && perms[1] == 'w' && counting && start == last_end;
      counting = own || after_own;
      last_end = end;
      continue;
    }
    unsigned long kb = 0;
    if (counting && sscanf(line.c_str(), "Size: %lu kB", &kb) == 1) total.size_kb += kb;
    if (counting && sscanf(line.c_str(), "Rss: %lu kB", &kb) == 1) total.rss_kb += kb;
  }
  return total;
}

TEST(ProbeFootprint, StartingWritesLittleOfTheState) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the host's /bin/cat cannot load the probe of another architecture";
#endif
  if (*STACKTALLY_TEST_SANITIZER) GTEST_SKIP() << "a " << STACKTALLY_TEST_SANITIZER << " build";
  char* real = realpath(PROBE_LIBRARY_PATH, nullptr);
  ASSERT_NE(real, nullptr);
  const std::string path = real;
  free(real);
  const std::string smaps = smaps_under_probe();
  ASSERT_FALSE(smaps.empty()) << "cat under the probe did not run";
  const Resident state = resident_state(smaps, path);
  EXPECT_GT(state.size_kb, 4096u) << "the probe's state was not found in the smaps";
  EXPECT_LT(state.rss_kb, 256u) << "of " << state.size_kb << " kB";
}

INSTANTIATE_TEST_SUITE_P(Loaded, Footprint,
                         testing::Values(FootprintCase{"Probe", PROBE_LIBRARY_PATH},
                                         FootprintCase{"Library", STACKTALLY_LIBRARY_PATH}),
                         [](const testing::TestParamInfo<FootprintCase>& info) { return std::string(info.param.name); });

}  // namespace
