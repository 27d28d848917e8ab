#include "attach.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>

#include "attach_events.h"
#include "attach_tracker.h"
#include "default_suppressions.h"
#include "folded.h"
#include "output.h"
#include "proc_describe.h"
#include "report_file.h"
#include "report.h"
#include "script_frames.h"
#include "source_lines.h"
#include "suppressions.h"
#include "symbolize.h"

namespace stacktally_run {
namespace {

using Clock = std::chrono::steady_clock;

std::string seconds_text(double seconds) {
  char text[32];
  snprintf(text, sizeof(text), "%.1f s", seconds);
  return text;
}

class Attach {
 public:
  explicit Attach(const Options& options) : options_(options), tracker_(attach::proc_view()) {}

  int main() {
    {
      std::string why;
      if (!load_all_suppressions(options_, suppressions_, why)) {
        complain(why);
        return kUsageStatus;
      }
    }
    FILE* report_out = stderr;
    if (!options_.report_file.empty()) {
      // Any file the shell could write to, as in a run (/dev/null, /dev/stdout).
      report_out = open_report_file(options_.report_file, false);
      if (report_out == nullptr) {
        complain("cannot write the report to " + options_.report_file + ": " + strerror(errno));
        return kUsageStatus;
      }
    }
    FILE* folded_out = nullptr;
    if (!options_.folded.empty()) {
      folded_out = open_report_file(options_.folded, false);
      if (folded_out == nullptr) {
        complain("cannot write the folded stacks to " + options_.folded + ": " + strerror(errno));
        return kUsageStatus;
      }
    }
    // The signals that end the attach, or ask for a report, are taken in
    // turn by the loop below rather than by a handler.
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&handled, sig);
    if (options_.signal != 0) sigaddset(&handled, options_.signal);
    sigprocmask(SIG_BLOCK, &handled, nullptr);

    std::string why, fallback_why;
    source_ = attach::attach_to(options_.attach, options_.stack_bytes, backend(), why, fallback_why);
    if (!source_) {
      complain("cannot attach: " + why);
      return kUsageStatus;
    }
    // Listed after the events are on, so nothing made in between is missed: a
    // number both listed and reported made counts as made.
    for (pid_t pid : options_.attach) tracker_.attached(pid);
    start_ = Clock::now();
    fprintf(stderr, "stacktally-run: attached to %s%s, with %s%s\n", pids_text().c_str(),
            options_.duration > 0 ? (" for " + seconds_text(options_.duration)).c_str()
                                  : " until Ctrl-C",
            source_->name().c_str(), fallback_why.empty() ? "" : (" (" + fallback_why + ")").c_str());

    const auto deadline = start_ + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(options_.duration));
    auto next_report = start_ + std::chrono::seconds(options_.every);
    // The buffers are drained by a thread of their own, so that a report
    // being written (symbols read for the first time can take a second)
    // never lets them fill.
    std::atomic<bool> reading{true};
    std::thread reader([&] {
      while (reading.load(std::memory_order_relaxed)) drain(100);
    });
    bool stop = false;
    while (!stop) {
      const timespec tick{0, 100 * 1000 * 1000};
      siginfo_t info{};
      const int sig = sigtimedwait(&handled, &info, &tick);
      if (sig == options_.signal && sig > 0) {
        emit(report_out, build("signal", false));
      } else if (sig > 0) {
        stop = true;
      }
      const auto now = Clock::now();
      if (options_.duration > 0 && now >= deadline) break;
      if (options_.every > 0 && now >= next_report) {
        // A fixed period whatever else happens in between.
        while (next_report <= now) next_report += std::chrono::seconds(options_.every);
        emit(report_out, build("every", false));
      }
      if (all_ended()) break;
    }
    reading = false;
    reader.join();
    source_->detach();
    drain(0);  // what the buffers held when the events stopped
    const Report report = build("detach", true);
    emit(report_out, report);
    if (report_out != stderr) fclose(report_out);
    if (folded_out != nullptr) {
      const std::string folded = render_folded(report);
      if (fputs(folded.c_str(), folded_out) < 0 || fclose(folded_out) != 0)
        complain("cannot write the folded stacks to " + options_.folded + ": " + strerror(errno));
    }
    if (options_.error_exitcode != 0)
      for (const Process& process : report.processes)
        if (process.descriptors(false) > 0) return options_.error_exitcode;
    return 0;
  }

