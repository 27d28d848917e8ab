// The time that stands for each benchmark when a reporter prints ratios: with
// repetitions its median, else its one run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace stacktally_bench {

class MedianTimes {
 public:
  using Run = benchmark::BenchmarkReporter::Run;

  // With base_names, a benchmark is known by its name up to the first '/'
  // (so "exit_dump/real_time" is "exit_dump").
  explicit MedianTimes(bool base_names = false) : base_names_(base_names) {}

  void take(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      std::string name = run.benchmark_name();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name != "median") continue;
        name.resize(name.size() - std::string("_median").size());
        medians_.insert(name);
      } else if (medians_.count(name) != 0) {
        continue;
      }
      times_[base_names_ ? name.substr(0, name.find('/')) : name] = run.GetAdjustedRealTime();
    }
  }

  // 0 for a benchmark that has not run.
  double operator[](const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  bool base_names_;
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace stacktally_bench
