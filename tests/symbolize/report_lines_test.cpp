// The source lines of a real report: stacktally-run on programs built here in
// the ways that matter, frame 0 of the leaking group against what
// `addr2line -i -f` says of the same call in the same binary; and on Debian's
// python3, whose frames lie in the interpreter and the C library, each frame
// with its object, in the record file and in the mirror of a killed process.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elf_image.h"
#include "report.h"
#include "shell_command.h"
#include "temp_dir.h"
#include "file_text.h"

namespace {

using stacktally_run::Frame;
using stacktally_run::Group;

const std::string kEmulator = STACKTALLY_TEST_EMULATOR;

// stacktally-run on a program, its text report in the result, its record
// files under dir/out.
std::string run_tool(const TempDir& dir, const std::vector<std::string>& program) {
  std::string command = "env ASAN_OPTIONS=detect_leaks=0";
  if (!kEmulator.empty()) command += " STACKTALLY_RUN_EMULATOR=" + shell_quoted(kEmulator) + " " + shell_quoted(kEmulator);
  command += " " + shell_quoted(STACKTALLY_RUN_PATH) + " -r " + shell_quoted(dir.path() + "/report.txt") + " -o " +
             shell_quoted(dir.path() + "/out") + " --";
  for (const std::string& word : program) command += " " + shell_quoted(word);
  command_output(command + " > /dev/null 2>&1");
  return read_file(dir.path() + "/report.txt");
}

std::vector<std::string> record_files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
    if (entry.path().filename().string().rfind("track_u", 0) == 0 &&
        entry.path().extension().empty())
      out.push_back(entry.path().string());
  }
  return out;
}

// The group of the descriptors the process made itself, with the most.
const Group* leaking_group(const std::vector<Group>& groups) {
  const Group* best = nullptr;
  for (const Group& group : groups) {
    if (!group.origin.empty() || group.frames.empty()) continue;
    if (best == nullptr || group.count > best->count) best = &group;
  }
  return best;
}

struct Level {
  std::string function;
  std::string where;  // "file:line", as addr2line prints it
};

std::string show(const std::vector<Level>& levels) {
  std::string text;
  for (const Level& level : levels) text += level.function + " " + level.where + "; ";
  return text;
}

// addr2line -i -f -C on one address: its levels, innermost first.
std::vector<Level> addr2line(const std::string& object, uint64_t address) {
  char hex[32];
  snprintf(hex, sizeof(hex), "0x%llx", static_cast<unsigned long long>(address));
  std::istringstream out(
      command_output(std::string(ADDR2LINE) + " -i -f -C -e " + shell_quoted(object) + " " + hex));
  std::vector<Level> levels;
  std::string function, where;
  while (std::getline(out, function) && std::getline(out, where)) {
    const size_t note = where.find(" (discriminator");
    if (note != std::string::npos) where.resize(note);
    levels.push_back({function, where});
  }
  return levels;
}

// Frame 0 of the report's first group, as its text shows it: one level per
// line, "NAME (inlined) FILE:LINE" or "NAME FILE:LINE". The group's descriptor
// lines come before its frames.
std::vector<Level> frame0_in_text(const std::string& report, const std::string& heading = "  #1  ") {
  std::vector<Level> levels;
  const size_t group = report.find(heading);
  if (group == std::string::npos) return levels;
  std::istringstream lines(report.substr(report.find('\n', group) + 1));
  std::string line;
  while (std::getline(lines, line)) {
    const bool first = line.rfind("      0: ", 0) == 0;
    if (!first && levels.empty() && line.rfind("      ", 0) == 0 && line.find(": ") == std::string::npos)
      continue;
    if (!first && (levels.empty() || line.rfind("         ", 0) != 0)) break;
    std::string text = line.substr(9);
    const size_t inlined = text.find(" (inlined) ");
    const size_t split = inlined != std::string::npos ? inlined : text.rfind(' ');
    if (split == std::string::npos) return {};
    const std::string where = text.substr(text.rfind(' ') + 1);
    levels.push_back({text.substr(0, split), where});
  }
  return levels;
}

// The link-time address of a file offset, through the program headers.
bool address_of_offset(const std::string& object, uint64_t offset, uint64_t* address) {
  std::istringstream out(command_output(std::string(READELF) + " -lW " + shell_quoted(object)));
  std::string line;
  while (std::getline(out, line)) {
    std::istringstream fields(line);
    std::string type;
    uint64_t file_offset = 0, vaddr = 0, paddr = 0, file_size = 0;
    if (!(fields >> type) || type != "LOAD") continue;
    fields >> std::hex >> file_offset >> vaddr >> paddr >> file_size;
    if (offset >= file_offset && offset < file_offset + file_size) {
      *address = offset - file_offset + vaddr;
      return true;
    }
  }
  return false;
}