 private:
  std::string pids_text() const {
    std::string text = options_.attach.size() == 1 ? "process " : "processes ";
    for (size_t i = 0; i < options_.attach.size(); ++i)
      text += (i ? ", " : "") + std::to_string(options_.attach[i]);
    return text;
  }

  attach::Backend backend() const {
    switch (options_.attach_with) {
      case Options::AttachWith::kBpf: return attach::Backend::kBpf;
      case Options::AttachWith::kPerf: return attach::Backend::kPerf;
      case Options::AttachWith::kAuto: break;
    }
    return attach::Backend::kAuto;
  }

  void drain(int timeout_ms) {
    source_->drain(
        timeout_ms,
        [&](const attach::Sample& s) {
          std::lock_guard<std::mutex> lock(mutex_);
          tracker_.on_sample(s);
        },
        [&](const attach::TaskRecord& t) {
          std::lock_guard<std::mutex> lock(mutex_);
          tracker_.on_task(t);
        },
        [&](const attach::Lost& l) {
          std::lock_guard<std::mutex> lock(mutex_);
          tracker_.on_lost(l);
        });
    std::lock_guard<std::mutex> lock(mutex_);
    tracker_.settle();
  }

  bool all_ended() {
    for (pid_t pid : options_.attach)
      if (kill(pid, 0) == 0 || errno == EPERM) return false;
    return true;
  }

  Report build(const char* when, bool finished) {
    Report report;
    report.when = when;
    report.finished = finished;
    report.show_all = options_.show_all;
    report.gen_suppressions = options_.gen_suppressions;
    std::vector<Process> processes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      report.events_lost = tracker_.lost();
      processes = tracker_.processes(finished);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    report.attach_summary = (finished ? "detached from " : "attached to ") + pids_text() +
                            (finished ? " after " : " for ") + seconds_text(elapsed);
    report.program = pids_text();
    for (Process& process : processes) {
      if (kill(process.pid, 0) == 0) describe_running(process.pid, process.groups);
      drop_interceptor_frames(process.groups);
      // Suppressions name functions, which an attached stack has only through
      // its source lines.
      add_source_lines(process.groups, symbolizer_);
      // A JIT's frames, where the runtime was started writing its perf map
      // (node --perf-basic-prof); the map is the user's, and stays.
      script_frames_.resolve(process);
      sort_by_count(process.groups);
      apply_suppressions(suppressions_, process);
      if (report.argv.empty()) report.argv = process.argv;
      report.processes.push_back(std::move(process));
    }
    if (report.argv.empty()) report.argv = {report.program};
    return report;
  }

  void emit(FILE* out, const Report& report) {
    const std::string text =
        options_.json ? render_json(report, options_.top) : render_text(report, options_.top);
    if (fputs(text.c_str(), out) < 0 || fflush(out) != 0)
      complain(std::string("cannot write the report: ") + strerror(errno));
  }

  const Options& options_;
  std::mutex mutex_;  // the tracker's, between the reader and the reports
  attach::DescriptorTracker tracker_;
  std::unique_ptr<attach::EventSource> source_;
  std::vector<Suppression> suppressions_;
  stacktally_symbolize::Symbolizer symbolizer_;
  ScriptFrames script_frames_;
  Clock::time_point start_;
};

}  // namespace

int run_attach(const Options& options) { return Attach(options).main(); }

}  // namespace stacktally_run
