// The symbolizer on programs built for the purpose, checked against binutils'
// addr2line on the same binary and against the lines the source marks.
#include "symbolize.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "elf_image.h"
#include "shell_command.h"
#include "temp_dir.h"

namespace {

using stacktally_symbolize::Location;
using stacktally_symbolize::SourceFrame;
using stacktally_symbolize::Symbolizer;

const std::string kEmulator = STACKTALLY_TEST_EMULATOR;

std::string basename_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct Mark {
  std::string object;
  uint64_t file_offset = 0;
  uint64_t address = 0;
};

// Runs a fixture and reads the return addresses it reports, by label.
std::map<std::string, Mark> run_fixture(const std::string& program) {
  std::map<std::string, Mark> marks;
  const std::string emulator = kEmulator.empty() ? "" : shell_quoted(kEmulator) + " ";
  std::istringstream lines(command_output(emulator + shell_quoted(program)));
  std::string label;
  Mark mark;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    if (fields >> label >> mark.object >> std::hex >> mark.file_offset >> mark.address) {
      marks[label] = mark;
    }
  }
  return marks;
}

// addr2line -a -i -f on each address: the frames it prints, innermost first.
// "??" and "??:0" become empty, a discriminator note is dropped.
std::vector<std::vector<SourceFrame>> addr2line(const std::string& object,
                                                const std::vector<uint64_t>& addresses) {
  TempDir dir("addr2line");
  {
    std::ofstream list(dir.path("addresses"));
    for (uint64_t a : addresses) list << std::hex << "0x" << a << "\n";
  }
  std::istringstream out(command_output(std::string(ADDR2LINE) + " -a -i -f -e " + shell_quoted(object) +
                                        " < " + shell_quoted(dir.path("addresses"))));
  std::vector<std::vector<SourceFrame>> result;
  std::string line;
  while (std::getline(out, line)) {
    if (line.rfind("0x", 0) == 0) {
      result.emplace_back();
      continue;
    }
    SourceFrame frame;
    frame.function = line == "??" ? "" : line;
    std::string where;
    std::getline(out, where);
    const size_t note = where.find(" (discriminator");
    if (note != std::string::npos) where.resize(note);
    const size_t colon = where.rfind(':');
    frame.file = where.substr(0, colon);
    if (frame.file == "??") frame.file.clear();
    const std::string number = where.substr(colon + 1);
    frame.line = number == "?" ? 0 : atoi(number.c_str());
    if (!result.empty()) result.back().push_back(frame);
  }
  return result;
}

std::string show(const std::vector<SourceFrame>& frames) {
  std::string text;
  for (const SourceFrame& f : frames) {
    text += (f.function.empty() ? "??" : f.function) + " " + (f.file.empty() ? "??" : f.file) +
            ":" + std::to_string(f.line) + "; ";
  }
  return text;
}

// Both tools say nothing of a frame without a function or a file in the same
// way; the column is libdw's alone.
bool same(const std::vector<SourceFrame>& ours, std::vector<SourceFrame> theirs,
          bool names_inlines_by_symbol = false) {
  if (theirs.size() == 1 && theirs[0].function.empty() && theirs[0].file.empty()) {
    return ours.empty();
  }
  if (ours.size() != theirs.size()) return false;
  for (size_t i = 0; i + 1 < ours.size() && names_inlines_by_symbol; ++i) {
    if (theirs[i].function == theirs.back().function && ours[i].function.rfind("_Z", 0) != 0) {
      theirs[i].function = ours[i].function;
    }
  }
  for (size_t i = 0; i < ours.size(); ++i) {
    if (ours[i].function != theirs[i].function || ours[i].file != theirs[i].file ||
        ours[i].line != theirs[i].line) {
      return false;
    }
  }
  return true;
}

// The line of the source that carries the comment "line: what".
int marked_line(const std::string& what) {
  std::ifstream source(ROWS_SOURCE);
  std::string line;
  for (int number = 1; std::getline(source, line); ++number) {
    if (line.find("/* line: " + what + " */") != std::string::npos) return number;
  }
  return -1;
}

std::string build_id(const std::string& object) {
  std::istringstream out(command_output(std::string(READELF) + " -n " + shell_quoted(object)));
  std::string word;
  while (out >> word) {
    if (word == "ID:" && out >> word) return word;
  }
  return {};
}

