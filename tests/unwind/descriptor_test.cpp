// The unwinder lives in programs whose descriptors someone is tracking, so it
// must leave them alone: a program that puts its own files at fixed numbers
// (or closes everything it did not open) and then unwinds on paths where the
// walker checks memory must find its files as it left them. Each case runs in
// a fresh program, since a walker sets itself up once per process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ProbeRun {
  std::string output;
  int status = -1;
  std::string walker;
  std::vector<int> pipe_ends;
  std::vector<int> placed;
  int writes = -1;
  std::vector<std::string> faults;
};

ProbeRun RunProbe(const std::string& mode) {
  ProbeRun run;
  char dir[] = "/tmp/unwind-descriptors-XXXXXX";
  if (mkdtemp(dir) == nullptr) return run;
  std::string command;
  if (*UNWIND_TEST_EMULATOR) command = std::string(UNWIND_TEST_EMULATOR) + " ";
  command += std::string(DESCRIPTOR_PROBE_PATH) + " " + mode + " " + dir + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char line[512];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    run.output += line;
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "walker") {
      in >> run.walker;
    } else if (key == "pipe") {
      int fd = -1;
      in >> fd;
      run.pipe_ends.push_back(fd);
    } else if (key == "placed") {
      int fd = -1;
      in >> fd;
      run.placed.push_back(fd);
    } else if (key == "writes") {
      in >> run.writes;
    } else if (key == "fault") {
      run.faults.push_back(line);
    }
  }
  run.status = pclose(pipe);
  std::system((std::string("rm -rf ") + dir).c_str());
  return run;
}

class ProgramDescriptorsTest : public testing::TestWithParam<const char*> {};

TEST_P(ProgramDescriptorsTest, UnwindingLeavesTheProgramsFilesAlone) {
  const ProbeRun run = RunProbe(GetParam());
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_EQ(run.placed.size(), 2u) << run.output;
  EXPECT_TRUE(run.faults.empty()) << run.output;
  if (run.walker == "libunwind") {
    // Proof that the runs took the walker's checking path: it wrote while the
    // program held its files, and it keeps a pipe for that.
    EXPECT_GT(run.writes, 0) << run.output;
    EXPECT_EQ(run.pipe_ends.size(), 2u) << run.output;
  } else {
    // The compiler runtime's walker keeps no descriptors of its own.
    EXPECT_EQ(run.walker, "compiler-runtime") << run.output;
    EXPECT_TRUE(run.pipe_ends.empty()) << run.output;
  }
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

}  // namespace
