/*
 * Turns the directory a finished run left behind into one report, and keeps the small run record
 * in it that supplies command names, process order and exit status. The report pass first resolves
 * the directory, loads suppressions and opens its outputs, so that a bad argument ends it before
 * any record is read. It then picks one record file per pid, builds a section for each process
 * from that file or from a live mirror, and finally selects, symbolizes and renders. Without a run
 * record it still works from the record files alone, with less to name.
 */
#include "misuses.h"
#include "report_dir.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include "default_suppressions.h"
#include "dump_dirs.h"
#include "folded.h"
#include "group_fds.h"
#include "keeper.h"
#include "mirror_reader.h"
#include "output.h"
#include "proc_describe.h"
#include "report.h"
#include "report_file.h"
#include "selection.h"
#include "source_lines.h"
#include "suppressions.h"

namespace stacktally_run {
namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// Signal 0 delivers nothing and only tests that the pid exists. EPERM means it exists but belongs
// to another user, so that counts as alive too.
bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

void write_run_record(const std::string& dir, const RunRecord& record) {
  // Not worth failing a finished run over: --report-dir then names less.
  if (FILE* out = open_output_file(dir + "/run", false)) {
    fputs(format_run_record(record).c_str(), out);
    fclose(out);
  }
}

bool read_run_record(const std::string& dir, RunRecord& record) {
  std::ifstream in(dir + "/run", std::ios::binary);
  if (!in) return false;
  // Reads at most 1 MiB. A shorter file makes read() fail at its end, so gcount(), not the
  // stream's state, tells how much text to keep for the parser.
  std::string text(1 << 20, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return parse_run_record(text, record);
}

int report_of_directory(const Options& options) {
  char resolved[PATH_MAX];
  struct stat st {};
  // When stat succeeds on something that is not a directory, errno holds nothing useful. The
  // assignment inside the condition sets ENOTDIR for the message below, and being nonzero it also
  // keeps the condition true.
  if (realpath(options.report_dir.c_str(), resolved) == nullptr || stat(resolved, &st) != 0 ||
      (!S_ISDIR(st.st_mode) && (errno = ENOTDIR) != 0)) {
    complain("cannot read the records in " + options.report_dir + ": " + strerror(errno));
    return kUsageStatus;
  }
  const std::string dir = resolved;
  std::vector<Suppression> suppressions;
  std::string why;
  if (!load_all_suppressions(options, suppressions, why)) {
    complain(why);
    return kUsageStatus;
  }
  FILE* out = stdout;
  if (!options.report_file.empty() && (out = open_report_file(options.report_file, false)) == nullptr) {
    complain("cannot write the report to " + options.report_file + ": " + strerror(errno));
    return kUsageStatus;
  }
  FILE* folded = nullptr;
  if (!options.folded.empty() && (folded = open_report_file(options.folded, false)) == nullptr) {
    complain("cannot write the folded stacks to " + options.folded + ": " + strerror(errno));
    return kUsageStatus;
  }

  RunRecord run;
  const bool known = read_run_record(dir, run);
  // Each pid's newest image, and its last dump: a process dumps on its way out.
  std::map<pid_t, std::tuple<unsigned, unsigned, std::string>> last;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      pid_t pid = 0;
      unsigned image = 0, dump = 0;
      if (!parse_dump_directory(entry->d_name, pid, image, dump)) continue;
      for (const RecordFile& file : list_record_files(dir + "/" + entry->d_name)) {
        // Only the record of the process the dump directory is named for counts.
        if (file.pid != pid) continue;
        // Image is compared before dump: image 2 dump 0 replaces image 1 dump 5, since (1, 5) <
        // (2, 0). The order in which readdir returns entries therefore does not matter.
        auto it = last.find(pid);
        if (it == last.end() || std::tie(std::get<0>(it->second), std::get<1>(it->second)) <
                                    std::tie(image, dump))
          last[pid] = {image, dump, file.path};
      }
    }
    closedir(d);
  }
  // Record files of a probe that had no mirror lie in the directory itself.
  for (const RecordFile& file : list_record_files(dir))
    if (last.count(file.pid) == 0) last[file.pid] = {0, 0, file.path};

