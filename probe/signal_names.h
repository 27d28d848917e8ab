// Signal names and numbers both ways: "TERM", "SIGTERM", "15", "RTMIN+2",
// "SIGRTMAX-1". Shared by the probe and by stacktally-run, so that what one
// accepts the other does too. Nothing here allocates, locks or uses the locale:
// the probe names signals from inside its handlers.
#ifndef STACKTALLY_PROBE_SIGNAL_NAMES_H
#define STACKTALLY_PROBE_SIGNAL_NAMES_H

#include <signal.h>
#include <stddef.h>

namespace signal_names {

struct Entry {
  const char* name;  // without "SIG"
  int number;
};

// The canonical name of a number comes first; aliases follow it.
inline constexpr Entry kStandard[] = {
    {"HUP", SIGHUP},       {"INT", SIGINT},       {"QUIT", SIGQUIT},   {"ILL", SIGILL},
    {"TRAP", SIGTRAP},     {"ABRT", SIGABRT},     {"IOT", SIGIOT},     {"BUS", SIGBUS},
    {"FPE", SIGFPE},       {"KILL", SIGKILL},     {"USR1", SIGUSR1},   {"SEGV", SIGSEGV},
    {"USR2", SIGUSR2},     {"PIPE", SIGPIPE},     {"ALRM", SIGALRM},   {"TERM", SIGTERM},
#ifdef SIGSTKFLT
    {"STKFLT", SIGSTKFLT},
#endif
    {"CHLD", SIGCHLD},     {"CLD", SIGCHLD},      {"CONT", SIGCONT},   {"STOP", SIGSTOP},
    {"TSTP", SIGTSTP},     {"TTIN", SIGTTIN},     {"TTOU", SIGTTOU},   {"URG", SIGURG},
    {"XCPU", SIGXCPU},     {"XFSZ", SIGXFSZ},     {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},
    {"WINCH", SIGWINCH},   {"IO", SIGIO},         {"POLL", SIGPOLL},   {"PWR", SIGPWR},
    {"SYS", SIGSYS},
};

// Room for "SIGRTMIN+NN" and any standard name with its prefix.
struct Name {
  char text[16];
  const char* c_str() const { return text; }
  bool empty() const { return text[0] == '\0'; }
};

namespace detail {

inline char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// text starts with word (ASCII, any case); gives the rest, or nullptr.
inline const char* after(const char* text, const char* word) {
  for (; *word != '\0'; ++word, ++text)
    if (upper(*text) != *word) return nullptr;
  return text;
}

inline bool same(const char* text, const char* word) {
  const char* rest = after(text, word);
  return rest != nullptr && *rest == '\0';
}

// A whole decimal number below limit, or -1.
inline int decimal(const char* text, int limit) {
  if (*text == '\0') return -1;
  long n = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return -1;
    n = n * 10 + (*text - '0');
    if (n >= limit) return -1;
  }
  return static_cast<int>(n);
}

inline void append(Name& name, size_t& at, const char* text) {
  while (*text != '\0' && at + 1 < sizeof(name.text)) name.text[at++] = *text++;
  name.text[at] = '\0';
}

inline void append_number(Name& name, size_t& at, int n) {
  char digits[12];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (count > 0 && at + 1 < sizeof(name.text)) name.text[at++] = digits[--count];
  name.text[at] = '\0';
}

}  // namespace detail

// The number of a signal name or number, or 0 when it names none. Names go
// with or without "SIG", in any case; "RTMIN+N" and "RTMAX-N" stay within the
// real-time range.
inline int number_of(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  if (*text >= '0' && *text <= '9') {
    int n = detail::decimal(text, NSIG);
    return n > 0 ? n : 0;
  }
  if (const char* rest = detail::after(text, "SIG")) text = rest;
  for (const Entry& entry : kStandard)
    if (detail::same(text, entry.name)) return entry.number;
  const int low = SIGRTMIN, high = SIGRTMAX;
  if (const char* rest = detail::after(text, "RTMIN")) {
    if (*rest == '\0') return low;
    int n = *rest == '+' ? detail::decimal(rest + 1, NSIG) : -1;
    return n >= 0 && low + n <= high ? low + n : 0;
  }
  if (const char* rest = detail::after(text, "RTMAX")) {
    if (*rest == '\0') return high;
    int n = *rest == '-' ? detail::decimal(rest + 1, NSIG) : -1;
    return n >= 0 && high - n >= low ? high - n : 0;
  }
  return 0;
}

// The name of a signal number ("TERM", or "SIGTERM" with the prefix); a
// real-time signal is named from the nearer end of its range, as kill -l does.
// Empty for a number that names no signal (0, or those the C library keeps).
inline Name name_of(int sig, bool with_prefix = false) {
  Name name{};
  size_t at = 0;
  const char* standard = nullptr;
  for (const Entry& entry : kStandard) {
    if (entry.number == sig) {
      standard = entry.name;
      break;
    }
  }
  const int low = SIGRTMIN, high = SIGRTMAX;
  if (standard == nullptr && (sig < low || sig > high)) return name;
  if (with_prefix) detail::append(name, at, "SIG");
  if (standard != nullptr) {
    detail::append(name, at, standard);
  } else if (sig - low <= (high - low) / 2) {
    detail::append(name, at, "RTMIN");
    if (sig != low) {
      detail::append(name, at, "+");
      detail::append_number(name, at, sig - low);
    }
  } else {
    detail::append(name, at, "RTMAX");
    if (sig != high) {
      detail::append(name, at, "-");
      detail::append_number(name, at, high - sig);
    }
  }
  return name;
}

}  // namespace signal_names

#endif  // STACKTALLY_PROBE_SIGNAL_NAMES_H