uint64_t symbol_value(const std::string& object, const std::string& name) {
  ElfImage image(object.c_str());
  std::vector<ElfImage::Symbol> symbols;
  if (!image.symbols(SHT_SYMTAB, &symbols)) return ~0ULL;
  for (const auto& symbol : symbols)
    if (symbol.name == name && symbol.type == STT_FUNC) return symbol.value & ~1ULL;
  return ~0ULL;
}

struct Program {
  const char* name;
  const char* path;
  // Run a stripped copy whose debug file lies beside it, found through its
  // .gnu_debuglink; addr2line reads the original.
  bool stripped;
  // binutils names code inlined from a function without a linkage name (a
  // static C++ function) after the function around it.
  bool addr2line_names_inlines_by_symbol;
};

void PrintTo(const Program& p, std::ostream* out) { *out << p.name; }

const Program kPrograms[] = {
    {"pie", ROWS_PIE, false, false},
    {"no_frame_pointer", ROWS_NOFP, false, false},
    {"cxx", ROWS_CXX, false, true},
    {"stripped_debug_file_apart", ROWS_PIE, true, false},
};

class ReportLines : public testing::TestWithParam<Program> {};

// The fixture leaks the descriptor that its always-inlined count_rows opens:
// frame 0 is that call, inside load_table.
TEST_P(ReportLines, FrameZeroIsWhatAddr2lineSaysOfTheSameCall) {
  TempDir dir("report-lines");
  ASSERT_TRUE(dir.ok());
  std::string program = GetParam().path;
  if (GetParam().stripped) {
    program = dir.path() + "/rows";
    const std::string debug = dir.path() + "/rows.debug";
    command_output(std::string(OBJCOPY) + " --only-keep-debug " + shell_quoted(GetParam().path) + " " +
                   shell_quoted(debug));
    command_output(std::string("cd ") + shell_quoted(dir.path()) + " && " + OBJCOPY +
        " --strip-all --add-gnu-debuglink=rows.debug " + shell_quoted(GetParam().path) + " rows");
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    ASSERT_EQ(command_output(std::string(READELF) + " -S " + shell_quoted(program)).find(".debug_info"),
              std::string::npos);
  }
  const std::string report = run_tool(dir, {program});
  const std::vector<std::string> files = record_files(dir.path() + "/out");
  ASSERT_EQ(files.size(), 1u) << report;
  std::vector<Group> groups = stacktally_run::parse_record_file(read_file(files[0]));
  stacktally_run::drop_interceptor_frames(groups);
  const Group* group = leaking_group(groups);
  ASSERT_NE(group, nullptr) << read_file(files[0]);
  const Frame& frame = group->frames[0];
  ASSERT_EQ(frame.object, program) << read_file(files[0]);

  // The call's address, from the original's own tables: the return address
  // less one, as a debugger looks it up.
  uint64_t address = 0;
  if (frame.symbol.empty()) {
    ASSERT_TRUE(address_of_offset(GetParam().path, frame.offset, &address)) << frame.offset;
  } else {
    const uint64_t start = symbol_value(GetParam().path, frame.symbol);
    ASSERT_NE(start, ~0ULL) << frame.symbol;
    address = start + frame.offset;
  }
  std::vector<Level> theirs = addr2line(GetParam().path, address - 1);
  ASSERT_EQ(theirs.size(), 2u) << "count_rows is not inlined here: " << show(theirs);
  const std::vector<Level> ours = frame0_in_text(report);
  if (GetParam().addr2line_names_inlines_by_symbol && ours.size() == theirs.size()) {
    EXPECT_EQ(ours[0].function, "count_rows");
    theirs[0].function = ours[0].function;
  }
  EXPECT_EQ(show(ours), show(theirs)) << report;
}

