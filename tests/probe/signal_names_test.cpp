// Signal names both ways, as the probe's settings and stacktally-run read them.
#include "signal_names.h"

#include <signal.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

namespace {

using signal_names::name_of;
using signal_names::number_of;

// A row for number_of: the text as a user might write it and the number it must give, where 0
// stands for a refusal, since signal numbers start at 1.
struct Parse {
  const char* text;
  int number;  // 0: not a signal
};

TEST(SignalNames, ParsesNamesAndNumbers) {
  // These are calls into the C library rather than constants, so the table has to be built at run
  // time, inside the test.
  const int low = SIGRTMIN, high = SIGRTMAX;
  const Parse cases[] = {
      {"TERM", SIGTERM},      {"SIGTERM", SIGTERM},   {"term", SIGTERM},       {"SigUsr2", SIGUSR2},
      {"15", SIGTERM},        {"1", SIGHUP},          {"IOT", SIGABRT},        {"CLD", SIGCHLD},
      {"POLL", SIGIO},        {"SYS", SIGSYS},        {"WINCH", SIGWINCH},     {"RTMIN", low},
      {"SIGRTMIN+2", low + 2}, {"RTMAX", high},       {"RTMAX-1", high - 1},
      {"RTMIN+0", low},
      // Not signals: out of range, trailing text, empty parts, unknown names.
      {"0", 0},               {"65", 0},              {"15x", 0},             {"-1", 0},
      {"", 0},                {"SIG", 0},             {"TERMX", 0},           {"NOPE", 0},
      {"RTMIN+", 0},          {"RTMIN-1", 0},         {"RTMAX+1", 0},         {"RTMIN+99", 0},
      {"RTMAX-99", 0},        {"99999999999", 0},
  };
  // The quotes in the message keep the row with empty text recognisable when it fails.
  for (const Parse& c : cases) EXPECT_EQ(number_of(c.text), c.number) << '"' << c.text << '"';
  EXPECT_EQ(number_of(nullptr), 0);
}

TEST(SignalNames, NamesEveryNumberSoThatTheNameReadsBack) {
  for (int sig = 1; sig < NSIG; ++sig) {
    // Both spellings are taken up front, so the round trip covers the bare and the prefixed form
    // of the same number.
    std::string bare = name_of(sig).c_str();
    std::string prefixed = name_of(sig, true).c_str();
    if (bare.empty()) {
      // Only the numbers the C library keeps for itself go without a name.
      EXPECT_TRUE(sig > SIGSYS && sig < SIGRTMIN) << sig;
      // With no name there is nothing to read back, so the three checks below are left out.
      continue;
    }
    EXPECT_EQ(prefixed, "SIG" + bare);
    EXPECT_EQ(number_of(bare.c_str()), sig) << bare;
    EXPECT_EQ(number_of(prefixed.c_str()), sig) << prefixed;
  }
}

TEST(SignalNames, CanonicalNamesAndRealTimeFromTheNearerEnd) {
  const int low = SIGRTMIN, high = SIGRTMAX;
  EXPECT_STREQ(name_of(SIGABRT).c_str(), "ABRT");
  EXPECT_STREQ(name_of(SIGCHLD, true).c_str(), "SIGCHLD");
  EXPECT_STREQ(name_of(low).c_str(), "RTMIN");
  // Three above the low end counts up from RTMIN, while two below the high end, further down,
  // counts back from RTMAX.
  EXPECT_STREQ(name_of(low + 3).c_str(), "RTMIN+3");
  EXPECT_STREQ(name_of(high).c_str(), "RTMAX");
  EXPECT_STREQ(name_of(high - 2, true).c_str(), "SIGRTMAX-2");
  EXPECT_TRUE(name_of(0).empty());
  EXPECT_TRUE(name_of(NSIG).empty());
  EXPECT_TRUE(name_of(-3).empty());
}

}  // namespace
