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

#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "log_receiver.h"
#include "options.h"
#include "program.h"
#include "sandbox.h"
#include "entry_check.h"
#include "output.h"
#include "report.h"
#include "tree.h"

extern char** environ;

namespace stacktally_run {
namespace {

bool readable_file(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

std::string find_probe() {
  if (const char* probe = getenv("STACKTALLY_RUN_PROBE"); probe != nullptr && *probe != '\0')
    return probe;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    std::string installed = dir + "/" + STACKTALLY_RUN_BIN_TO_LIB + "/libfieldprobe.so";
    if (readable_file(installed)) return installed;
  }
  if (readable_file(STACKTALLY_RUN_BUILD_PROBE)) return STACKTALLY_RUN_BUILD_PROBE;
  return {};
}

std::vector<std::string> child_environment(const std::string& preload, const Options& options,
                                           const std::string& dir, bool preload_in_env) {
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
  env.push_back("STACKTALLY_PROBE_DIR=" + dir);
  if (options.signal != 0) env.push_back("STACKTALLY_PROBE_SIGNAL=" + std::to_string(options.signal));
  return env;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

std::string shell_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

class Run {
 public:
  Run(Options options) : options_(std::move(options)) {}
  int main();

 private:
  Report build_report(const char* when, bool finished);
  void emit(const Report& report);
  void report_now();
  bool wait_for_file_change(const RecordFile* before, pid_t pid, int timeout_ms);
  void reap(bool* none_left);
  void say_what_is_waited_for();

  Options options_;
  std::string dir_;
  std::string log_path_;
  FILE* log_ = nullptr;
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
};

std::string how_it_ended(int status) {
  if (WIFSIGNALED(status)) {
    return std::string("it was killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ") before it could dump";
  }
  return "it exited with status " + std::to_string(WEXITSTATUS(status)) +
         " without a normal exit (_exit, or exec of a program without the probe)";
}

Report Run::build_report(const char* when, bool finished) {
  Report report;
  report.program = program_;
  report.when = when;
  report.record_dir = dir_;
  report.log_file = receiver_ ? log_path_ : "";
  report.finished = finished;
  if (finished) {
    if (WIFSIGNALED(status_)) {
      report.term_signal = WTERMSIG(status_);
      report.exit_status = 128 + report.term_signal;
    } else {
      report.exit_status = WEXITSTATUS(status_);
    }
  }
  bool child_seen = false;
  std::set<pid_t> seen;
  for (const RecordFile& file : list_record_files(dir_)) {
    bool old = false;
    for (const RecordFile& b : before_) old = old || b.same_as(file);
    if (old) continue;
    Process process;
    process.pid = file.pid;
    process.record_file = file.path;
    process.groups = parse_record_file(read_file(file.path));
    drop_interceptor_frames(process.groups);
    sort_by_count(process.groups);
    if (receiver_) process.command = receiver_->command(file.pid);
    seen.insert(file.pid);
    if (file.pid == child_) {
      child_seen = true;
      if (process.command.empty()) process.command = shell_words(options_.command);
      report.processes.insert(report.processes.begin(), std::move(process));
    } else {
      report.processes.push_back(std::move(process));
    }
  }
  if (!child_seen) {
    Process process;
    process.pid = child_;
    process.command = shell_words(options_.command);
    if (!cannot_enter_.empty()) {
      process.note = "the probe cannot enter it: " + cannot_enter_ +
                     " (the loader ignores LD_PRELOAD there)";
    } else if (!finished) {
      process.note = "it has not dumped (is the probe loaded?)";
    } else if (WIFSIGNALED(status_)) {
      process.note = how_it_ended(status_);
    } else {
      process.note = "it ended without a normal exit (_exit, or exec of a program without the probe)";
    }
    report.processes.insert(report.processes.begin(), std::move(process));
  }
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
      process.note = "still running when the wrapper stopped waiting";
      report.processes.push_back(std::move(process));
    }
  }
  return report;
}

void Run::emit(const Report& report) {
  std::string text = options_.json ? render_json(report, options_.top)
                                   : render_text(report, options_.top);
  if (!options_.report_file.empty()) {
    if (FILE* out = open_output_file(options_.report_file, true)) {
      fputs(text.c_str(), out);
      fclose(out);
      return;
    }
    complain("cannot write the report to " + options_.report_file + ": " + strerror(errno) +
             "; here it is");
  }
  if (!options_.json) fputc('\n', stderr);
  fputs(text.c_str(), stderr);
  fflush(stderr);
}

bool Run::wait_for_file_change(const RecordFile* before, pid_t pid, int timeout_ms) {
  // Without the log records there is no word of a finished dump: wait until the
  // file has changed and then stayed as it is for a moment.
  off_t last_size = -1;
  int stable = 0;
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    for (const RecordFile& file : list_record_files(dir_)) {
      if (file.pid != pid || (before != nullptr && before->same_as(file))) continue;
      struct stat st {};
      if (stat(file.path.c_str(), &st) != 0) continue;
      stable = st.st_size == last_size ? stable + 1 : 0;
      last_size = st.st_size;
      if (stable >= 5) return true;
    }
    usleep(20000);
  }
  return false;
}