// A stripped copy of program in dir, its debug file kept apart in
// dir/debug/.build-id/xx/rest.debug, as Debian's debug packages lay them out.
std::string stripped_copy(const std::string& program, const TempDir& dir) {
  const std::string stripped = dir.path("rows-stripped");
  const std::string id = build_id(program);
  if (id.size() < 3) return {};
  const std::string tree = dir.path("debug/.build-id/" + id.substr(0, 2));
  const std::string debug = tree + "/" + id.substr(2) + ".debug";
  command_output("mkdir -p " + shell_quoted(tree));
  command_output(std::string(OBJCOPY) + " --only-keep-debug " + shell_quoted(program) + " " +
                 shell_quoted(debug));
  command_output(std::string(OBJCOPY) + " --strip-all " + shell_quoted(program) + " " +
                 shell_quoted(stripped));
  command_output("chmod +x " + shell_quoted(stripped));
  return stripped;
}

bool has_debug_info(const std::string& object) {
  return command_output(std::string(READELF) + " -S " + shell_quoted(object)).find(".debug_info") !=
         std::string::npos;
}

// Every byte of every function of a program that has a size (padding between
// functions belongs to none: addr2line names the symbol before it, libdw none).
std::vector<uint64_t> code_addresses(const std::string& program) {
  ElfImage image(program.c_str());
  std::vector<ElfImage::Symbol> symbols;
  std::vector<uint64_t> out;
  if (!image.symbols(SHT_SYMTAB, &symbols)) return out;
  for (const auto& symbol : symbols) {
    if (symbol.type != STT_FUNC || symbol.section == SHN_UNDEF || symbol.size == 0) continue;
    const uint64_t start = symbol.value & ~1ULL;  // a Thumb symbol's mode bit
    for (uint64_t a = start; a < start + symbol.size; ++a) out.push_back(a);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

struct Fixture {
  const char* name;
  const char* program;
  bool stripped;  // symbolise a stripped copy, its debug file found by build-id
  const char* source;  // the file name the debug information gives
  const char* count_rows;
  const char* load_table;
  // binutils names code inlined from a function without a linkage name (a
  // static C++ function) after the symbol around it: load_table.
  bool addr2line_names_inlines_by_symbol;
};

void PrintTo(const Fixture& f, std::ostream* out) { *out << f.name; }

const Fixture kFixtures[] = {
    {"pie", ROWS_PIE, false, "rows.c", "count_rows", "load_table", false},
    {"no_frame_pointer_no_pie", ROWS_NOFP, false, "rows.c", "count_rows", "load_table", false},
    {"cxx", ROWS_CXX, false, "rows_cxx.cpp", "count_rows", "_Z10load_tablePKc", true},
    {"stripped_debug_apart", ROWS_PIE, true, "rows.c", "count_rows", "load_table", false},
};

class Symbolize : public testing::TestWithParam<Fixture> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    program_ = GetParam().program;
    if (GetParam().stripped) {
      program_ = stripped_copy(GetParam().program, dir_);
      ASSERT_FALSE(program_.empty()) << "no build-id in " << GetParam().program;
      ASSERT_FALSE(has_debug_info(program_));
      debug_dirs_ = dir_.path("debug");
    }
  }

  TempDir dir_{"symbolize"};
  std::string program_;
  std::string debug_dirs_;
};