  Report report;
  // Without a run record the directory's path stands in for the command line, so argv[0] below has
  // something to name.
  report.argv = known ? run.argv : std::vector<std::string>{dir};
  report.program = report.argv[0];
  report.when = "directory";
  report.record_dir = dir;
  report.finished = true;
  report.exit_status = run.exit_status;
  report.term_signal = run.term_signal;
  report.show_all = options.show_all;
  report.gen_suppressions = options.gen_suppressions;
  if (access((dir + "/stacktally.log").c_str(), R_OK) == 0) report.log_file = dir + "/stacktally.log";
  std::map<pid_t, std::string> commands;
  std::set<pid_t> left_running;
  for (const ProcessName& p : run.processes) {
    commands.emplace(p.pid, p.command);
    if (p.running) left_running.insert(p.pid);
  }
  // Read once for all sections and indexed by pid; a second image with the same pid would be
  // ignored, as emplace keeps the first.
  std::map<pid_t, Image> running_images;
  if (!run.mirrors.empty())
    for (Image& image : read_mirror(run.mirrors, owned_like_its_process, nullptr))
      running_images.emplace(image.pid, std::move(image));
  // Appends one process to the report, trying its last dump first, then its mirror if it is alive,
  // and otherwise leaving a note with no groups.
  auto section = [&](pid_t pid) {
    // A process that ended during the run without a dump had its section
    // from its mirror then, which is gone now.
    if (last.count(pid) == 0 && left_running.count(pid) == 0) return;
    Process process;
    process.pid = pid;
    auto command = commands.find(pid);
    if (command != commands.end()) process.command = command->second;
    auto dump = last.find(pid);
    if (dump != last.end()) {
      process.record_file = std::get<2>(dump->second);
      process.groups = parse_record_file(read_file(process.record_file));
      // Interceptor frames go before suppressions are applied, so entries are matched against
      // stacks that start in the program's own code.
      drop_interceptor_frames(process.groups);
      sort_by_count(process.groups);
      take_misuses(process);
      apply_suppressions(suppressions, process);
    } else if (alive(pid)) {
      process.still_running = true;
      // This note stands only when no mirror image is found for the pid; otherwise it is replaced
      // below.
      process.note = "still running, no dump yet";
      // What it holds now, from its mirror, while the keeper keeps them.
      if (const auto image = running_images.find(pid); image != running_images.end()) {
        // Null is passed on when the open descriptors cannot be listed, and then nothing is
        // described either. The optional must outlive the call, which gets a pointer into it.
        const std::optional<std::vector<int>> open_now = open_descriptors_of(pid);
        process.groups = account_of(image->second, open_now ? &*open_now : nullptr);
        if (open_now) describe_running(pid, process.groups);
        drop_interceptor_frames(process.groups);
        sort_by_count(process.groups);
        apply_suppressions(suppressions, process);
        process.from_mirror = true;
        process.note = "still running, no dump yet; what it holds now";
      }
    } else {
      process.note = "it ended after the run without a dump (a signal it cannot dump on, such as "
                     "SIGKILL)";
    }
    report.processes.push_back(std::move(process));
  };
  // The run's own order first (the program's process leads), then the
  // processes started after it ended.
  std::set<pid_t> done;
  // The done set gives each pid one section even when it is in both the run record and the dumps.
  for (const ProcessName& p : run.processes)
    if (done.insert(p.pid).second) section(p.pid);
  for (const auto& [pid, dump] : last)
    if (done.insert(pid).second) section(pid);
  // Stays 0 when no run record names a first process.
  const pid_t top = run.processes.empty() ? 0 : run.processes[0].pid;
  // Selection comes before symbolizing, so source lines are looked up only for the processes still
  // in the report.
  select_processes(Selection{options.only, options.ignore, options.no_children, top}, report);
  name_pipe_ends(report);
  stacktally_symbolize::Symbolizer symbolizer;
  for (Process& process : report.processes) add_source_lines(process.groups, symbolizer);

  const std::string text = options.json ? render_json(report, options.top) : render_text(report, options.top);
  // The flush brings out write errors that buffering would hide, such as a full disk. For a report
  // file, fclose stands first in its condition so that it runs even after a failed write.
  bool written = fputs(text.c_str(), out) >= 0 && fflush(out) == 0;
  if (out != stdout) written = fclose(out) == 0 && written;
  if (!written) complain("cannot write the report: " + std::string(strerror(errno)));
  if (folded != nullptr) {
    const std::string stacks = render_folded(report);
    if (fputs(stacks.c_str(), folded) < 0 || fclose(folded) != 0)
      complain("cannot write the folded stacks to " + options.folded + ": " + strerror(errno));
  }
  // A process that still runs may yet close what it holds, so its descriptors do not count. With
  // an error exit code of 7, an ended process holding 2 of its own gives 7, while a running one
  // with the same 2 gives 0. Standard and inherited descriptors are left out even under show_all,
  // because descriptors(false) is asked.
  if (options.error_exitcode != 0)
    for (const Process& process : report.processes)
      if ((!process.still_running && process.descriptors(false) > 0) || !process.misuses.empty())
        return options.error_exitcode;
  return written ? 0 : kUsageStatus;
}

}  // namespace stacktally_run
