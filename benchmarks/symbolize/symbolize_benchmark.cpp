// Naming the frames of a report beside making it: the exit dump of 4096
// descriptors in 64 groups of 32-frame stacks, against the report's own path
// for the record file of those groups: the file read, every frame turned into
// function, file and line as stacktally-run does it (a named frame through its
// function's address in its object's symbol table, a nameless one, every
// fourth, through its file offset), and the text rendered; the first time
// (every object opened, its DWARF and symbols read) and again (everything
// cached). addr2line, one run per object on the same addresses, is the other
// peer. The frames lie in this program, libstacktally.so, libstdc++ and the C
// library (whose DWARF comes from Debian's debug package); the 8 outer frames
// are common to all stacks, as main and the C library's start-up are. The
// closing lines give the ratios.
//
//   build/default/benchmarks/symbolize/symbolize_benchmark
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <stacktally/stacktally.h>

#include "dump_expect.h"
#include "elf_image.h"
#include "report.h"
#include "source_lines.h"
#include "symbolize.h"

#include "../median_times.h"

namespace {

constexpr uint32_t kSlots = 4096;
constexpr uint32_t kGroups = 64;
constexpr size_t kFrames = 32;
constexpr size_t kCommonFrames = 8;

struct Frame {
  std::string object;
  uint64_t address;  // link-time, a return address inside the function
  std::string name;  // empty for a frame that the record leaves nameless
  uint64_t offset;   // from the function's start, or (nameless) in the file
};

std::string object_of(const void* address) {
  Dl_info info{};
  return dladdr(address, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "";
}

// The file offset of a link-time address, through the loadable segments.
template <typename Ehdr, typename Phdr>
bool file_offset_in(int fd, uint64_t address, uint64_t* offset) {
  Ehdr header;
  if (pread(fd, &header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) return false;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Phdr segment;
    if (pread(fd, &segment, sizeof(segment), header.e_phoff + i * sizeof(segment)) !=
        static_cast<ssize_t>(sizeof(segment)))
      return false;
    if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
        address - segment.p_vaddr < segment.p_filesz) {
      *offset = address - segment.p_vaddr + segment.p_offset;
      return true;
    }
  }
  return false;
}

bool file_offset_of(const std::string& object, uint64_t address, uint64_t* offset) {
  const int fd = open(object.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char ident[EI_NIDENT];
  bool ok = pread(fd, ident, sizeof(ident), 0) == static_cast<ssize_t>(sizeof(ident));
  if (ok) {
    ok = ident[EI_CLASS] == ELFCLASS64 ? file_offset_in<Elf64_Ehdr, Elf64_Phdr>(fd, address, offset)
                                       : file_offset_in<Elf32_Ehdr, Elf32_Phdr>(fd, address, offset);
  }
  close(fd);
  return ok;
}

// Sized functions of an object, from its symbol table or, for a stripped
// library, its dynamic one; each frame halfway into its function.
std::vector<Frame> functions_of(const std::string& object) {
  std::vector<Frame> out;
  ElfImage image(object.c_str());
  std::vector<ElfImage::Symbol> symbols;
  if (!image.symbols(SHT_SYMTAB, &symbols)) {
    ElfImage again(object.c_str());
    symbols.clear();
    if (!again.symbols(SHT_DYNSYM, &symbols)) return out;
  }
  for (const auto& s : symbols) {
    if (s.type == STT_FUNC && s.section != SHN_UNDEF && s.size > 8) {
      out.push_back({object, (s.value & ~1ULL) + s.size / 2, s.name, s.size / 2});
    }
  }
  return out;
}

const std::vector<std::vector<Frame>>& stacks() {
  static const auto* made = [] {
    const std::string self = object_of(reinterpret_cast<const void*>(&functions_of));
    std::vector<std::vector<Frame>> pools = {
        functions_of(self),
        functions_of(object_of(reinterpret_cast<const void*>(&add_backtrace))),
        functions_of(object_of(dlsym(RTLD_DEFAULT, "_ZSt9terminatev"))),
        functions_of(object_of(dlsym(RTLD_DEFAULT, "getpid"))),
    };
    std::mt19937 random(4096);
    size_t picked = 0;
    auto pick = [&](size_t pool) {
      const auto& from = pools[pool].empty() ? pools[0] : pools[pool];
      Frame frame = from[random() % from.size()];
      // As an unwinder leaves a frame that its symbols do not cover.
      if (++picked % 4 == 0 && file_offset_of(frame.object, frame.address, &frame.offset)) {
        frame.name.clear();
      }
      return frame;
    };
    std::vector<Frame> common;
    for (size_t j = 0; j < kCommonFrames; ++j) common.push_back(pick(j < 4 ? 0 : 3));
    auto* out = new std::vector<std::vector<Frame>>;
    for (uint32_t g = 0; g < kGroups; ++g) {
      std::vector<Frame> stack;
      for (size_t j = 0; j < kFrames - kCommonFrames; ++j) stack.push_back(pick(j % 4));
      stack.insert(stack.end(), common.begin(), common.end());
      out->push_back(std::move(stack));
    }
    return out;
  }();
  return *made;
}

// The record file the probe writes for these groups: the blocks, the account,
// and the objects of every frame.
const std::string& record_file() {
  static const std::string* made = [] {
    auto* text = new std::string;
    std::map<std::string, int> numbers;
    std::string objects;
    for (uint32_t g = 0; g < kGroups; ++g) {
      *text += std::to_string(kSlots / kGroups) + " bts allocated by:\n";
      objects += "== objects " + std::to_string(g);
      const auto& stack = stacks()[g];
      for (size_t j = 0; j < stack.size(); ++j) {
        *text += "  " + std::to_string(j) + ": " + stack[j].name + "+" + std::to_string(stack[j].offset) + "\n";
        const auto [at, fresh] = numbers.emplace(stack[j].object, static_cast<int>(numbers.size()));
        objects += " " + std::to_string(at->second);
      }
      objects += "\n";
    }
    *text += "== account open=" + std::to_string(kSlots) + " own=0 beyond=0 complete=1 forgotten=0 groups=" +
             std::to_string(kGroups) + "\n== origin recorded " + std::to_string(kSlots) + "\n";
    *text += objects;
    for (const auto& [object, k] : numbers) *text += "== object " + std::to_string(k) + " " + object + "\n";
    *text += "== end\n";
    return text;
  }();
  return *made;
}

void ExitDump(benchmark::State& state) {
  // The names the record file holds: those of the frames themselves.
  std::vector<dump_test::Stack> groups;
  for (const auto& stack : stacks()) {
    dump_test::Stack frames;
    for (const Frame& f : stack) frames.push_back({f.name.empty() ? nullptr : f.name.c_str(), f.offset});
    groups.push_back(frames);
  }
  for (uint32_t i = 0; i < kSlots; ++i) dump_test::put_stack(i, groups[i % kGroups]);
  char dir[] = "/tmp/symbolize-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  // No log daemon here: the records take the fallback to standard error, the
  // cheapest transport there is, so the dump is at its fastest.
  const int saved = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDERR_FILENO);
  for (auto _ : state) dump_backtraces(dir);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(null);
  clear_backtraces();
  const std::string remove = std::string("rm -rf ") + dir;
  if (system(remove.c_str()) != 0) state.SkipWithError("could not clean up");
}

// What stacktally-run does with one process's record file.
size_t report_of(stacktally_symbolize::Symbolizer& symbolizer, std::string* text) {
  stacktally_run::Process process;
  process.pid = 1;
  process.record_file = "record";
  process.groups = stacktally_run::parse_record_file(record_file());
  stacktally_run::sort_by_count(process.groups);
  stacktally_run::add_source_lines(process.groups, symbolizer);
  stacktally_run::Report report;
  report.program = "bench";
  report.when = "exit";
  report.finished = true;
  report.processes.push_back(std::move(process));
  *text = stacktally_run::render_text(report, kGroups);
  size_t with_lines = 0;
  for (const auto& group : report.processes[0].groups)
    for (const auto& frame : group.frames) with_lines += !frame.source.empty() && !frame.source[0].file.empty();
  return with_lines;
}

void ReportFirstPass(benchmark::State& state) {
  size_t with_lines = 0;
  std::string text;
  for (auto _ : state) {
    stacktally_symbolize::Symbolizer symbolizer;
    with_lines = report_of(symbolizer, &text);
  }
  state.counters["frames_with_lines"] = static_cast<double>(with_lines);
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

void ReportCached(benchmark::State& state) {
  stacktally_symbolize::Symbolizer symbolizer;
  std::string text;
  size_t with_lines = report_of(symbolizer, &text);
  for (auto _ : state) with_lines = report_of(symbolizer, &text);
  state.counters["frames_with_lines"] = static_cast<double>(with_lines);
}

void Addr2line(benchmark::State& state) {
  std::map<std::string, std::set<uint64_t>> by_object;
  for (const auto& stack : stacks()) {
    for (const Frame& f : stack) by_object[f.object].insert(f.address - 1);
  }
  std::vector<std::string> commands;
  for (const auto& [object, addresses] : by_object) {
    std::string command = "addr2line -i -f -e '" + object + "'";
    char text[24];
    for (uint64_t a : addresses) {
      snprintf(text, sizeof(text), " 0x%llx", static_cast<unsigned long long>(a));
      command += text;
    }
    commands.push_back(command);
  }
  size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    for (const std::string& command : commands) {
      FILE* pipe = popen(command.c_str(), "r");
      char line[4096];
      while (pipe != nullptr && fgets(line, sizeof(line), pipe) != nullptr) ++lines;
      if (pipe != nullptr) pclose(pipe);
    }
  }
  state.counters["lines"] = static_cast<double>(lines);
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    times_.take(runs);
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double dump = times_["exit_dump"];
    const double first = times_["report_first_pass"];
    if (dump <= 0 || first <= 0) return;
    std::printf("report_first_pass / exit_dump = %.3f\n", first / dump);
    std::printf("report_cached / exit_dump = %.4f\n", times_["report_cached"] / dump);
    std::printf("addr2line / report_first_pass = %.2f\n", times_["addr2line"] / first);
  }

 private:
  stacktally_bench::MedianTimes times_{true};
};

}  // namespace

int main(int argc, char** argv) {
  // addr2line on PATH, and no debuginfod server: every run reads local files.
  unsetenv("DEBUGINFOD_URLS");
  std::printf("%zu stacks of %zu frames\n", stacks().size(), kFrames);
  benchmark::RegisterBenchmark("exit_dump", ExitDump)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("report_first_pass", ReportFirstPass)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("report_cached", ReportCached)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("addr2line", Addr2line)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