// The three return addresses the fixture reports, looked up by file offset
// and by address: the inlined function, its caller and main, with the lines
// the source marks, as addr2line says them.
TEST_P(Symbolize, ReturnAddressesGiveTheMarkedLinesInlinedFramesIncluded) {
  const auto marks = run_fixture(program_);
  ASSERT_EQ(marks.size(), 3u) << "the fixture reported no return addresses";
  Symbolizer symbolizer(debug_dirs_);

  struct Expect {
    const char* label;
    std::vector<std::pair<std::string, std::string>> frames;  // function, line mark
  };
  const Expect expects[] = {
      {"count_rows",
       {{GetParam().count_rows, "count_rows marks"},
        {GetParam().load_table, "load_table inlines count_rows"}}},
      {"load_table", {{GetParam().load_table, "load_table marks"}}},
      {"main", {{"main", "main marks"}}},
  };
  for (const Expect& expect : expects) {
    SCOPED_TRACE(expect.label);
    const Mark& mark = marks.at(expect.label);
    ASSERT_EQ(mark.object, program_);
    const Location by_offset = symbolizer.at_file_offset(mark.object, mark.file_offset, true);
    const Location by_address = symbolizer.at_address(mark.object, mark.address, true);
    EXPECT_EQ(by_offset.address, mark.address - 1);
    EXPECT_EQ(show(by_offset.frames), show(by_address.frames));

    ASSERT_EQ(by_offset.frames.size(), expect.frames.size()) << show(by_offset.frames);
    for (size_t i = 0; i < expect.frames.size(); ++i) {
      EXPECT_EQ(by_offset.frames[i].function, expect.frames[i].first);
      EXPECT_EQ(by_offset.frames[i].line, marked_line(expect.frames[i].second));
      EXPECT_EQ(basename_of(by_offset.frames[i].file), GetParam().source);
    }
    // addr2line reads the unstripped original: the same code at the same addresses.
    const auto theirs = addr2line(GetParam().program, {mark.address - 1});
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_TRUE(same(by_offset.frames, theirs[0], GetParam().addr2line_names_inlines_by_symbol))
        << "ours: " << show(by_offset.frames) << "\naddr2line: " << show(theirs[0]);
  }
}

