// dump_backtraces(dir) into a directory that others write into too: whatever
// is planted at the record file's name (a link, a hard link, a FIFO, a
// directory, a file of another uid) is neither followed, nor emptied, nor
// written, and does not hold the dump; the process's own earlier record file
// is replaced whole.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump_expect.h"
#include "file_text.h"
#include "temp_dir.h"

namespace {

constexpr char kTheirs[] = "someone else's bytes\n";

struct Planted {
  const char* name;
  bool needs_root;  // to make a file of another uid
  // Makes what lies at `at` before the dump; `victim` holds kTheirs.
  void (*plant)(const std::string& at, const std::string& victim);
  bool record_written;  // the dump's groups end up at the name
};

void write_text(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

const Planted kCases[] = {
    {"SymlinkToAFile", false,
     [](const std::string& at, const std::string& victim) { ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0); },
     false},
    {"SymlinkToNowhere", false,
     [](const std::string& at, const std::string& victim) {
       ASSERT_EQ(symlink((victim + ".made-through-the-link").c_str(), at.c_str()), 0);
     },
     false},
    {"HardLinkToAFile", false,
     [](const std::string& at, const std::string& victim) { ASSERT_EQ(link(victim.c_str(), at.c_str()), 0); },
     false},
    {"Fifo", false, [](const std::string& at, const std::string&) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); },
     false},
    {"Directory", false, [](const std::string& at, const std::string&) { ASSERT_EQ(mkdir(at.c_str(), 0777), 0); },
     false},
    {"FileOfAnotherUid", true,
     [](const std::string& at, const std::string&) {
       write_text(at, kTheirs);
       ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
     },
     false},
    {"OwnEarlierRecordFile", false,
     [](const std::string& at, const std::string&) { write_text(at, std::string(10000, 'x')); }, true},
};

class PlantedAtTheRecordName : public ::testing::TestWithParam<Planted> {};

TEST_P(PlantedAtTheRecordName, IsLeftAsItWasOrReplacedWhenItIsOurs) {
  const Planted& c = GetParam();
  if (c.needs_root && geteuid() != 0) GTEST_SKIP() << "a file of another uid takes root to make";
  TempDir dir("stacktally-planted");
  ASSERT_TRUE(dir.ok());
  const std::string victim = dir.path("victim");
  write_text(victim, kTheirs);
  const std::string at = dir.path("track_u" + std::to_string(getuid()) + "_p" + std::to_string(getpid()));
  c.plant(at, victim);
  struct stat before {};
  ASSERT_EQ(lstat(at.c_str(), &before), 0);

  const dump_test::Stack stack = {{"planted_alpha", 1}, {"planted_root", 0}};
  dump_test::put_stack(0, stack);
  // A FIFO opened for writing would wait for a reader for ever: the test
  // would hang here rather than fail, so a watchdog ends it.
  alarm(30);
  dump_backtraces(dir.path().c_str());
  alarm(0);
  clear_backtraces();

  EXPECT_EQ(read_file(victim), kTheirs);
  EXPECT_FALSE(exists(victim + ".made-through-the-link"));
  struct stat after {};
  ASSERT_EQ(lstat(at.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
  if (c.record_written) {
    EXPECT_EQ(read_file(at), dump_test::block_bytes(1, stack));
  } else if (S_ISREG(after.st_mode)) {
    EXPECT_EQ(read_file(at), kTheirs);
  } else if (S_ISDIR(after.st_mode)) {
    EXPECT_EQ(rmdir(at.c_str()), 0) << "something was written into the planted directory";
  }
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedAtTheRecordName, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