void Run::report_now() {
  RecordFile before{};
  bool had_file = false;
  for (const RecordFile& file : list_record_files(dir_)) {
    if (file.pid == child_) {
      before = file;
      had_file = true;
    }
  }
  int seen = receiver_ ? receiver_->summaries(child_) : 0;
  if (kill(child_, options_.signal) != 0) return;
  bool done = receiver_ ? receiver_->wait_for_summary(child_, seen, 10000)
                        : wait_for_file_change(had_file ? &before : nullptr, child_, 10000);
  if (!done) complain("no dump came from process " + std::to_string(child_) + " within 10 s");
  emit(build_report("signal", false));
}

void Run::reap(bool* none_left) {
  for (const Ended& ended : reap_ended(none_left)) {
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
  complain(program_ + " has ended; waiting for " + std::to_string(left.size()) +
           (left.size() == 1 ? " process" : " processes") + " it started that still run" +
           (list.empty() ? "" : ": " + list) + " (Ctrl-C stops waiting)");
}

int Run::main() {
  int error = 0;
  std::string path;
  if (!logdw::find_program(options_.command[0], path, error)) {
    complain("cannot run " + options_.command[0] + ": " + strerror(error));
    return kCannotRunStatus;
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
  if (!prepare_output(dir_, geteuid() == 0)) return kUsageStatus;
  before_ = list_record_files(dir_);

  std::string preload = probe;
  if (std::string(STACKTALLY_RUN_PRELOAD_FIRST).size() > 0)
    preload = std::string(STACKTALLY_RUN_PRELOAD_FIRST) + ":" + probe;
  // A cross-built program runs under an emulator, which must not itself get the
  // probe: the emulator hands the variable to the program only.
  std::vector<std::string> argv = options_.command;
  std::string exec_path = path;
  argv[0] = path;
  const char* emulator = getenv("STACKTALLY_RUN_EMULATOR");
  bool emulated = emulator != nullptr && *emulator != '\0';
  if (emulated) {
    if (!logdw::find_program(emulator, exec_path, error)) {
      complain(std::string("cannot run the emulator ") + emulator + ": " + strerror(error));
      return kCannotRunStatus;
    }
    argv.insert(argv.begin(), {exec_path, "-E", "LD_PRELOAD=" + preload});
  }
  std::vector<std::string> env = child_environment(preload, options_, dir_, !emulated);
  cannot_enter_ = why_probe_cannot_enter(path);
  if (!cannot_enter_.empty()) {
    complain(program_ + ": the probe cannot enter it: " + cannot_enter_ +
             " (the loader ignores LD_PRELOAD there); it runs, and only the programs it "
             "starts can report");
  }

  // Orphans of the program's tree come to us, so that a daemon that forks into
  // the background is waited for and reported.
  if (!become_subreaper()) complain(std::string("cannot become a subreaper: ") + strerror(errno));

  sigset_t handled, original;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&handled, sig);
  if (options_.signal != 0) sigaddset(&handled, options_.signal);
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
  sigprocmask(SIG_BLOCK, &handled, &original);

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
  logdw::Sandbox::Program program{exec_path, argv, env, original};
  program.ignored = ignored;
  logdw::Sandbox::Started started = logdw::Sandbox::exec(sandbox_options, program);
  if (!started.sandbox) {
    complain("cannot start " + program_ + ": " + started.error);
    return kCannotRunStatus;
  }
  sandbox_ = std::move(started.sandbox);
  child_ = sandbox_->pid();
  if (started.exec_error != 0) {
    status_ = sandbox_->wait();
    complain("cannot run " + program_ + ": " + strerror(started.exec_error));
    return kCannotRunStatus;
  }
  if (logdw::UniqueFd socket = sandbox_->take_socket()) {
    log_path_ = dir_ + "/stacktally.log";
    log_ = open_output_file(log_path_, false);
    if (log_ == nullptr) complain("cannot write the log " + log_path_ + ": " + strerror(errno));
    receiver_ = std::make_unique<Receiver>(std::move(socket), log_);
  } else if (!options_.sandbox) {
    complain("without --sandbox: the library's log records go to the program's standard error");
  } else {
    complain("no private namespace for the log socket (" + sandbox_->why_unsandboxed() +
             "): the library's log records go to the program's standard error");
  }

  bool none_left = false;
  bool said_waiting = false;
  for (;;) {
    reap(&none_left);
    if (program_ended_ && none_left) break;
    if (program_ended_ && !said_waiting) {
      say_what_is_waited_for();
      said_waiting = true;
    }
    siginfo_t info{};
    const int sig = sigwaitinfo(&handled, &info);
    if (sig < 0 || sig == SIGCHLD) continue;
    if (sig == options_.signal) {
      if (!program_ended_) report_now();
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
  // Every process of the tree has ended (or is left running): whatever it sent
  // is already queued on the socket, so one drain takes it all.
  if (receiver_) receiver_->finish();
  if (log_ != nullptr) fclose(log_);

  Report report = build_report("exit", true);
  emit(report);
  if (WIFSIGNALED(status_)) {
    complain(program_ + " was killed by signal " + std::to_string(WTERMSIG(status_)) + " (" +
             strsignal(WTERMSIG(status_)) + ")");
    return 128 + WTERMSIG(status_);
  }
  return WEXITSTATUS(status_);
}

}  // namespace
}  // namespace stacktally_run

int main(int argc, char** argv) {
  stacktally_run::Options options;
  if (!stacktally_run::parse_options(argc, argv, options)) return stacktally_run::kUsageStatus;
  return stacktally_run::Run(std::move(options)).main();
}