// Every byte of the program's own code, against addr2line in one run.
TEST_P(Symbolize, EveryCodeAddressMatchesAddr2line) {
  const std::vector<uint64_t> addresses = code_addresses(GetParam().program);
  ASSERT_GT(addresses.size(), 256u);
  const auto theirs = addr2line(GetParam().program, addresses);
  ASSERT_EQ(theirs.size(), addresses.size());
  Symbolizer symbolizer(debug_dirs_);
  size_t inlined = 0;
  size_t differ = 0;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const Location& ours = symbolizer.at_address(program_, addresses[i], false);
    if (ours.frames.size() > 1) ++inlined;
    if (!same(ours.frames, theirs[i], GetParam().addr2line_names_inlines_by_symbol) &&
        ++differ <= 5) {
      ADD_FAILURE() << std::hex << "0x" << addresses[i] << "\nours: " << show(ours.frames)
                    << "\naddr2line: " << show(theirs[i]);
    }
  }
  EXPECT_EQ(differ, 0u);
  EXPECT_GT(inlined, 0u) << "no address lies in inlined code: the case is not tested";
  EXPECT_EQ(symbolizer.objects_opened(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Programs, Symbolize, testing::ValuesIn(kFixtures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SymbolizeErrors, WhatCannotBeNamedSaysWhy) {
  TempDir dir("symbolize-errors");
  ASSERT_TRUE(dir.ok());
  const std::string stripped = stripped_copy(ROWS_PIE, dir);
  ASSERT_FALSE(stripped.empty());
  const auto marks = run_fixture(ROWS_PIE);
  ASSERT_EQ(marks.count("load_table"), 1u);
  const Mark& mark = marks.at("load_table");

  Symbolizer symbolizer(dir.path("no-debug-here"));
  // A stripped program whose debug file is not found: nothing names the code.
  const Location& bare = symbolizer.at_file_offset(stripped, mark.file_offset, true);
  EXPECT_TRUE(bare.frames.empty()) << show(bare.frames);
  EXPECT_NE(bare.error.find("no symbol"), std::string::npos) << bare.error;
  char expected[64];
  snprintf(expected, sizeof(expected), "+0x%llx", static_cast<unsigned long long>(mark.file_offset));
  EXPECT_EQ(stacktally_symbolize::unnamed_frame(stripped, mark.file_offset), stripped + expected);

  const Location& missing = symbolizer.at_file_offset(dir.path("gone"), 0x1000, true);
  EXPECT_TRUE(missing.frames.empty());
  EXPECT_NE(missing.error.find(dir.path("gone")), std::string::npos) << missing.error;

  const Location& outside = symbolizer.at_file_offset(ROWS_PIE, 1ULL << 40, true);
  EXPECT_TRUE(outside.frames.empty());
  EXPECT_NE(outside.error.find("no loadable segment"), std::string::npos) << outside.error;

  // Not an ELF file at all.
  const Location& text = symbolizer.at_file_offset(ROWS_SOURCE, 0x10, true);
  EXPECT_TRUE(text.frames.empty());
  EXPECT_FALSE(text.error.empty());
}

// Each object is opened once: lookups after the file is gone still succeed.
TEST(SymbolizeCache, AnObjectIsReadOnceAndKept) {
  TempDir dir("symbolize-cache");
  ASSERT_TRUE(dir.ok());
  const std::string copy = dir.path("rows");
  command_output("cp " + shell_quoted(ROWS_PIE) + " " + shell_quoted(copy));
  const auto marks = run_fixture(copy);
  ASSERT_EQ(marks.size(), 3u);
  Symbolizer symbolizer;
  const Location first = symbolizer.at_file_offset(copy, marks.at("main").file_offset, true);
  ASSERT_FALSE(first.frames.empty());
  ASSERT_EQ(unlink(copy.c_str()), 0);
  const Location later = symbolizer.at_file_offset(copy, marks.at("count_rows").file_offset, true);
  ASSERT_EQ(later.frames.size(), 2u) << later.error;
  EXPECT_EQ(later.frames[0].function, "count_rows");
  EXPECT_EQ(symbolizer.objects_opened(), 1u);
  // The same question twice gives the same answer, from memory.
  const Location& again = symbolizer.at_file_offset(copy, marks.at("main").file_offset, true);
  EXPECT_EQ(show(again.frames), show(first.frames));
}

// The C library: stripped, its debug file installed by Debian's debug package
// under /usr/lib/debug/.build-id, found with no directory given.
TEST(SymbolizeSystem, TheCLibraryThroughDebiansDebugTree) {
  void* getpid_at = dlsym(RTLD_DEFAULT, "getpid");
  ASSERT_NE(getpid_at, nullptr);
  Dl_info info{};
  ASSERT_NE(dladdr(getpid_at, &info), 0);
  const std::string libc = info.dli_fname;
  const std::string id = build_id(libc);
  ASSERT_FALSE(id.empty()) << libc;
  const std::string debug = "/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
  if (access(debug.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "the C library's debug file " << debug
                 << " is not installed (scripts/install-deps.sh installs libc6-dbg)";
  }
  ASSERT_FALSE(has_debug_info(libc)) << "the C library itself carries DWARF: nothing is shown";
  // getpid's link-time address, inside it.
  const uint64_t address = reinterpret_cast<uintptr_t>(getpid_at) -
                           reinterpret_cast<uintptr_t>(info.dli_fbase) + 2;
  Symbolizer symbolizer;
  const Location& ours = symbolizer.at_address(libc, address, false);
  ASSERT_FALSE(ours.frames.empty()) << ours.error;
  EXPECT_FALSE(ours.frames[0].file.empty()) << "no line information: the debug file was not read";
  auto theirs = addr2line(debug, {address});
  ASSERT_EQ(theirs.size(), 1u);
  ASSERT_EQ(theirs[0].size(), ours.frames.size()) << show(theirs[0]);
  // The C library's assembly gives one function several names at one
  // address (getpid, __getpid, __GI_getpid); each tool may pick another.
  ElfImage image(debug.c_str());
  std::vector<ElfImage::Symbol> symbols;
  ASSERT_TRUE(image.symbols(SHT_SYMTAB, &symbols)) << image.error();
  auto start_of = [&](const std::string& name) -> uint64_t {
    for (const auto& symbol : symbols) {
      if (symbol.name == name) return symbol.value;
    }
    return ~0ULL;
  };
  for (size_t i = 0; i < theirs[0].size(); ++i) {
    const uint64_t start = start_of(ours.frames[i].function);
    EXPECT_NE(start, ~0ULL) << ours.frames[i].function;
    EXPECT_EQ(start, start_of(theirs[0][i].function))
        << ours.frames[i].function << " and " << theirs[0][i].function << " are not one function";
    theirs[0][i].function = ours.frames[i].function;
  }
  EXPECT_TRUE(same(ours.frames, theirs[0]))
      << "ours: " << show(ours.frames) << "\naddr2line: " << show(theirs[0]);
}

// A library with neither DWARF nor a debug file (libstdc++ has no debug
// package installed): its dynamic symbols still name the function, and no
// file or line is made up.
TEST(SymbolizeSystem, ALibraryWithoutDebugInformationIsNamedByItsSymbols) {
  void* terminate_at = dlsym(RTLD_DEFAULT, "_ZSt9terminatev");
  ASSERT_NE(terminate_at, nullptr);
  Dl_info info{};
  ASSERT_NE(dladdr(terminate_at, &info), 0);
  const std::string library = info.dli_fname;
  const std::string id = build_id(library);
  ASSERT_FALSE(id.empty()) << library;
  const std::string debug = "/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
  if (access(debug.c_str(), R_OK) == 0 || has_debug_info(library)) {
    GTEST_SKIP() << library << " has debug information here; this case needs a library without";
  }
  const uint64_t address = reinterpret_cast<uintptr_t>(terminate_at) -
                           reinterpret_cast<uintptr_t>(info.dli_fbase) + 2;
  // Nowhere to look for a debug file: the symbols alone must do.
  Symbolizer symbolizer("/nonexistent");
  const Location& ours = symbolizer.at_address(library, address, false);
  ASSERT_EQ(ours.frames.size(), 1u) << ours.error;
  EXPECT_EQ(ours.frames[0].function, "_ZSt9terminatev");
  EXPECT_EQ(ours.frames[0].file, "");
  EXPECT_EQ(ours.frames[0].line, 0);
  const auto theirs = addr2line(library, {address});
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_TRUE(same(ours.frames, theirs[0]))
      << "ours: " << show(ours.frames) << "\naddr2line: " << show(theirs[0]);
}

// A frame the unwinder named is looked up at its function's address: found by
// name in the object's symbol table, also where that table gives the name
// with its version ("__libc_start_main@@GLIBC_2.34", as the C library's debug
// file does).
TEST(SymbolizeNames, AFunctionIsFoundByTheNameAnUnwinderGivesIt) {
  auto base_of = [](const char* symbol, std::string* object) -> uint64_t {
    void* at = dlsym(RTLD_DEFAULT, symbol);
    Dl_info info{};
    if (at == nullptr || dladdr(at, &info) == 0) return ~0ULL;
    *object = info.dli_fname;
    // Without a Thumb function's mode bit, as symbols are compared everywhere.
    return (reinterpret_cast<uintptr_t>(at) - reinterpret_cast<uintptr_t>(info.dli_fbase)) & ~uint64_t{1};
  };
  auto symtab_value = [](const char* object, const char* name) -> uint64_t {
    ElfImage image(object);
    std::vector<ElfImage::Symbol> symbols;
    if (!image.symbols(SHT_SYMTAB, &symbols)) return ~0ULL;
    for (const auto& symbol : symbols)
      if (symbol.name == name) return symbol.value & ~1ULL;
    return ~0ULL;
  };
  std::string libc;
  const uint64_t getpid_at = base_of("getpid", &libc);
  std::string libc_again;
  const uint64_t start_main_at = base_of("__libc_start_main", &libc_again);
  ASSERT_NE(getpid_at, ~0ULL);
  ASSERT_NE(start_main_at, ~0ULL);
  ASSERT_EQ(libc, libc_again);

  struct Case {
    std::string object;
    std::string name;
    uint64_t offset;
    bool found;
    uint64_t address;
  };
  const Case cases[] = {
      {ROWS_PIE, "load_table", 4, true, symtab_value(ROWS_PIE, "load_table")},
      {ROWS_NOFP, "main", 0, true, symtab_value(ROWS_NOFP, "main")},
      {ROWS_CXX, "_Z10load_tablePKc", 8, true, symtab_value(ROWS_CXX, "_Z10load_tablePKc")},
      {libc, "getpid", 2, true, getpid_at},
      {libc, "__libc_start_main", 100, true, start_main_at},
      {ROWS_PIE, "no_such_function", 0, false, 0},
      {ROWS_PIE, "count_rows", 0, false, 0},  // always inlined: no symbol of its own
      {"/nonexistent/object", "main", 0, false, 0},
  };
  Symbolizer symbolizer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object + " " + c.name);
    uint64_t address = 0;
    ASSERT_EQ(symbolizer.function_address(c.object, c.name, c.offset, &address), c.found);
    if (c.found) {
      ASSERT_NE(c.address, ~0ULL);
      EXPECT_EQ(address, c.address);
    }
  }
}

// The C library's start-up code (_start) is linked in without DWARF, and in
// the demo it lies just past the end of the unit that holds main: libdw still
// offers that unit and its last line there, which would pin main's last line
// on _start.
TEST(SymbolizeStartUp, CodeWithoutDwarfPastAUnitGetsNoLineOfIt) {
  ElfImage image(FD_LEAKS);
  std::vector<ElfImage::Symbol> symbols;
  ASSERT_TRUE(image.symbols(SHT_SYMTAB, &symbols)) << image.error();
  std::vector<uint64_t> addresses;
  for (const auto& symbol : symbols) {
    if (symbol.name != "_start") continue;
    const uint64_t start = symbol.value & ~1ULL;
    for (uint64_t a = start; a < start + std::max<uint64_t>(symbol.size, 1); ++a) addresses.push_back(a);
  }
  ASSERT_FALSE(addresses.empty()) << "no _start in " << FD_LEAKS;
  const auto theirs = addr2line(FD_LEAKS, addresses);
  ASSERT_EQ(theirs.size(), addresses.size());
  Symbolizer symbolizer;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const Location& ours = symbolizer.at_address(FD_LEAKS, addresses[i], false);
    EXPECT_TRUE(same(ours.frames, theirs[i]))
        << std::hex << "0x" << addresses[i] << "\nours: " << show(ours.frames)
        << "\naddr2line: " << show(theirs[i]);
  }
}

