// stacktally-run: runs a program with the descriptor probe preloaded and reports
// the code paths that left descriptors open, most descriptors first.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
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
#include "logdw.h"
#include "report.h"

extern char** environ;

namespace stacktally_run {
namespace {

// The wrapper's own failures; 126/127 are the program's, as with env(1).
constexpr int kUsageStatus = 125;
constexpr int kCannotRunStatus = 127;

const char kUsage[] =
    "usage: stacktally-run [options] [--] PROGRAM [ARGS...]\n"
    "Runs PROGRAM with libfieldprobe.so preloaded and reports the code paths that\n"
    "left file descriptors open when it (and each process it started) exited.\n"
    "\n"
    "  -o, --output DIR    record files and the log go to DIR (made if missing);\n"
    "                      default: a new directory under $TMPDIR or /tmp\n"
    "  -s, --signal SIG    on SIG (a name such as USR2, or a number) the program dumps;\n"
    "                      sending SIG to stacktally-run forwards it and prints a\n"
    "                      report of what is open at that moment\n"
    "  -r, --report FILE   write the report to FILE instead of standard error\n"
    "      --json          the report as one JSON object per line\n"
    "      --top N         at most N code paths per process (default 10)\n"
    "      --no-sandbox    no private namespace: the library's log records go to the\n"
    "                      program's standard error\n"
    "  -h, --help          this text\n"
    "\n"
    "Exits with PROGRAM's status (128+N when signal N killed it), 127 when PROGRAM\n"
    "cannot be started, 125 on a usage or output-directory error.\n"
    "Environment: STACKTALLY_RUN_PROBE names the probe library to use;\n"
    "STACKTALLY_RUN_EMULATOR names a command that runs PROGRAM (e.g. qemu-arm).\n";

struct Options {
  std::string output;
  int signal = 0;
  std::string report_file;
  bool json = false;
  size_t top = 10;
  bool sandbox = true;
  std::vector<std::string> command;
};

void complain(const std::string& text) { fprintf(stderr, "stacktally-run: %s\n", text.c_str()); }

int parse_signal(const char* text) {
  if (*text >= '0' && *text <= '9') {
    char* end = nullptr;
    long n = strtol(text, &end, 10);
    return *end == '\0' && n > 0 && n < NSIG ? static_cast<int>(n) : 0;
  }
  std::string name = text;
  if (name.rfind("SIG", 0) == 0) name = name.substr(3);
  // The probe knows these names too; a number works for any other signal.
  static const std::pair<const char*, int> kNames[] = {
      {"HUP", SIGHUP},   {"USR1", SIGUSR1}, {"USR2", SIGUSR2},   {"ALRM", SIGALRM},
      {"PWR", SIGPWR},   {"WINCH", SIGWINCH}, {"URG", SIGURG},   {"PROF", SIGPROF},
      {"VTALRM", SIGVTALRM}};
  for (const auto& [n, number] : kNames)
    if (name == n) return number;
  return 0;
}

bool parse_options(int argc, char** argv, Options& options) {
  enum { kJson = 1000, kTop, kNoSandbox };
  static const option kLong[] = {{"output", required_argument, nullptr, 'o'},
                                 {"signal", required_argument, nullptr, 's'},
                                 {"report", required_argument, nullptr, 'r'},
                                 {"json", no_argument, nullptr, kJson},
                                 {"top", required_argument, nullptr, kTop},
                                 {"no-sandbox", no_argument, nullptr, kNoSandbox},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  // "+": options end at the program's name, so its own options stay its own.
  while ((c = getopt_long(argc, argv, "+o:s:r:h", kLong, nullptr)) != -1) {
    switch (c) {
      case 'o': options.output = optarg; break;
      case 's':
        options.signal = parse_signal(optarg);
        if (options.signal == 0 || options.signal == SIGKILL || options.signal == SIGSTOP) {
          complain(std::string("not a signal that can carry a report: ") + optarg);
          return false;
        }
        break;
      case 'r': options.report_file = optarg; break;
      case kJson: options.json = true; break;
      case kTop: {
        char* end = nullptr;
        long n = strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || n < 1) {
          complain(std::string("--top wants a positive number, not ") + optarg);
          return false;
        }
        options.top = static_cast<size_t>(n);
        break;
      }
      case kNoSandbox: options.sandbox = false; break;
      case 'h': fputs(kUsage, stdout); exit(0);
      default:
        complain(std::string("unknown option ") + argv[optind - 1]);
        fputs(kUsage, stderr);
        return false;
    }
  }
  for (int i = optind; i < argc; ++i) options.command.emplace_back(argv[i]);
  if (options.command.empty()) {
    complain("no program given");
    fputs(kUsage, stderr);
    return false;
  }
  return true;
}

// What execvp would run, or the reason it could not.
bool find_program(const std::string& name, std::string& path, int& error) {
  auto usable = [&](const std::string& candidate) {
    struct stat st {};
    if (stat(candidate.c_str(), &st) != 0) {
      error = errno;
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      error = EISDIR;
      return false;
    }
    if (access(candidate.c_str(), X_OK) != 0) {
      error = errno;
      return false;
    }
    return true;
  };
  if (name.find('/') != std::string::npos) {
    path = name;
    return usable(name);
  }
  const char* env_path = getenv("PATH");
  std::string dirs = env_path != nullptr ? env_path : "/usr/local/bin:/usr/bin:/bin";
  error = ENOENT;
  int first_error = 0;
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (usable(candidate)) {
      path = candidate;
      return true;
    }
    if (error != ENOENT && error != ENOTDIR && first_error == 0) first_error = error;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  error = first_error != 0 ? first_error : ENOENT;
  return false;
}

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

// Makes the directory (one level) and proves that a file can be created in it.
bool prepare_output(std::string& dir) {
  if (dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/stacktally-run.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
      complain("cannot make a directory for the record files (" + pattern + "): " + strerror(errno));
      return false;
    }
    dir = buffer.data();
  } else if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    complain("cannot make the output directory " + dir + ": " + strerror(errno));
    return false;
  }
  char resolved[PATH_MAX];
  if (realpath(dir.c_str(), resolved) == nullptr) {
    complain("cannot use the output directory " + dir + ": " + strerror(errno));
    return false;
  }
  struct stat st {};
  if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    complain("the output directory " + dir + " is not a directory");
    return false;
  }
  std::string probe_name = std::string(resolved) + "/.stacktally-run-XXXXXX";
  std::vector<char> buffer(probe_name.begin(), probe_name.end());
  buffer.push_back('\0');
  int fd = mkstemp(buffer.data());
  if (fd < 0) {
    complain("cannot write to the output directory " + dir + ": " + strerror(errno));
    return false;
  }
  close(fd);
  unlink(buffer.data());
  dir = resolved;
  return true;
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

  Options options_;
  std::string dir_;
  std::string log_path_;
  FILE* log_ = nullptr;
  std::unique_ptr<logdw::Sandbox> sandbox_;
  std::unique_ptr<Receiver> receiver_;
  std::vector<RecordFile> before_;
  pid_t child_ = -1;
  std::string program_;
  int status_ = 0;
};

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
  for (const RecordFile& file : list_record_files(dir_, getuid())) {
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
    if (!finished) {
      process.note = "it has not dumped (is the probe loaded?)";
    } else if (WIFSIGNALED(status_)) {
      process.note = std::string("it was killed by signal ") + std::to_string(WTERMSIG(status_)) +
                     " (" + strsignal(WTERMSIG(status_)) + ") before it could dump";
    } else {
      process.note = "it ended without a normal exit (_exit, or exec of a program without the probe)";
    }
    report.processes.insert(report.processes.begin(), std::move(process));
  }
  return report;
}