INSTANTIATE_TEST_SUITE_P(Programs, ReportLines, testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

// A descriptor kept open across an exec shows the stack the old image made it
// with, its source lines too: through the exec record and the exit dump, and
// through the mirror when the new image is killed.
struct ExecCase {
  const char* name;
  const char* mode;
};

void PrintTo(const ExecCase& c, std::ostream* out) { *out << c.name; }

const ExecCase kExecCases[] = {
    {"exit_dump", "exec-keeps"},
    {"killed_mirror", "exec-keeps-then-kill"},
};

class ExecLines : public testing::TestWithParam<ExecCase> {};

TEST_P(ExecLines, KeptDescriptorShowsTheLineThatMadeIt) {
  int line = 0;
  {
    std::istringstream source(read_file(PROBE_FIXTURE_SOURCE));
    std::string text;
    for (int number = 1; std::getline(source, text); ++number) {
      if (text.find("int leak_across_exec() {") != std::string::npos) line = number;
    }
  }
  ASSERT_GT(line, 0) << "leak_across_exec is not in " << PROBE_FIXTURE_SOURCE;
  TempDir dir("report-lines-exec");
  ASSERT_TRUE(dir.ok());
  const std::string report = run_tool(dir, {PROBE_FIXTURE_PATH, GetParam().mode});
  const std::vector<Level> frame0 = frame0_in_text(report, "kept open across exec into");
  ASSERT_EQ(frame0.size(), 1u) << report;
  EXPECT_EQ(frame0[0].function, "leak_across_exec()") << report;
  EXPECT_EQ(frame0[0].where, std::string(PROBE_FIXTURE_SOURCE) + ":" + std::to_string(line)) << report;
}

INSTANTIATE_TEST_SUITE_P(Exec, ExecLines, testing::ValuesIn(kExecCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Debian's python3: the interpreter is linked into /usr/bin/python3.11 and
// keeps only its dynamic symbols, so most of its frames have no name; the C
// library's have. Every frame names its object, and a frame that nothing
// names shows that object and its offset there.
struct PythonCase {
  const char* name;
  const char* script;
  bool killed;  // SIGKILL: the section comes from the mirror
};

void PrintTo(const PythonCase& c, std::ostream* out) { *out << c.name; }

const PythonCase kPythonCases[] = {
    {"exit_dump", "import os; os.open(\"/etc/hostname\", os.O_RDONLY)", false},
    {"killed_mirror", "import os, signal; os.open(\"/etc/hostname\", os.O_RDONLY); os.kill(os.getpid(), signal.SIGKILL)",
     true},
};

class Python3Lines : public testing::TestWithParam<PythonCase> {};

TEST_P(Python3Lines, EveryFrameNamesItsObject) {
  if (!kEmulator.empty()) GTEST_SKIP() << "no python3 of the target here";
  const std::string python = "/usr/bin/python3";
  if (access(python.c_str(), X_OK) != 0) GTEST_SKIP() << python << " is not installed";
  std::error_code error;
  const std::string interpreter = std::filesystem::canonical(python, error).string();
  TempDir dir("report-lines-python");
  ASSERT_TRUE(dir.ok());
  const std::string report = run_tool(dir, {python, "-c", GetParam().script});
  ASSERT_NE(report.find("  #1  "), std::string::npos) << report;
  EXPECT_EQ(report.find("killed by signal 9") != std::string::npos, GetParam().killed) << report;

  // Frames of the group, as the text shows them.
  std::string frames;
  {
    std::istringstream lines(report.substr(report.find("  #1  ")));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && line.rfind("      ", 0) == 0) frames += line + "\n";
  }
  // No frame without its object.
  EXPECT_EQ(frames.find(": ?? 0x"), std::string::npos) << frames;
  // The interpreter's own frames, nameless: "/usr/bin/python3.11+0x...".
  EXPECT_NE(frames.find(": " + interpreter + "+0x"), std::string::npos) << frames;
  // The C library's start-up, named (with its line when Debian's debug
  // package is installed).
  EXPECT_NE(frames.find(": __libc_start_main"), std::string::npos) << frames;

  if (GetParam().killed) return;
  const std::vector<std::string> files = record_files(dir.path() + "/out");
  const std::string* mine = nullptr;
  for (const std::string& file : files)
    if (read_file(file).find("bts allocated by") != std::string::npos) mine = &file;
  ASSERT_NE(mine, nullptr) << report;
  std::vector<Group> groups = stacktally_run::parse_record_file(read_file(*mine));
  stacktally_run::drop_interceptor_frames(groups);
  const Group* leak = leaking_group(groups);
  ASSERT_NE(leak, nullptr);
  bool in_libc = false, in_interpreter = false;
  for (size_t j = 0; j < leak->frames.size(); ++j) {
    const Frame& frame = leak->frames[j];
    EXPECT_FALSE(frame.object.empty()) << "frame " << j << ": " << frame.symbol;
    in_libc = in_libc || frame.object.find("/libc.so.6") != std::string::npos;
    in_interpreter = in_interpreter || frame.object == interpreter;
    if (frame.symbol.empty() && frame.object == interpreter) {
      // Alone, or after the name its symbol table gives it.
      char expected[64];
      snprintf(expected, sizeof(expected), "+0x%llx", static_cast<unsigned long long>(frame.offset));
      const size_t at = frames.find("      " + std::to_string(j) + ": ");
      ASSERT_NE(at, std::string::npos) << "frame " << j << "\n" << frames;
      const std::string line = frames.substr(at, frames.find('\n', at) - at);
      EXPECT_NE(line.find(interpreter + expected), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(in_libc);
  EXPECT_TRUE(in_interpreter);
}

INSTANTIATE_TEST_SUITE_P(RealProgram, Python3Lines, testing::ValuesIn(kPythonCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