// A debuginfod server of our own on loopback, serving the stripped program's
// debug file by its build-id: libdw asks it when DEBUGINFOD_URLS says so.
TEST(SymbolizeDebuginfod, AsksTheServerNamedInTheEnvironment) {
  TempDir dir("symbolize-debuginfod");
  ASSERT_TRUE(dir.ok());
  const std::string stripped = stripped_copy(ROWS_PIE, dir);
  ASSERT_FALSE(stripped.empty());
  const std::string id = build_id(ROWS_PIE);
  std::string debug_bytes;
  {
    std::ifstream in(dir.path("debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug"),
                     std::ios::binary);
    debug_bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(debug_bytes.empty());

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), len), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len), 0);

  std::atomic<int> asked{0};
  std::vector<std::string> requests;
  std::thread server([&] {
    for (;;) {
      const int client = accept(listener, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char chunk[1024];
      ssize_t n;
      while (request.find("\r\n\r\n") == std::string::npos &&
             (n = read(client, chunk, sizeof(chunk))) > 0) {
        request.append(chunk, static_cast<size_t>(n));
      }
      if (request.empty()) {  // the test's own wake-up call
        close(client);
        return;
      }
      requests.push_back(request.substr(0, request.find("\r\n")));
      const bool wanted = request.rfind("GET /buildid/" + id + "/debuginfo ", 0) == 0;
      const std::string head =
          wanted ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(debug_bytes.size()) +
                       "\r\nConnection: close\r\n\r\n"
                 : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      std::string reply = head + (wanted ? debug_bytes : "");
      for (size_t at = 0; at < reply.size();) {
        const ssize_t sent = write(client, reply.data() + at, reply.size() - at);
        if (sent <= 0) break;
        at += static_cast<size_t>(sent);
      }
      if (wanted) ++asked;
      close(client);
    }
  });

  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  setenv("DEBUGINFOD_URLS", url.c_str(), 1);
  setenv("DEBUGINFOD_CACHE_PATH", dir.path("cache").c_str(), 1);
  setenv("DEBUGINFOD_TIMEOUT", "20", 1);
  const auto marks = run_fixture(ROWS_PIE);
  Location found;
  {
    Symbolizer symbolizer(dir.path("no-debug-here"));
    if (marks.count("count_rows") != 0) {
      found = symbolizer.at_address(stripped, marks.at("count_rows").address, true);
    }
  }
  unsetenv("DEBUGINFOD_URLS");
  unsetenv("DEBUGINFOD_CACHE_PATH");
  unsetenv("DEBUGINFOD_TIMEOUT");

  // Wake the server with an empty connection and let it end.
  const int wake = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(wake, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  close(wake);
  server.join();
  close(listener);

  EXPECT_EQ(asked.load(), 1) << "requests seen: " << testing::PrintToString(requests);
  ASSERT_EQ(found.frames.size(), 2u) << found.error;
  EXPECT_EQ(found.frames[0].function, "count_rows");
  EXPECT_EQ(found.frames[0].line, marked_line("count_rows marks"));
}

}  // namespace

// A DEBUGINFOD_URLS of the machine's would send every lookup that finds no
// local debug file out to the network; the tests set their own.
int main(int argc, char** argv) {
  unsetenv("DEBUGINFOD_URLS");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
