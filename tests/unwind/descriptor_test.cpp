// The walker lives in programs whose descriptors someone is tracking, so it
// must keep no descriptor and leave the program's alone: a program that puts
// its own files at fixed numbers (or closes everything it did not open) and
// then unwinds, through signal frames and code without unwind tables, must
// find its files as it left them, with its stacks recorded. Each case runs in
// a fresh program, since a walker sets itself up once per process; memcheck
// runs the tracker's program too, and the wrapper runs a shell that uses the
// numbers the walker once kept.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Output {
  std::string text;
  int status = -1;
  std::vector<std::string> lines(const std::string& key) const {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key + " ", 0) == 0) found.push_back(line.substr(key.size() + 1));
    return found;
  }
};

// Runs command with nothing open but standard input and its output, so that
// every other descriptor the program finds is one it or its libraries made.
Output RunCommand(const std::string& command) {
  Output out;
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return out;
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_ends[1], 1);
    dup2(pipe_ends[1], 2);
    close_range(3, ~0U, 0);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_ends[1]);
  char buffer[512];
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof(buffer))) > 0;)
    out.text.append(buffer, static_cast<size_t>(got));
  close(pipe_ends[0]);
  int status = -1;
  if (child > 0 && waitpid(child, &status, 0) == child) out.status = status;
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/unwind-descriptors-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf " + path_).c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Emulated(const std::string& program) {
  return *UNWIND_TEST_EMULATOR ? std::string(UNWIND_TEST_EMULATOR) + " " + program : program;
}

bool HaveValgrind() { return std::system("valgrind --version >/dev/null 2>&1") == 0; }

// Why memcheck cannot run a case here, or null.
const char* NoMemcheck() {
  if (*UNWIND_TEST_EMULATOR) return "memcheck does not run programs of the emulated target";
  if (UNWIND_TEST_SANITIZED) return "memcheck does not run sanitizer builds";
  if (!HaveValgrind()) return "valgrind is not installed (scripts/install-deps.sh installs it)";
  return nullptr;
}

class ProgramDescriptorsTest : public testing::TestWithParam<const char*> {};

TEST_P(ProgramDescriptorsTest, UnwindingLeavesTheProgramsFilesAlone) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const Output run =
      RunCommand(Emulated(DESCRIPTOR_PROBE_PATH) + " " + GetParam() + " " + dir.path());
  ASSERT_EQ(run.status, 0) << run.text;
  EXPECT_EQ(run.lines("placed").size(), 2u) << run.text;
  EXPECT_TRUE(run.lines("fault").empty()) << run.text;
  EXPECT_TRUE(run.lines("pipe").empty()) << run.text;
  EXPECT_EQ(run.lines("writes"), std::vector<std::string>{"0"}) << run.text;
}

// dup2: the program dup2's its files over the numbers that were the lowest free
// ones when the unwinder started (a shell's `exec 3<file`).
// close-all: it closes every descriptor above 2 (closefrom), then opens its
// files, which take the lowest numbers.
INSTANTIATE_TEST_SUITE_P(Programs, ProgramDescriptorsTest, testing::Values("dup2", "close-all"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "dup2" ? "Dup2OverLowestNumbers"
                                                                    : "CloseAllThenOpen";
                         });

// The tracker's own program, bare and under memcheck: its files at 3-6, 256
// and 257 stay as they were, no descriptor of the library's appears, and the
// record file holds the stacks through the code without unwind tables.
class TrackerProgramTest : public testing::TestWithParam<bool> {};

TEST_P(TrackerProgramTest, FilesStayAndStacksAreRecorded) {
  const bool memcheck = GetParam();
  if (memcheck && NoMemcheck() != nullptr) GTEST_SKIP() << NoMemcheck();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string program = std::string(TRACKER_PROGRAM_PATH) + " " + dir.path();
  const Output run = RunCommand(memcheck ? "valgrind -q --error-exitcode=99 " + program : Emulated(program));
  ASSERT_EQ(run.status, 0) << run.text;
  EXPECT_TRUE(run.lines("fault").empty()) << run.text;
  const std::vector<std::string> record = run.lines("record");
  ASSERT_EQ(record.size(), 1u) << run.text;
  const std::string stacks = ReadFile(record[0]);
#if defined(__arm__)
  // The 32-bit ARM walker (the compiler runtime's, over .ARM.exidx) ends a
  // stack before the first frame that has no unwind table: here right after
  // the library's own frames, so no stack is left to record.
  GTEST_SKIP() << "no stack through code without unwind tables on 32-bit ARM";
#endif
  EXPECT_NE(stacks.find("record_without_tables"), std::string::npos) << stacks;
  // The frames of main, reached by the frame pointer, from the main thread's
  // recordings; the new threads' reach their start routine.
  EXPECT_NE(stacks.find("main"), std::string::npos) << stacks;
  EXPECT_NE(stacks.find("record_in_thread"), std::string::npos) << stacks;
}

INSTANTIATE_TEST_SUITE_P(Runs, TrackerProgramTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "UnderMemcheck" : "Bare";
                         });

// The wrapper's probe and tracker keep nothing at 256 and 257 either: a
// shell's redirections there write the user's data where it asked.
TEST(WrappedProgramTest, ShellFilesAt256And257GetTheirData) {
  if (*UNWIND_TEST_EMULATOR) GTEST_SKIP() << "the wrapper's programs run on the host";
  const std::string script =
      "'exec 256>f; echo data >&256; exec 257>g; echo x >&257; exec 256>&- 257>&-'";
  std::string contents[2];
  for (int wrapped = 0; wrapped < 2; ++wrapped) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string shell = "cd " + dir.path() + " && ";
    const Output run = RunCommand(shell + (wrapped ? std::string(STACKTALLY_RUN_PATH) + " -o " + dir.path() +
                                                  "/out -- bash -c " + script
                                            : "bash -c " + script));
    ASSERT_EQ(run.status, 0) << run.text;
    contents[wrapped] = ReadFile(dir.path() + "/f") + "|" + ReadFile(dir.path() + "/g");
  }
  EXPECT_EQ(contents[0], "data\n|x\n");
  EXPECT_EQ(contents[1], contents[0]);
}

TEST(WrappedProgramTest, MemcheckFindsNothingOfTheProbe) {
  if (NoMemcheck() != nullptr) GTEST_SKIP() << NoMemcheck();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const Output run = RunCommand(std::string(STACKTALLY_RUN_PATH) + " -o " + dir.path() +
                         "/out -- valgrind -q --error-exitcode=99 /bin/true");
  EXPECT_EQ(run.status, 0) << run.text;
  EXPECT_EQ(run.text.find("uninitialised"), std::string::npos) << run.text;
}

}  // namespace