void Run::emit(const Report& report) {
  std::string text = options_.json ? render_json(report, options_.top)
                                   : render_text(report, options_.top);
  if (!options_.report_file.empty()) {
    FILE* out = fopen(options_.report_file.c_str(), "a");
    if (out != nullptr) {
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
    for (const RecordFile& file : list_record_files(dir_, getuid())) {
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
  for (const RecordFile& file : list_record_files(dir_, getuid())) {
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

int Run::main() {
  int error = 0;
  std::string path;
  if (!find_program(options_.command[0], path, error)) {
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
  if (!prepare_output(dir_)) return kUsageStatus;
  before_ = list_record_files(dir_, getuid());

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
  if (emulated) {
    if (!find_program(emulator, exec_path, error)) {
      complain(std::string("cannot run the emulator ") + emulator + ": " + strerror(error));
      return kCannotRunStatus;
    }
    argv.insert(argv.begin(), {exec_path, "-E", "LD_PRELOAD=" + preload});
  }
  std::vector<std::string> env = child_environment(preload, options_, dir_, !emulated);

  sigset_t handled, original;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&handled, sig);
  if (options_.signal != 0) sigaddset(&handled, options_.signal);
  sigprocmask(SIG_BLOCK, &handled, &original);

  // The program runs as it would outside: the host's network, its terminals
  // and shared memory, and no capability over the host's namespaces. Where no
  // sandbox can be had it runs all the same.
  logdw::Sandbox::Options sandbox_options;
  sandbox_options.namespaces = options_.sandbox;
  sandbox_options.network = logdw::Sandbox::Network::kHost;
  sandbox_options.host_devices = true;
  sandbox_options.always_user_namespace = true;
  sandbox_options.run_unsandboxed = true;
  sandbox_options.drain = false;
  sandbox_options.receive_buffer = 8 << 20;
  logdw::Sandbox::Started started =
      logdw::Sandbox::exec(sandbox_options, {exec_path, argv, env, original});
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
    log_ = fopen(log_path_.c_str(), "we");
    if (log_ == nullptr) complain("cannot write the log " + log_path_ + ": " + strerror(errno));
    receiver_ = std::make_unique<Receiver>(std::move(socket), log_);
  } else if (!options_.sandbox) {
    complain("--no-sandbox: the library's log records go to the program's standard error");
  } else {
    complain("no private namespace for the log socket (" + sandbox_->why_unsandboxed() +
             "): the library's log records go to the program's standard error");
  }

  for (;;) {
    siginfo_t info{};
    int sig = sigwaitinfo(&handled, &info);
    if (sig < 0) continue;
    if (sig == SIGCHLD) {
      if (std::optional<int> status = sandbox_->try_wait()) {
        status_ = *status;
        break;
      }
    } else if (sig == options_.signal) {
      report_now();
    } else if (sig == SIGTERM || sig == SIGHUP) {
      kill(child_, sig);
    }
    // SIGINT and SIGQUIT come from the terminal, which sends them to the program too.
  }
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
