#include "options.h"

#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "signal_names.h"

namespace stacktally_run {
namespace {

const char kUsage[] =
    "usage: stacktally-run [options] [--] PROGRAM [ARGS...]\n"
    "Runs PROGRAM with libfieldprobe.so preloaded and reports the code paths that\n"
    "left file descriptors open when it (and each process it started) exited.\n"
    "\n"
    "  -o, --output DIR    record files and the log go to DIR (made if missing);\n"
    "                      default: a new directory under $TMPDIR or /tmp\n"
    "  -s, --signal SIG    sending SIG (a name such as RTMIN+1, or a number) to\n"
    "                      stacktally-run prints a report of what every process of\n"
    "                      the program holds open at that moment; the program gets\n"
    "                      no signal\n"
    "      --every N       such a report every N seconds\n"
    "  -r, --report FILE   write the report to FILE instead of standard error\n"
    "      --json          the report as one JSON object per line\n"
    "      --top N         at most N code paths per process (default 10)\n"
    "      --show-all      also list descriptors 0-2, those inherited when the\n"
    "                      program started and those a child holds from its\n"
    "                      parent, as groups of their own (by default they are\n"
    "                      summed up in one line per process)\n"
    "      --sandbox       run the program in private user and mount namespaces\n"
    "                      whose /dev/socket/logdw is a socket of the wrapper's (the\n"
    "                      program then keeps no privilege over the host)\n"
    "      --no-sandbox    the default: the program runs as it would outside\n"
    "  -h, --help          this text\n"
    "\n"
    "Exits with PROGRAM's status (128+N when signal N killed it), 127 when PROGRAM\n"
    "cannot be started, 125 on a usage or output-directory error.\n"
    "Environment: STACKTALLY_RUN_PROBE names the probe library to use;\n"
    "STACKTALLY_RUN_EMULATOR names a command that runs PROGRAM (e.g. qemu-arm).\n";

// A whole decimal number of 1 or more.
bool positive(const char* text, long& value) {
  char* end = nullptr;
  errno = 0;
  const long n = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || n < 1 || errno == ERANGE) return false;
  value = n;
  return true;
}

}  // namespace

void complain(const std::string& text) { fprintf(stderr, "stacktally-run: %s\n", text.c_str()); }

int parse_signal(const char* text) { return signal_names::number_of(text); }

bool parse_options(int argc, char** argv, Options& options) {
  enum { kJson = 1000, kTop, kNoSandbox, kSandbox, kEvery, kShowAll };
  static const option kLong[] = {{"output", required_argument, nullptr, 'o'},
                                 {"signal", required_argument, nullptr, 's'},
                                 {"report", required_argument, nullptr, 'r'},
                                 {"json", no_argument, nullptr, kJson},
                                 {"top", required_argument, nullptr, kTop},
                                 {"no-sandbox", no_argument, nullptr, kNoSandbox},
                                 {"sandbox", no_argument, nullptr, kSandbox},
                                 {"every", required_argument, nullptr, kEvery},
                                 {"show-all", no_argument, nullptr, kShowAll},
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
        // SIGCHLD is how the wrapper learns that a process of the tree ended.
        if (options.signal == 0 || options.signal == SIGKILL || options.signal == SIGSTOP ||
            options.signal == SIGCHLD) {
          complain(std::string("not a signal that can carry a report: ") + optarg);
          return false;
        }
        break;
      case 'r': options.report_file = optarg; break;
      case kJson: options.json = true; break;
      case kShowAll: options.show_all = true; break;
      case kTop: {
        long n = 0;
        if (!positive(optarg, n)) {
          complain(std::string("--top wants a positive number, not ") + optarg);
          return false;
        }
        options.top = static_cast<size_t>(n);
        break;
      }
      case kEvery:
        if (!positive(optarg, options.every)) {
          complain(std::string("--every wants a positive number of seconds, not ") + optarg);
          return false;
        }
        break;
      case kNoSandbox: options.sandbox = false; break;
      case kSandbox: options.sandbox = true; break;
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

}  // namespace stacktally_run
