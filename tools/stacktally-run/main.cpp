// stacktally-run: runs a program with the descriptor probe preloaded and reports
// the code paths that left descriptors open, most descriptors first.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <poll.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "attach.h"
#include "misuses.h"
#include "keeper.h"
#include "key_reader.h"
#include "log_receiver.h"
#include "mirror_reader.h"
#include "probe_remarks.h"
#include "options.h"
#include "program.h"
#include "sandbox.h"
#include "default_suppressions.h"
#include "dump_dirs.h"
#include "ending.h"
#include "sanitizer_env.h"
#include "entry_check.h"
#include "exec_images.h"
#include "group_fds.h"
#include "output.h"
#include "period.h"
#include "folded.h"
#include "installed.h"
#include "proc_describe.h"
#include "report.h"
#include "report_dir.h"
#include "report_file.h"
#include "script_frames.h"
#include "selection.h"
#include "source_lines.h"
#include "suppressions.h"
#include "tree.h"
#include "record_reader.h"
#include "tree_trust.h"
#include "region_word.h"
#include "janitor.h"
#include "leftovers.h"

extern char** environ;

namespace stacktally_run {
namespace {

bool readable_file(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

std::string find_probe() {
  if (const char* probe = getenv("STACKTALLY_RUN_PROBE"); probe != nullptr && *probe != '\0')
    return probe;
  const std::string installed = beside_this_binary(std::string(STACKTALLY_RUN_BIN_TO_LIB) + "/libfieldprobe.so");
  if (!installed.empty() && readable_file(installed)) return installed;
  if (readable_file(STACKTALLY_RUN_BUILD_PROBE)) return STACKTALLY_RUN_BUILD_PROBE;
  return {};
}

std::vector<std::string> child_environment(const std::string& preload,
                                           const std::vector<std::string>& settings,
                                           bool preload_in_env) {
  std::vector<std::string> env;
  std::string user_preload;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("LD_PRELOAD=", 0) == 0) {
      user_preload = entry.substr(11);
      continue;
    }
    if (entry.rfind("STACKTALLY_PROBE_", 0) == 0) continue;
    env.push_back(entry);
  }
  if (preload_in_env) {
    env.push_back("LD_PRELOAD=" + preload + (user_preload.empty() ? "" : ":" + user_preload));
  } else if (!user_preload.empty()) {
    env.push_back("LD_PRELOAD=" + user_preload);
  }
  env.insert(env.end(), settings.begin(), settings.end());
  allow_probe_before_asan(env);
  return env;
}

std::string shell_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Where the probes keep their mirrors: memory, not disk, and made anew each
// run. Processes of other uids (the program may drop to one) make their own
// regions there too, after a fork.
// *held keeps the directory's lock (see leftovers.h) for the whole run.
std::string make_mirror_dir(const std::string& output_dir, bool shared_with_other_uids, int* held) {
  for (const std::string& base : {std::string("/dev/shm"), output_dir}) {
    // What a wrapper killed with its janitor left here goes first.
    if (base == "/dev/shm") remove_leftovers(base);
    std::string path;
    *held = make_held_directory(base, shared_with_other_uids ? 01733 : 0700, &path);
    if (*held >= 0) return path;
  }
  return {};
}

void remove_mirror_dir(const std::string& dir) {
  if (!dir.empty()) remove_run_directory(dir);
}

// The directory of an image's last dump, "<image>.<n>.<program>"; empty
// without one.
std::string last_dump_dir(const Image& image) {
  if (image.dumps == 0) return {};
  return dump_directory_of(image, image.dumps - 1);
}

bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// A process forked a moment before the program ended may not have made its
// region yet (its probe makes it in the child's first steps): without a short
// wait for it, it would be reported left running with nothing of what it
// holds. A process that runs without the probe costs the wait once.
void await_regions(const std::string& mirror_dir, const std::vector<Descendant>& running) {
  if (mirror_dir.empty() || running.empty()) return;
  for (int round = 0; round < 50; ++round) {
    const std::set<pid_t> have = pids_with_regions(mirror_dir);
    bool all = true;
    for (const Descendant& d : running) all = all && (have.count(d.pid) != 0 || !alive(d.pid));
    if (all) return;
    usleep(2000);
  }
}

class Run {
 public:
  Run(Options options) : options_(std::move(options)) {}
  int main();

