/*
 * Turns the command line into an Options and refuses bad input before anything runs. parse_options
 * walks the words with getopt_long, and each case checks its own value before storing it. What
 * remains after the options becomes the command, and the checks after the loop then settle which
 * of three modes was asked for: attach to processes, render an earlier run's directory, or run a
 * program. Every refusal goes through usage_error, which prints and returns false, so a caller can
 * return its result directly. complain and status_for_exec_error also serve code outside the
 * parser.
 */
#include "options.h"

#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>
#include <vector>

#include "signal_names.h"

namespace stacktally_run {
namespace {

// Printed whole by --help. Defaults and ranges quoted here, such as 10 for --top, 16384 for
// --stack-size and its limits 8 and 65528, are written again in Options and in the cases of
// parse_options, so a change to one needs the same change in the others.
const char kUsage[] =
    "usage: stacktally-run [options] [--] PROGRAM [ARGS...]\n"
    "       stacktally-run [options] -p PID [-p PID...]\n"
    "       stacktally-run [report options] --report-dir DIR\n"
    "Runs PROGRAM with libfieldprobe.so preloaded and reports the code paths that\n"
    "left file descriptors open when it (and each process it started) exited.\n"
    "With -p, attaches to a running process instead and reports the code paths\n"
    "of the descriptors it made while attached and still holds at the end.\n"
    "\n"
    "  -p, --pid PID       attach to running process PID (repeatable): nothing is\n"
    "                      injected, the process is never stopped; needs root or\n"
    "                      CAP_PERFMON with CAP_SYS_PTRACE (x86-64 only)\n"
    "      --duration N    with -p: detach and report after N seconds (default:\n"
    "                      at Ctrl-C, SIGTERM, or when every process has ended)\n"
    "      --stack-size N  with -p: the bytes of a thread's stack the kernel copies\n"
    "                      at each descriptor it makes, for the unwinding (8 to\n"
    "                      65528, default 16384); a deep stack needs more\n"
    "      --attach-with W with -p: where the kernel's events come from: bpf\n"
    "                      (programs on the descriptor calls), perf (syscall\n"
    "                      tracepoint events), or auto (default: bpf where the\n"
    "                      kernel loads it, else perf)\n"
    "  -o, --output DIR    record files and the log go to DIR (made if missing);\n"
    "                      default: a new directory under $TMPDIR or /tmp\n"
    "  -s, --signal SIG    sending SIG (a name such as RTMIN+1, or a number) to\n"
    "                      stacktally-run prints a report of what every process of\n"
    "                      the program holds open at that moment; the program gets\n"
    "                      no signal\n"
    "      --every N       such a report every N seconds\n"
    "      --key           such a report when Enter is pressed alone at the\n"
    "                      terminal, taken only while no process of the program\n"
    "                      holds the terminal open for reading, the terminal is\n"
    "                      in line mode and the wrapper's job is in the\n"
    "                      foreground: give the program other standard input,\n"
    "                      output and error (a lone Enter typed ahead for a\n"
    "                      program that opens the terminal later is taken)\n"
    "  -r, --report FILE   write the report to FILE instead of standard error (any\n"
    "                      writable file: /dev/null, /dev/stdout); then nothing\n"
    "                      but the wrapper's own errors goes to standard error\n"
    "      --json          the report as one JSON object per line, in\n"
    "                      DIR/report.json unless -r names a file\n"
    "      --top N         at most N code paths per process (default 10)\n"
    "      --show-all      also list descriptors 0-2, those inherited when the\n"
    "                      program started and those a child holds from its\n"
    "                      parent, as groups of their own (by default they are\n"
    "                      summed up in one line per process)\n"
    "      --sandbox       run the program in private user and mount namespaces\n"
    "                      whose /dev/socket/logdw is a socket of the wrapper's (the\n"
    "                      program then keeps no privilege over the host)\n"
    "      --no-sandbox    the default: the program runs as it would outside\n"
    "      --error-exitcode N\n"
    "                      exit with N (1-255) after the report when any process\n"
    "                      left open a descriptor that the report counts (not\n"
    "                      descriptors 0-2, inherited ones or those held from the\n"
    "                      parent, even with --show-all) or misused one; 0, the\n"
    "                      default, keeps PROGRAM's status\n"
    "      --suppressions FILE\n"
    "                      leave out the groups that an entry of FILE matches\n"
    "                      (repeatable; the manual page gives the format)\n"
    "      --no-default-suppressions\n"
    "                      do not load the built-in suppressions of what language\n"
    "                      runtimes and common tools hold for their whole life\n"
    "      --gen-suppressions\n"
    "                      print a suppression entry for each group reported\n"
    "      --only GLOB     report only the processes whose program name (the file\n"
    "                      name of the first word of their command line) matches\n"
    "                      GLOB (repeatable: any of them)\n"
    "      --ignore GLOB   leave out the processes whose program name matches GLOB\n"
    "      --no-children   report the program's own process only; the processes\n"
    "                      it starts still run under the probe\n"
    "      --no-follow-env a child started with an environment that the program\n"
    "                      built without the probe's variables (env -i, a\n"
    "                      subprocess with env={...}) runs without the probe; by\n"
    "                      default the probe puts them back at every exec, and\n"
    "                      for system() and popen() after clearenv()\n"
    "      --full-log      have each dump send the library's log records of every\n"
    "                      recorded stack, a record per frame, to stacktally.log;\n"
    "                      by default only its summary (the report reads the\n"
    "                      stacks from the record files and mirrors)\n"
    "      --wait-children stay, after PROGRAM ends, until every process it started\n"
    "                      has ended too (by default they are reported as still\n"
    "                      running and left running)\n"
    "      --report-dir DIR\n"
    "                      run nothing: print the report of the record files in\n"
    "                      DIR (an earlier run's -o), to standard output unless\n"
    "                      -r names a file; --json, --folded and the filters apply\n"
    "      --baseline-after N\n"
    "                      count only descriptors made N seconds or more after the\n"
    "                      start (or after the program calls stacktally_baseline();\n"
    "                      see the manual page)\n"
    "      --folded FILE   also write every group as folded stacks (outermost frame\n"
    "                      first, weighted by descriptors) for flame-graph tools\n"
    "      --no-script-frames\n"
    "                      leave NODE_OPTIONS alone: by default it asks node for\n"
    "                      the perf map that names its JavaScript frames\n"
    "      --quarantine    keep the last 64 numbers the program closed from being\n"
    "                      handed out again, so that a second close or a stale\n"
    "                      write is caught rather than hitting another file; it\n"
    "                      changes the program's descriptor numbering (a new\n"
    "                      descriptor is no longer the lowest free number): off\n"
    "                      by default\n"
    "  -h, --help          this text\n"
    "      --version       the version and licence\n"
    "\n"
    "A descriptor made by code without unwind tables (gcc makes none for C on\n"
    "32-bit ARM unless asked) has no stack: the report names the object that\n"
    "lacks them and gives its caller alone (the stack may be partial); build that\n"
    "object with -funwind-tables for whole stacks.\n"
    "Exits with PROGRAM's status, or dies of the signal that killed it (without a\n"
    "core of its own), once PROGRAM has ended; 126 when PROGRAM exists but cannot\n"
    "be executed, 127 when it cannot be found, 125 on a usage error or when an\n"
    "output file or directory cannot be written (checked before PROGRAM starts).\n"
    "Environment: STACKTALLY_RUN_PROBE names the probe library to use;\n"
    "STACKTALLY_RUN_EMULATOR names a command that runs PROGRAM (e.g. qemu-arm).\n";

// A whole decimal number from low to high.
bool number_in(const char* text, long low, long high, long& value) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look out of range.
  errno = 0;
  const long n = strtol(text, &end, 10);
  // "12x" is refused because end stops at the x. The empty string needs its own test: strtol
  // returns 0 for it with end at the terminator, which would pass as 0 where low is 0, as for
  // --error-exitcode. value is written only on success, so a caller's default survives a refusal.
  if (*text == '\0' || *end != '\0' || n < low || n > high || errno == ERANGE) return false;
  value = n;
  return true;
}

// With LONG_MAX as the upper bound the range test cannot catch overflow, because strtol clamps a
// longer number to LONG_MAX itself. The ERANGE test in number_in is what refuses it.
bool positive(const char* text, long& value) { return number_in(text, 1, LONG_MAX, value); }

// A usage error is one line of its own and a pointer to --help: the whole text
// would bury the line that says what was wrong.
bool usage_error(const std::string& text) {
  // An empty text means that getopt_long has already printed the reason, so only the pointer to
  // --help is added.
  if (!text.empty()) complain(text);
  fputs("Try 'stacktally-run --help' for more information.\n", stderr);
  return false;
}

}  // namespace

