// Naming the frames of a report beside making it: the exit dump of 4096
// descriptors in 64 groups of 32-frame stacks, against symbolising those 64
// stacks (2048 frames, 1544 distinct) with libdw, the first time (every object
// opened, its DWARF read) and again (everything cached), and against
// addr2line, one run per object, on the same addresses. The frames lie in
// this program, libstacktally.so, libstdc++ and the C library (whose DWARF
// comes from Debian's debug package); the 8 outer frames are common to all
// stacks, as main and the C library's start-up are. The closing lines give the
// ratios.
//
//   build/default/benchmarks/symbolize/symbolize_benchmark
#include <benchmark/benchmark.h>
#include <dlfcn.h>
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
#include "symbolize.h"

#include "../median_times.h"

namespace {

constexpr uint32_t kSlots = 4096;
constexpr uint32_t kGroups = 64;
constexpr size_t kFrames = 32;
constexpr size_t kCommonFrames = 8;

struct Frame {
  std::string object;
  uint64_t address;
  std::string name;
};

std::string object_of(const void* address) {
  Dl_info info{};
  return dladdr(address, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "";
}

// Sized functions of an object, from its symbol table or, for a stripped
// library, its dynamic one.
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
      out.push_back({object, (s.value & ~1ULL) + s.size / 2, s.name});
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
    auto pick = [&](size_t pool) {
      const auto& from = pools[pool].empty() ? pools[0] : pools[pool];
      return from[random() % from.size()];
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

void ExitDump(benchmark::State& state) {
  // The names the record file holds: those of the frames themselves.
  std::vector<dump_test::Stack> groups;
  for (const auto& stack : stacks()) {
    dump_test::Stack frames;
    for (const Frame& f : stack) frames.push_back({f.name.c_str(), f.address});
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

size_t symbolize_all(stacktally_symbolize::Symbolizer& symbolizer) {
  size_t named = 0;
  for (const auto& stack : stacks()) {
    for (const Frame& f : stack) named += !symbolizer.at_address(f.object, f.address, true).frames.empty();
  }
  return named;
}

void SymbolizeFirstPass(benchmark::State& state) {
  size_t named = 0;
  for (auto _ : state) {
    stacktally_symbolize::Symbolizer symbolizer;
    named = symbolize_all(symbolizer);
  }
  state.counters["named"] = static_cast<double>(named);
}

void SymbolizeCached(benchmark::State& state) {
  stacktally_symbolize::Symbolizer symbolizer;
  size_t named = symbolize_all(symbolizer);
  for (auto _ : state) named = symbolize_all(symbolizer);
  state.counters["named"] = static_cast<double>(named);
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
    const double first = times_["symbolize_first_pass"];
    if (dump <= 0 || first <= 0) return;
    std::printf("symbolize_first_pass / exit_dump = %.2f\n", first / dump);
    std::printf("symbolize_cached / exit_dump = %.3f\n", times_["symbolize_cached"] / dump);
    std::printf("addr2line / symbolize_first_pass = %.2f\n", times_["addr2line"] / first);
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
  benchmark::RegisterBenchmark("symbolize_first_pass", SymbolizeFirstPass)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("symbolize_cached", SymbolizeCached)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("addr2line", Addr2line)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