 private:
  Report build_report(const char* when, bool finished);
  std::string still_running_note() const {
    return left_running_ ? "still running when the program ended; left running"
                         : "still running when the wrapper stopped waiting";
  }
  void leave_record_of_run(const Report& report) const;
  void name_frames(Process& process);
  void emit(const Report& report);
  void report_now(const char* when);
  void reap(bool* none_left);
  void say_what_is_waited_for();
  const Ended* reaped(pid_t pid) const;
  bool start_receiver();
  // What the wrapper says of the run itself: with -r, nothing but its own
  // errors may reach standard error, which is the program's too.
  void say(const std::string& text) const {
    if (!report_named_) complain(text);
  }
  // Reads a record file into process; false (and said once) when it is refused.
  // image: the region of the process that wrote the file, when there is one.
  bool from_record_file(Process& process, const std::string& sub, const std::string& name,
                        const Image* image = nullptr);
  void refuse(const std::string& what, const std::string& why);

  Options options_;
  TreeTrust trust_{geteuid()};
  Janitor janitor_;
  std::set<std::string> refused_;  // what was said to be refused, once each
  std::string dir_;
  std::string mirror_dir_;
  int mirror_held_ = -1;  // its lock: this run's own while it lives
  int output_held_ = -1;  // the same for an output directory the run made (leftovers.h)
  std::string socket_path_;
  std::string log_path_;
  FILE* log_ = nullptr;
  FILE* report_out_ = nullptr;  // the -r file, opened before the program starts
  bool json_named_ = false;     // say where the JSON went: the user did not choose the file
  bool report_named_ = false;   // -r FILE
  FILE* folded_out_ = nullptr;  // the --folded file, likewise
  std::vector<Suppression> suppressions_;
  std::unique_ptr<logdw::Sandbox> sandbox_;
  std::unique_ptr<Receiver> receiver_;
  std::vector<RecordFile> before_;
  pid_t child_ = -1;
  std::string program_;
  std::string cannot_enter_;  // why the probe cannot enter the program, if it cannot
  int status_ = 0;
  bool program_ended_ = false;
  std::vector<Ended> orphans_;            // descendants the wrapper reaped itself
  std::vector<Descendant> still_running_;  // those it stopped waiting for
  bool left_running_ = false;  // still_running_ were not waited for at all
  bool kept_ = false;          // a keeper keeps the mirrors for them
  std::map<pid_t, int> last_counts_;
  // The kernel's table of an emulated program is the emulator's too: its live
  // reports come from the mirrors alone.
  bool emulated_ = false;       // descriptors per process at the last live report
  // Kept for the whole run: every object is read once, for all reports.
  stacktally_symbolize::Symbolizer symbolizer_;
  ScriptFrames script_frames_;
  // --key: the signal the key reader queues to this process for each Enter.
  int key_signal_ = 0;
  KeyReader keys_;
};

std::string how_it_ended(int status) {
  if (WIFSIGNALED(status)) {
    return std::string("it was killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ") before it could dump";
  }
  return "it exited with status " + std::to_string(WEXITSTATUS(status)) +
         " without a normal exit (_exit, or exec of a program without the probe)";
}

const Ended* Run::reaped(pid_t pid) const {
  if (pid == child_ && program_ended_) return nullptr;
  for (const Ended& e : orphans_)
    if (e.pid == pid) return &e;
  return nullptr;
}

Report Run::build_report(const char* when, bool finished) {
  Report report;
  report.program = program_;
  report.when = when;
  report.record_dir = dir_;
  report.log_file = receiver_ ? log_path_ : "";
  report.finished = finished;
  report.show_all = options_.show_all;
  report.argv = options_.command;
  report.gen_suppressions = options_.gen_suppressions;
  report.program_ended = !finished && program_ended_;
  if (finished || program_ended_) {
    if (WIFSIGNALED(status_)) {
      report.term_signal = WTERMSIG(status_);
      report.exit_status = 128 + report.term_signal;
    } else {
      report.exit_status = WEXITSTATUS(status_);
    }
  }
  std::set<pid_t> seen;
  // Pids whose last image read so far is one an exec replaced: the image after
  // it may have had no region of its own (none could be made), and then its
  // record file is that next section.
  std::set<pid_t> owed;
  size_t child_images = 0;  // the program's own images lead, in the order they ran
  auto add = [&](Process process) {
    seen.insert(process.pid);
    if (process.replaced_by_exec) {
      owed.insert(process.pid);
    } else {
      owed.erase(process.pid);
    }
    if (process.pid == child_) {
      if (process.command.empty()) {
        process.command = shell_words(options_.command);
        process.argv = options_.command;
      }
      report.processes.insert(report.processes.begin() + static_cast<long>(child_images++),
                              std::move(process));
    } else {
      report.processes.push_back(std::move(process));
    }
  };
  // The tree's uids as they are now: a running worker vouches for files its
  // uid made.
  trust_.look_at_tree();
  std::vector<Refused> refused;
  std::set<std::string> running_names;
  for (const Descendant& d : still_running_) running_names.insert(std::to_string(d.pid));
  // Each process image the probe entered: its last exit dump where it made one,
  // otherwise what its mirror held when it ended, or holds now.
  std::vector<Image> images =
      read_mirror(mirror_dir_, [this](pid_t pid, uid_t owner) { return trust_.region(pid, owner); },
                  &refused);
  for (const Refused& r : refused) refuse(mirror_dir_ + "/" + r.name, r.why);
  for (Image& image : images) {
    std::string replaced;
    bool execed = exec_replaced(image, replaced);
    // An exec whose new image has not loaded the probe yet looks the same as
    // one into a program the probe cannot enter: while the process lives, the
    // region's account is what it holds.
    if (execed && !image.execed && alive(image.pid) && reaped(image.pid) == nullptr) execed = false;
    const bool running = alive(image.pid) && !image.exit_dumped && !execed &&
                         reaped(image.pid) == nullptr && !(image.pid == child_ && program_ended_);
    if (!finished && !running) continue;
    Process process;
    process.pid = image.pid;
    process.command = image.command;
    process.argv = image.argv;
    process.remarks = remarks_of(image, dir_);
    if (execed) {
      process.note = replaced;
      process.replaced_by_exec = image.execed;
      add(std::move(process));
      continue;
    }
    // Under the wrapper a probe dumps only on its way out (exit, _exit, a fatal
    // signal it catches): an ended image's last dump is its final word.
    const std::string dump = last_dump_dir(image);
    const std::string dump_file = dump.empty() ? "" : find_record_file(dir_, dump, image.pid);
    const bool from_dump =
        finished && !running && !dump_file.empty() && from_record_file(process, dump, dump_file, &image);
    // The dump was made as the process ended: what it described, it held then,
    // and no longer after.
    if (from_dump) process.described_ns = process.held_until_ns = image.dumped_ns;
    if (!from_dump) {
      // A running process's table is read beside its mirror, so that what the
      // probe never saw made is counted too; an ended one has only its mirror.
      const std::optional<std::vector<int>> open_now =
          running && !emulated_ ? open_descriptors_of(image.pid) : std::nullopt;
      process.groups = account_of(image, open_now ? &*open_now : nullptr);
      if (open_now) {
        describe_running(image.pid, process.groups);
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        process.described_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
      }
      process.from_mirror = true;
      process.damage = image.damage;
      if (!finished) {
        process.note = "open now";
      } else if (running) {
        process.note = still_running_note();
        process.still_running = true;
      } else if (image.pid == child_) {
        process.note = how_it_ended(status_) + "; what it held when it ended";
      } else if (const Ended* e = reaped(image.pid)) {
        process.note = how_it_ended(e->status) + "; what it held when it ended";
      } else {
        process.note = "it ended without a dump (a signal, or _exit past the probe); what it held when it ended";
      }
    }
    drop_interceptor_frames(process.groups);
    sort_by_count(process.groups);
    name_frames(process);
    take_misuses(process);
    if (finished) script_frames_.saw(image.pid, image.uid, image.argv);
    apply_suppressions(suppressions_, process);
    if (!finished) {
      auto last = last_counts_.find(process.pid);
      process.has_growth = last != last_counts_.end();
      if (process.has_growth) process.growth = process.descriptors() - last->second;
      last_counts_[process.pid] = process.descriptors();
    }
    add(std::move(process));
  }
  // Record files of processes without a mirror (an older probe, or none could
  // be made), also of an image that came after an exec'd one.
  if (finished) {
    for (const RecordFile& file : list_record_files(dir_)) {
      bool old = false;
      for (const RecordFile& b : before_) old = old || b.same_as(file);
      if (old || (seen.count(file.pid) != 0 && owed.count(file.pid) == 0)) continue;
      Process process;
      process.pid = file.pid;
      if (!from_record_file(process, "", file.path.substr(file.path.rfind('/') + 1))) continue;
      drop_interceptor_frames(process.groups);
      sort_by_count(process.groups);
      name_frames(process);
      take_misuses(process);
      apply_suppressions(suppressions_, process);
      if (receiver_) process.command = receiver_->command(file.pid);
      add(std::move(process));
    }
  }
  if (seen.count(child_) == 0) {
    Process process;
    process.pid = child_;
    process.command = shell_words(options_.command);
    process.argv = options_.command;
    if (!cannot_enter_.empty()) {
      process.note = "the probe cannot enter it: " + cannot_enter_ +
                     " (the loader ignores LD_PRELOAD there)";
    } else if (!finished && program_ended_) {
      // The subreaper saw it go; its final word is in the report at the end.
      process.note = std::string("it has ended: ") +
                     (WIFSIGNALED(status_) ? "killed by signal " + std::to_string(WTERMSIG(status_))
                                           : "exited with status " + std::to_string(WEXITSTATUS(status_))) +
                     "; its section is in the final report";
    } else if (!finished) {
      process.note = "the probe has not reached it (is it running a program without the probe?)";
    } else if (WIFSIGNALED(status_)) {
      process.note = how_it_ended(status_);
    } else {
      process.note = "it ended without a normal exit (_exit, or exec of a program without the probe)";
    }
    report.processes.insert(report.processes.begin(), std::move(process));
  }
  name_pipe_ends(report);
  if (finished) {
    for (const Ended& orphan : orphans_) {
      if (seen.count(orphan.pid) != 0) continue;
      Process process;
      process.pid = orphan.pid;
      process.note = how_it_ended(orphan.status);
      report.processes.push_back(std::move(process));
    }
    for (const Descendant& running : still_running_) {
      if (seen.count(running.pid) != 0) continue;
      Process process;
      process.pid = running.pid;
      process.command = running.command;
      process.note = still_running_note();
      process.still_running = true;
      report.processes.push_back(std::move(process));
    }
  }
  select_processes(Selection{options_.only, options_.ignore, options_.no_children, child_}, report);
  return report;
}

void Run::refuse(const std::string& what, const std::string& why) {
  // Another user can plant a thousand names: the first few say what is going on.
  constexpr size_t kNamed = 20;
  if (!refused_.insert(what).second) return;
  if (refused_.size() <= kNamed) complain("not read: " + what + ": " + why);
  if (refused_.size() == kNamed + 1) complain("not read: more files than these; the others are not named");
}

bool Run::from_record_file(Process& process, const std::string& sub, const std::string& name,
                           const Image* image) {
  std::string why;
  // A trusted region's word for the uid its process dumped as: a worker that
  // dropped to a uid and was reaped by its own parent before the tool saw it
  // is still the tree's.
  const auto trusted = [this, image](uid_t uid) {
    return trust_.trusted_uid(uid) || (image != nullptr && image->dump_uid_known && image->dump_uid == uid &&
                                       trust_.trusted_uid(image->owner));
  };
  const std::optional<std::string> contents = read_record_file(dir_, sub, name, trusted, &why);
  const std::string relative = sub.empty() ? name : sub + "/" + name;
  if (!contents) {
    refuse(dir_ + "/" + relative, why);
    return false;
  }
  process.record_file = dir_ + "/" + relative;
  process.groups = parse_record_file(*contents);
  process.damage = record_file_damage(*contents);
  for (std::string& remark : remarks_in_record(*contents)) process.remarks.push_back(std::move(remark));
  return true;
}

// Before the suppressions, which may name a frame by its source or its
// script function.
void Run::name_frames(Process& process) {
  add_source_lines(process.groups, symbolizer_);
  script_frames_.resolve(process);
  script_frames_.leave_out_map_descriptor(process);
}

void Run::emit(const Report& report) {
  std::string text = options_.json ? render_json(report, options_.top)
                                   : render_text(report, options_.top);
  if (report_out_ != nullptr) {
    if (fputs(text.c_str(), report_out_) >= 0 && fflush(report_out_) == 0) {
      if (json_named_ && report.finished)
        fprintf(stderr, "stacktally-run: JSON report in %s\n", options_.report_file.c_str());
      return;
    }
    complain("cannot write the report to " + options_.report_file + ": " + strerror(errno) +
             "; here it is");
  }
  if (!options_.json) fputc('\n', stderr);
  fputs(text.c_str(), stderr);
  fflush(stderr);
}

// Read from the mirrors alone: nothing is sent to the program, so no call of
// its own is interrupted and no handler of its own runs.
void Run::report_now(const char* when) { emit(build_report(when, false)); }

void Run::reap(bool* none_left) {
  for (const Ended& ended : reap_ended(none_left)) {
    trust_.reaped(ended.pid, ended.uid);
    if (ended.pid == child_) {
      status_ = ended.status;
      program_ended_ = true;
      sandbox_->reaped(ended.status);
    } else {
      orphans_.push_back(ended);
    }
  }
}

void Run::say_what_is_waited_for() {
  std::vector<Descendant> left = live_descendants();
  std::string list;
  for (const Descendant& d : left) {
    list += (list.empty() ? "" : ", ") + std::to_string(d.pid);
    if (!d.command.empty()) list += " (" + d.command + ")";
  }
  // Said even with -r: it is why the wrapper has not returned.
  complain(program_ + " has ended; waiting for " + std::to_string(left.size()) +
           (left.size() == 1 ? " process" : " processes") + " it started that still run" +
           (list.empty() ? "" : ": " + list) + " (Ctrl-C stops waiting)");
}

// The library's log records reach a socket of ours: the probe sends the
// library's connect to /dev/socket/logdw here.
bool Run::start_receiver() {
  socket_path_ = mirror_dir_ + "/logdw";
  std::string error;
  // As root the tree's workers may run as any uid, and all may connect; each
  // datagram's sender is then checked (see tree_trust.h). Otherwise only the
  // tool's own uid may.
  const bool shared = geteuid() == 0;
  logdw::UniqueFd socket =
      logdw::bind_receiving_socket(socket_path_.c_str(), 8 << 20, &error, shared ? 0666 : 0600);
  if (!socket) {
    complain(error + ": the library's log records go to stacktally.log.p<pid> files in " + dir_);
    socket_path_.clear();
    return false;
  }
  receiver_ = std::make_unique<Receiver>(std::move(socket), log_, &trust_);
  return true;
}

// What --report-dir needs to name the run and its processes later, when the
// mirrors are gone: the program's command line and how it ended, and each
// process's command line.
void Run::leave_record_of_run(const Report& report) const {
  std::vector<ProcessName> names;
  for (const Process& process : report.processes)
    names.push_back({process.pid, process.command, process.still_running});
  write_run_record(dir_, RunRecord{options_.command, report.exit_status, report.term_signal, names,
                                   kept_ ? mirror_dir_ : ""});
}

int Run::main() {
  // Blocked before any thread starts (the log receiver's), so that only the
  // loop below takes them: a thread with them open would die of a Ctrl-C.
  sigset_t handled, original;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&handled, sig);
  if (options_.signal != 0) sigaddset(&handled, options_.signal);
  if (options_.key) {
    key_signal_ = SIGRTMIN + 2 == options_.signal ? SIGRTMIN + 3 : SIGRTMIN + 2;
    sigaddset(&handled, key_signal_);
  }
  // What the program inherits is what we inherited; for ourselves SIGCHLD must
  // be the default, since an ignored SIGCHLD reaps children unseen.
  sigset_t ignored;
  sigemptyset(&ignored);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
        old.sa_handler == SIG_IGN)
      sigaddset(&ignored, sig);
  }
  signal(SIGCHLD, SIG_DFL);
  // The program's file-size limit is the wrapper's too: a write of ours past
  // it fails instead of ending the run, and the program keeps the signal.
  sigset_t defaulted;
  sigemptyset(&defaulted);
  if (sigismember(&ignored, SIGXFSZ) != 1) sigaddset(&defaulted, SIGXFSZ);
  signal(SIGXFSZ, SIG_IGN);
  sigprocmask(SIG_BLOCK, &handled, &original);

  {
    std::string why;
    if (!load_all_suppressions(options_, suppressions_, why)) {
      complain(why);
      return kUsageStatus;
    }
  }
  add_runtime_suppressions(suppressions_);
  int error = 0;
  std::string path;
  if (!logdw::find_program(options_.command[0], path, error)) {
    complain("cannot run " + options_.command[0] + ": " + strerror(error));
    return status_for_exec_error(error);
  }
  program_ = options_.command[0];
  std::string probe = find_probe();
  if (probe.empty()) {
    complain("cannot find libfieldprobe.so (set STACKTALLY_RUN_PROBE to its path)");
    return kUsageStatus;
  }
  dir_ = options_.output;
  // Root's program may take another uid (a server's workers, su) and must
  // still be able to leave its record files.
  const bool shared = geteuid() == 0;
  if (!prepare_output(dir_, shared)) return kUsageStatus;
  if (options_.output.empty()) output_held_ = hold_output_directory(dir_);
  before_ = list_record_files(dir_);
  // Every file the run writes is opened now: a run must not end in an error
  // that was there to be seen before the program started.
  // A JSON report is for a program to read: on the program's own standard
  // error it would be mixed with whatever the program writes there.
  const bool json_by_default = options_.json && options_.report_file.empty();
  if (json_by_default) options_.report_file = dir_ + "/report.json";
  if (!options_.report_file.empty()) {
    // The default file is this run's alone, even in a directory used before.
    report_out_ = json_by_default ? open_output_file(options_.report_file, false)
                                  : open_report_file(options_.report_file, true);
    json_named_ = json_by_default;
    report_named_ = !json_by_default;
    if (report_out_ == nullptr) {
      complain("cannot write the report to " + options_.report_file + ": " + strerror(errno));
      return kUsageStatus;
    }
  }
  if (!options_.folded.empty()) {
    folded_out_ = open_report_file(options_.folded, false);
    if (folded_out_ == nullptr) {
      complain("cannot write the folded stacks to " + options_.folded + ": " + strerror(errno));
      return kUsageStatus;
    }
  }
  log_path_ = dir_ + "/stacktally.log";
  log_ = open_output_file(log_path_, false);
  if (log_ == nullptr) {
    complain("cannot write the log " + log_path_ + ": " + strerror(errno));
    return kUsageStatus;
  }
  mirror_dir_ = make_mirror_dir(dir_, shared, &mirror_held_);
  if (mirror_dir_.empty()) {
    complain("cannot make a directory for the probe's mirrors: reports come from the dumps alone");
  }
  trust_.set_vouch([this](pid_t pid, uid_t uid) {
    return region_vouches(mirror_dir_, pid, uid, [this](uid_t owner) { return trust_.trusted_uid(owner); });
  });
  // Before any thread and before the tree's subreaper: see janitor.h.
  if (!janitor_.start(mirror_dir_, options_.output.empty() ? dir_ : std::string()))
    complain(std::string("cannot start the janitor (a killed run would leave its files): ") + strerror(errno));
  std::vector<std::string> settings = {"STACKTALLY_PROBE_DIR=" + dir_};
  if (options_.baseline_after > 0) {
    // One deadline on the clock every process of the tree shares.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long at = (static_cast<long long>(now.tv_sec) + options_.baseline_after) * 1000000000LL +
                         now.tv_nsec;
    settings.push_back("STACKTALLY_PROBE_BASELINE_AT=" + std::to_string(at));
  }
  if (!mirror_dir_.empty()) settings.push_back("STACKTALLY_PROBE_MIRROR=" + mirror_dir_);
  if (const std::string key = mirror_name_key(); !mirror_dir_.empty() && !key.empty())
    settings.push_back("STACKTALLY_PROBE_MIRROR_KEY=" + key);
  if (options_.no_follow_env) settings.push_back("STACKTALLY_PROBE_FOLLOW_ENV=0");
  // The record file and the mirror carry every stack the report shows: a
  // dump's records of them, one per frame, cost a forked child most of its exit.
  if (!options_.full_log) settings.push_back("STACKTALLY_PROBE_DUMP_LOG=summary");
  if (options_.quarantine) settings.push_back("STACKTALLY_PROBE_QUARANTINE=1");
  if (!options_.sandbox && !mirror_dir_.empty() && start_receiver())
    settings.push_back("STACKTALLY_PROBE_LOG_SOCKET=" + socket_path_);

  std::string preload = probe;
  if (std::string(STACKTALLY_RUN_PRELOAD_FIRST).size() > 0)
    preload = std::string(STACKTALLY_RUN_PRELOAD_FIRST) + ":" + probe;
  if (std::string(STACKTALLY_RUN_PRELOAD_LAST).size() > 0)
    preload += std::string(":") + STACKTALLY_RUN_PRELOAD_LAST;
  // A cross-built program runs under an emulator, which must not itself get the
  // probe: the emulator hands the variable to the program only.
  std::vector<std::string> argv = options_.command;
  std::string exec_path = path;
  argv[0] = path;
  const char* emulator = getenv("STACKTALLY_RUN_EMULATOR");
  bool emulated = emulator != nullptr && *emulator != '\0';
  emulated_ = emulated;
  if (emulated) {
    if (!logdw::find_program(emulator, exec_path, error)) {
      complain(std::string("cannot run the emulator ") + emulator + ": " + strerror(error));
      return status_for_exec_error(error);
    }
    argv.insert(argv.begin(), {exec_path, "-E", "LD_PRELOAD=" + preload});
  }
  std::vector<std::string> env = child_environment(preload, settings, !emulated);
  bool user_asked_for_maps = false;
  if (options_.script_frames) add_script_frame_options(env, user_asked_for_maps);
  script_frames_.note_start(options_.script_frames && !user_asked_for_maps);
  cannot_enter_ = why_probe_cannot_enter(path);
  if (!cannot_enter_.empty()) {
    say(program_ + ": the probe cannot enter it: " + cannot_enter_ +
             " (the loader ignores LD_PRELOAD there); it runs, and only the programs it "
             "starts can report");
  }

  // Orphans of the program's tree come to us, so that a daemon that forks into
  // the background is waited for and reported.
  janitor_.settle();
  if (!become_subreaper()) complain(std::string("cannot become a subreaper: ") + strerror(errno));

  logdw::Sandbox::Options sandbox_options;
  sandbox_options.namespaces = options_.sandbox;
  // In the sandbox the program still runs as it would outside, as far as it
  // can: the host's network, its terminals and shared memory, and no capability
  // over the host's namespaces. Where no sandbox can be had it runs all the same.
  sandbox_options.network = logdw::Sandbox::Network::kHost;
  sandbox_options.host_devices = true;
  sandbox_options.always_user_namespace = true;
  sandbox_options.run_unsandboxed = true;
  sandbox_options.drain = false;
  sandbox_options.receive_buffer = 8 << 20;
  // The program ends with the wrapper, as a program under valgrind does: it
  // must not run on, probed and unwatched. Only the process started here gets
  // it (a fork clears it), so the daemons the program starts live on. Started
  // from this thread, which lives until the wrapper exits.
  sandbox_options.parent_death_signal = SIGKILL;
  logdw::Sandbox::Program program{exec_path, argv, env, original};
  program.ignored = ignored;
  program.defaulted = defaulted;
  logdw::Sandbox::Started started = logdw::Sandbox::exec(sandbox_options, program);
  if (!started.sandbox) {
    complain("cannot start " + program_ + ": " + started.error);
    remove_mirror_dir(mirror_dir_);
    return kUsageStatus;
  }
  sandbox_ = std::move(started.sandbox);
  child_ = sandbox_->pid();
  if (started.exec_error != 0) {
    status_ = sandbox_->wait();
    complain("cannot run " + program_ + ": " + strerror(started.exec_error));
    remove_mirror_dir(mirror_dir_);
    return status_for_exec_error(started.exec_error);
  }
  if (logdw::UniqueFd socket = sandbox_->take_socket()) {
    receiver_ = std::make_unique<Receiver>(std::move(socket), log_, &trust_);
  } else if (options_.sandbox) {
    complain("no private namespace for the log socket (" + sandbox_->why_unsandboxed() +
             "): the library's log records go to stacktally.log.p<pid> files in " + dir_);
  }

  if (options_.key) {
    std::string why;
    auto tree = [] {
      std::vector<pid_t> pids;
      for (const Descendant& d : live_descendants()) pids.push_back(d.pid);
      return pids;
    };
    if (!keys_.start(key_signal_, tree, &why)) complain("--key: " + why);
  }

  bool none_left = false;
  bool said_waiting = false;
  Period every(options_.every);
  for (;;) {
    reap(&none_left);
    if (program_ended_ && none_left) break;
    if (program_ended_ && !options_.wait_children) {
      // As valgrind and timeout do: the caller gets its turn when the program
      // ends. What its descendants hold now is reported, and they run on;
      // their own exit dumps still land in the output directory.
      still_running_ = live_descendants();
      left_running_ = true;
      await_regions(mirror_dir_, still_running_);
      break;
    }
    if (program_ended_ && !said_waiting) {
      say_what_is_waited_for();
      said_waiting = true;
    }
    if (options_.every > 0 && every.due()) {
      report_now("every");
      continue;
    }
    siginfo_t info{};
    const timespec left = every.left();
    const int sig = options_.every > 0 ? sigtimedwait(&handled, &info, &left)
                                       : sigwaitinfo(&handled, &info);
    if (sig < 0) continue;
    if (sig == SIGCHLD) continue;
    if (sig == key_signal_ && info.si_code == SI_QUEUE && info.si_pid == getpid()) {
      report_now("key");
      continue;
    }
    if (sig == options_.signal) {
      report_now("signal");
      continue;
    }
    if (program_ended_) {
      // Only the processes it left behind are there to be asked.
      if (sig == SIGINT) {
        still_running_ = live_descendants();
        break;
      }
      for (const Descendant& d : live_descendants()) kill(d.pid, sig);
      continue;
    }
    // A terminal sends its SIGINT and SIGQUIT (and a hang-up's SIGHUP) to the
    // whole foreground group, the program included: only a signal that a
    // process sent to the wrapper alone is passed on.
    if (info.si_code != SI_KERNEL) kill(child_, sig);
  }
  // Every process of the tree has ended (or is left running): a datagram is on
  // the receiver's queue by the time its sender's call returns, so what they
  // sent is all there, and one drain takes it.
  // Those left running keep their socket and mirrors through a keeper of their
  // own; the wrapper's socket then only has to be drained.
  if (left_running_ && !still_running_.empty() && !options_.sandbox && !socket_path_.empty())
    kept_ = start_keeper(socket_path_, log_path_, mirror_dir_, mirror_held_, trust_.uids());
  if (receiver_) {
    receiver_->finish();
    if (const size_t n = receiver_->refused(); n > 0)
      complain(std::to_string(n) + (n == 1 ? " log record" : " log records") +
               " from outside the program's tree left out of the log (the first from " +
               receiver_->first_refused() + ")");
  }
  fclose(log_);
  // No receiver, no records: an empty log would only suggest that there were none.
  if (!receiver_) unlink(log_path_.c_str());

  Report report = build_report("exit", true);
  emit(report);
  if (report_out_ != nullptr) fclose(report_out_);
  if (folded_out_ != nullptr) {
    const std::string folded = render_folded(report);
    if (fputs(folded.c_str(), folded_out_) < 0 || fclose(folded_out_) != 0)
      complain("cannot write the folded stacks to " + options_.folded + ": " + strerror(errno));
  }
  if (!kept_) remove_mirror_dir(mirror_dir_);
  script_frames_.remove_made();
  leave_record_of_run(report);
  output_finished(output_held_);
  janitor_.release();
  if (WIFSIGNALED(status_)) {
    say(program_ + " was killed by signal " + std::to_string(WTERMSIG(status_)) + " (" +
        strsignal(WTERMSIG(status_)) + ")");
  }
  // An interrupted run is the user's to stop, whatever it held: the caller's
  // loop must see the interrupt, as it would bare.
  if (options_.error_exitcode != 0 && !(WIFSIGNALED(status_) && WTERMSIG(status_) == SIGINT)) {
    // Standard, inherited and parent's descriptors are never the program's
    // leak, whether or not --show-all lists them; nor what a process left
    // running holds now (a daemon's listening socket): its exit dump, read
    // with --report-dir, says what it leaked.
    for (const Process& process : report.processes)
      if ((!process.still_running && process.descriptors(false) > 0) || !process.misuses.empty())
        return options_.error_exitcode;
  }
  if (WIFSIGNALED(status_)) die_of(WTERMSIG(status_));
  return WEXITSTATUS(status_);
}

}  // namespace
}  // namespace stacktally_run

int main(int argc, char** argv) {
  if (stacktally_run::is_keeper(argc, argv)) return stacktally_run::run_keeper();
  stacktally_run::Options options;
  if (!stacktally_run::parse_options(argc, argv, options)) return stacktally_run::kUsageStatus;
  if (!options.attach.empty()) return stacktally_run::run_attach(options);
  if (!options.report_dir.empty()) return stacktally_run::report_of_directory(options);
  return stacktally_run::Run(std::move(options)).main();
}