// The text is passed as an argument and not as the format, because it often quotes what the user
// typed, and a percent sign in that must print as it stands.
void complain(const std::string& text) { fprintf(stderr, "stacktally-run: %s\n", text.c_str()); }

int parse_signal(const char* text) { return signal_names::number_of(text); }

// ENOTDIR counts as not found because a part of the path that should be a directory is something
// else, so no program can be there. EACCES, for example, gives 126.
int status_for_exec_error(int error) {
  return error == ENOENT || error == ENOTDIR ? kNotFoundStatus : kCannotExecuteStatus;
}

// Values are stored as the words are read, so after false the options may be half filled and must
// not be used. When an option that holds one value is repeated, the last one wins, while the list
// options collect every use in order. The walk relies on getopt's global optind, which is not
// reset here, so this is meant to be called once per process.
bool parse_options(int argc, char** argv, Options& options) {
  // The codes start at 1000, above any character value, so a long option without a letter cannot
  // collide with 'o', 's' or the '?' that getopt_long returns for an error.
  enum {
    kJson = 1000, kTop, kNoSandbox, kSandbox, kEvery, kShowAll, kErrorExitcode, kVersion,
    kSuppressions, kGenSuppressions, kOnly, kIgnore, kNoChildren, kBaselineAfter, kFolded, kKey,
    kNoFollowEnv, kWaitChildren, kReportDir, kNoDefaultSuppressions, kNoScriptFrames, kDuration, kStackSize,
    kFullLog, kQuarantine, kAttachWith
  };
  // With a null flag pointer, getopt_long returns the last field of the matching row, so a row
  // that gives a letter shares the case of its short option. The row of zeros ends the table and
  // must stay last. getopt_long also accepts an unambiguous beginning of a name, so a new row can
  // make an abbreviation that worked before ambiguous: "--no-s" already fits both no-sandbox and
  // no-script-frames.
  static const option kLong[] = {{"output", required_argument, nullptr, 'o'},
                                 {"signal", required_argument, nullptr, 's'},
                                 {"report", required_argument, nullptr, 'r'},
                                 {"json", no_argument, nullptr, kJson},
                                 {"top", required_argument, nullptr, kTop},
                                 {"no-sandbox", no_argument, nullptr, kNoSandbox},
                                 {"sandbox", no_argument, nullptr, kSandbox},
                                 {"every", required_argument, nullptr, kEvery},
                                 {"key", no_argument, nullptr, kKey},
                                 {"show-all", no_argument, nullptr, kShowAll},
                                 {"error-exitcode", required_argument, nullptr, kErrorExitcode},
                                 {"suppressions", required_argument, nullptr, kSuppressions},
                                 {"gen-suppressions", no_argument, nullptr, kGenSuppressions},
                                 {"only", required_argument, nullptr, kOnly},
                                 {"ignore", required_argument, nullptr, kIgnore},
                                 {"no-children", no_argument, nullptr, kNoChildren},
                                 {"no-follow-env", no_argument, nullptr, kNoFollowEnv},
                                 {"full-log", no_argument, nullptr, kFullLog},
                                 {"wait-children", no_argument, nullptr, kWaitChildren},
                                 {"report-dir", required_argument, nullptr, kReportDir},
                                 {"no-default-suppressions", no_argument, nullptr,
                                  kNoDefaultSuppressions},
                                 {"baseline-after", required_argument, nullptr, kBaselineAfter},
                                 {"folded", required_argument, nullptr, kFolded},
                                 {"pid", required_argument, nullptr, 'p'},
                                 {"duration", required_argument, nullptr, kDuration},
                                 {"stack-size", required_argument, nullptr, kStackSize},
                                 {"attach-with", required_argument, nullptr, kAttachWith},
                                 {"no-script-frames", no_argument, nullptr, kNoScriptFrames},
                                 {"quarantine", no_argument, nullptr, kQuarantine},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, kVersion},
                                 {nullptr, 0, nullptr, 0}};
  // getopt_long says what is wrong in the words users know from every other
  // tool, named after argv[0]: the tool's own name, however it was started.
  std::vector<char*> args(argv, argv + argc);
  // An array rather than a literal, since the elements of args are pointers to writable char. It
  // has to outlive the loop below, which reads args[0] for its messages.
  char name[] = "stacktally-run";
  if (argc > 0) args[0] = name;
  // Keeps the shape of argv, whose list ends in a null pointer that argc does not count.
  args.push_back(nullptr);
  // Has getopt_long print its own messages; the default case below depends on that and adds only
  // the pointer to --help.
  opterr = 1;
  int c;
  // "+": options end at the program's name, so its own options stay its own.
  while ((c = getopt_long(argc, args.data(), "+o:s:r:p:h", kLong, nullptr)) != -1) {
    switch (c) {
      case 'o': options.output = optarg; break;
      case 's':
        // 0 means that the text named no signal. SIGKILL and SIGSTOP are refused because no
        // process can catch or block them, so neither could ever ask for a report.
        options.signal = parse_signal(optarg);
        // SIGCHLD is how the wrapper learns that a process of the tree ended.
        if (options.signal == 0 || options.signal == SIGKILL || options.signal == SIGSTOP ||
            options.signal == SIGCHLD) {
          return usage_error(std::string("not a signal that can carry a report: ") + optarg);
        }
        break;
      case 'r': options.report_file = optarg; break;
      case kJson: options.json = true; break;
      case kShowAll: options.show_all = true; break;
      case kTop: {
        // Read into a long first, since options.top is unsigned: a negative number is refused
        // before the cast could turn it into a huge count.
        long n = 0;
        if (!positive(optarg, n)) {
          return usage_error(std::string("--top wants a positive number, not ") + optarg);
        }
        options.top = static_cast<size_t>(n);
        break;
      }
      case kEvery:
        if (!positive(optarg, options.every)) {
          return usage_error(std::string("--every wants a positive number of seconds, not ") +
                             optarg);
        }
        break;
      case kKey: options.key = true; break;
      // This and --sandbox write the same field, so the later of the two on the command line
      // decides.
      case kNoSandbox: options.sandbox = false; break;
      case kSandbox: options.sandbox = true; break;
      case kErrorExitcode: {
        long n = 0;
        // 0 is accepted as the explicit form of the default, which keeps the program's own status.
        // The upper limit is what an exit status can hold: only its low 8 bits reach the parent,
        // so 256 would arrive as 0 and look like success.
        if (!number_in(optarg, 0, 255, n)) {
          return usage_error(std::string("--error-exitcode wants a status from 0 to 255, not ") +
                             optarg);
        }
        options.error_exitcode = static_cast<int>(n);
        break;
      }
      // Repeated uses add up, and the files keep the order in which they were given.
      case kSuppressions: options.suppressions.emplace_back(optarg); break;
      case kGenSuppressions: options.gen_suppressions = true; break;
      // Both options share the check and the append; c picks the name in the message and the list
      // that receives the glob.
      case kOnly:
      case kIgnore:
        if (*optarg == '\0') {
          return usage_error(std::string(c == kOnly ? "--only" : "--ignore") +
                             " wants a glob, not nothing");
        }
        (c == kOnly ? options.only : options.ignore).emplace_back(optarg);
        break;
      case kNoChildren: options.no_children = true; break;
      case kNoFollowEnv: options.no_follow_env = true; break;
      case kFullLog: options.full_log = true; break;
      case kWaitChildren: options.wait_children = true; break;
      case kNoDefaultSuppressions: options.default_suppressions = false; break;
      case kReportDir:
        // An empty report_dir is how the checks after the loop recognise that the option was not
        // given, so an empty argument has to be refused here or it would silently select another
        // mode.
        if (*optarg == '\0') return usage_error("--report-dir wants a directory");
        options.report_dir = optarg;
        break;
      // 0 is refused because the field uses it for no baseline at all.
      case kBaselineAfter:
        // A day at most: the deadline is kept in nanoseconds.
        if (!number_in(optarg, 1, 86400, options.baseline_after)) {
          return usage_error(std::string("--baseline-after wants seconds from 1 to 86400, not ") +
                             optarg);
        }
        break;
      case kFolded:
        // An empty name is the field's value for no folded file, so accepting one would quietly
        // drop the request.
        if (*optarg == '\0') return usage_error("--folded wants a file name");
        options.folded = optarg;
        break;
      case 'p': {
        long pid = 0;
        // The lower bound keeps out 0 and negative numbers, which calls such as kill() take to
        // mean process groups. The upper bound keeps the cast to pid_t from changing the number. A
        // PID given twice is stored twice.
        if (!number_in(optarg, 1, INT_MAX, pid))
          return usage_error(std::string("-p wants a process id, not ") + optarg);
        options.attach.push_back(static_cast<pid_t>(pid));
        break;
      }
      case kDuration: {
        char* end = nullptr;
        errno = 0;
        const double seconds = strtod(optarg, &end);
        // Fractions such as 0.5 are allowed. strtod also reads "nan" and "inf": the test is
        // written as !(seconds > 0) because every comparison with NaN is false, so seconds <= 0
        // would let it through, and the upper limit of 1e9, about 31 years, stops infinity. The
        // errno test refuses numbers too large or too small for a double, such as 1e999.
        if (*optarg == '\0' || *end != '\0' || errno != 0 || !(seconds > 0) || seconds > 1e9)
          return usage_error(std::string("--duration wants a positive number of seconds, not ") +
                             optarg);
        options.duration = seconds;
        break;
      }
      case kStackSize: {
        long bytes = 0;
        // The kernel takes a multiple of 8 below 64 KiB.
        if (!number_in(optarg, 8, 65528, bytes) || bytes % 8 != 0)
          return usage_error(std::string("--stack-size wants a multiple of 8 from 8 to 65528, not ") +
                             optarg);
        options.stack_bytes = static_cast<size_t>(bytes);
        break;
      }
      case kAttachWith:
        // The comparison is exact, so "BPF" or a shortened "b" is refused.
        if (strcmp(optarg, "auto") == 0) {
          options.attach_with = Options::AttachWith::kAuto;
        } else if (strcmp(optarg, "bpf") == 0) {
          options.attach_with = Options::AttachWith::kBpf;
        } else if (strcmp(optarg, "perf") == 0) {
          options.attach_with = Options::AttachWith::kPerf;
        } else {
          return usage_error(std::string("--attach-with wants auto, bpf or perf, not ") + optarg);
        }
        break;
      case kNoScriptFrames: options.script_frames = false; break;
      case kQuarantine: options.quarantine = true; break;
      // Leaves as soon as the option is met, so words after it are not checked: "--help --top x"
      // prints the help, while "--top x --help" fails on the x first.
      case 'h': fputs(kUsage, stdout); exit(0);
      case kVersion:
        // The version macro is joined to its neighbours as adjacent string literals, so the build
        // must define it as a quoted string.
        fputs("stacktally-run " STACKTALLY_RUN_VERSION "\n"
              "License Apache-2.0: Apache License, Version 2.0 "
              "<https://www.apache.org/licenses/LICENSE-2.0>.\n",
              stdout);
        exit(0);
      // Reached with '?', for an unknown or ambiguous option or for one whose argument is missing.
      default:
        // getopt_long has said what was wrong.
        return usage_error("");
    }
  }
  // optind is an index into args, but it fits argv as well, because the "+" keeps getopt_long from
  // reordering the words. For "stacktally-run --top 5 ls -l" it is 3, so the command becomes "ls"
  // and "-l". A "--" before the program is skipped by getopt_long and does not end up in the
  // command.
  for (int i = optind; i < argc; ++i) options.command.emplace_back(argv[i]);
  // Attach mode is settled first and returns on its own, because the checks further down would
  // refuse its --duration and its lack of a program.
  if (!options.attach.empty()) {
    if (!options.command.empty())
      return usage_error("-p attaches to a running process: give no program as well");
    if (!options.report_dir.empty()) return usage_error("-p and --report-dir do not go together");
    // These tests look at the final values, so --sandbox followed by --no-sandbox passes. A new
    // option that makes sense only when a program is started belongs both in this condition and in
    // the message below it.
    if (options.key || options.sandbox || options.baseline_after > 0 || options.no_children ||
        !options.only.empty() || !options.ignore.empty() || options.quarantine)
      return usage_error(
          "--key, --sandbox, --baseline-after, --quarantine, --only, --ignore and --no-children run a "
          "program: they do not go with -p");
    return true;
  }
  // 0 is the field's default and the parser refuses it as an argument, so a value above 0 proves
  // that the option was given. Attach mode has already returned by now.
  if (options.duration > 0) return usage_error("--duration goes with -p");
  if (!options.report_dir.empty()) {
    // Nothing runs: a command after it is a mistake, not something to ignore.
    if (!options.command.empty())
      return usage_error("--report-dir runs nothing, but a program was given: " + options.command[0]);
    return true;
  }
  // Only the run mode gets this far, and it is the one mode that needs a program.
  if (options.command.empty()) return usage_error("no program given");
  return true;
}

}  // namespace stacktally_run
