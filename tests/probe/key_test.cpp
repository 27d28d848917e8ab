// --key through a real terminal (a pseudo-terminal whose slave is the
// wrapper's controlling terminal): Enter is the program's whenever the program
// can read the terminal, and a live report only when it cannot.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json_lite.h"
#include "file_text.h"

namespace {

using json_lite::Value;

std::vector<Value> reports_in(const std::string& path) {
  std::vector<Value> reports;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) reports.push_back(json_lite::parse(line));
  return reports;
}

int count_of(const Value& process, const std::string& frame0) {
  int total = 0;
  for (const Value& s : process["stacks"].array)
    if (!s["frames"].array.empty() && s["frames"][0]["name"].string.rfind(frame0, 0) == 0)
      total += static_cast<int>(s["count"].integer());
  return total;
}

struct KeyCase {
  const char* name;
  // The program's standard input, output and error are the terminal; else a
  // pipe the test writes to and a file.
  bool program_on_terminal;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class KeyTest : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyTest, EnterIsTheProgramsWheneverItCanReadTheTerminal) {
  const bool on_terminal = GetParam().program_on_terminal;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  // A master can be found readable and then have nothing to read: a blocking
  // read there would hang the test.
  ASSERT_EQ(fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK), 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave_name = ptsname(master);
  char pattern[] = "/tmp/probe-key-test.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string work = pattern;
  const std::string report = work + "/report", out = work + "/out";
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int slave = open(slave_name.c_str(), O_RDWR);  // the controlling terminal now
    if (on_terminal) {
      dup2(slave, 0);
      dup2(slave, 1);
    } else {
      dup2(input[0], 0);
      dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    }
    dup2(on_terminal ? slave : 1, 2);
    syscall(SYS_close_range, 3u, ~0u, 0);
    std::vector<std::string> argv;
    if (*STACKTALLY_TEST_EMULATOR) {
      argv.push_back(STACKTALLY_TEST_EMULATOR);
      setenv("STACKTALLY_RUN_EMULATOR", STACKTALLY_TEST_EMULATOR, 1);
    }
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    argv.insert(argv.end(), {STACKTALLY_RUN_PATH, "--key", "--json", "-r", report, "-o",
                             work + "/dumps", PROBE_FIXTURE_PATH, "hold-then-read"});
    std::vector<char*> a;
    for (auto& word : argv) a.push_back(word.data());
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(126);
  }
  close(input[0]);
  std::string seen;
  // What the terminal shows (and, off it, what the program wrote), until what
  // is found or 30 s have passed.
  auto drain = [&](int ms) {
    char buffer[512];
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, ms) > 0) {
      const ssize_t n = read(master, buffer, sizeof(buffer));
      if (n > 0) seen.append(buffer, static_cast<size_t>(n));
    }
  };
  auto wait_for = [&](const std::string& what, const std::string& file) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (file.empty() ? seen.find(what) != std::string::npos
                       : read_file(file).find(what) != std::string::npos)
        return true;
      if (std::chrono::steady_clock::now() > until) return false;
      drain(50);
    }
  };
  ASSERT_TRUE(wait_for("ready", on_terminal ? "" : out)) << seen;
  // qemu-user makes up /proc/self/stat and knows no TIOCGDEV: a wrapper it
  // runs can tell its terminal only from a standard descriptor on it.
  if (*STACKTALLY_TEST_EMULATOR && !on_terminal &&
      read_file(out).find("cannot tell which terminal") != std::string::npos) {
    ASSERT_EQ(write(input[1], "go\n", 3), 3);
    waitpid(pid, nullptr, 0);
    GTEST_SKIP() << "under the emulator the wrapper cannot tell which terminal is its own";
  }
  ASSERT_EQ(write(master, "\n", 1), 1);  // Enter, alone
  if (!on_terminal) {
    EXPECT_TRUE(wait_for("\"when\":\"key\"", report)) << seen;
    ASSERT_EQ(write(input[1], "go\n", 3), 3);
  }
  close(input[1]);
  // The program ends when it has read its line: on the terminal, that is the
  // Enter itself, or it would wait for ever.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    drain(50);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(master);
  ASSERT_NE(done, 0) << "the program never got its line; the terminal showed: " << seen;
  ASSERT_TRUE(WIFEXITED(status)) << seen;
  EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
  EXPECT_EQ((seen + read_file(out)).find("--key:"), std::string::npos) << seen << read_file(out);
  const std::vector<Value> reports = reports_in(report);
  ASSERT_EQ(reports.size(), on_terminal ? 1u : 2u) << read_file(report);
  if (!on_terminal) {
    const Value& live = reports[0];
    EXPECT_EQ(live["when"].string, "key");
    ASSERT_GE(live["processes"].size(), 1u);
    EXPECT_EQ(count_of(live["processes"][0], "leak_before_kill"), 2) << read_file(report);
  }
  EXPECT_EQ(reports.back()["when"].string, "exit");
}

INSTANTIATE_TEST_SUITE_P(Programs, KeyTest,
                         testing::Values(KeyCase{"OnTheTerminal", true},
                                         KeyCase{"OffTheTerminal", false}),
                         [](const testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

}  // namespace
