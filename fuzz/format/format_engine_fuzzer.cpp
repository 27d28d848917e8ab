// Arbitrary format bytes through the engine under ASan and UBSan. Formats
// that would stop the process (an unsupported conversion, a sign flag, a
// precision) or ask for an absurd width are screened out first, by a reader
// of the same grammar; every other format runs, into buffers of every size and
// into a descriptor, and must keep the buffer stream's invariants: the same
// length whatever the size, and a NUL-terminated prefix of the whole output.
#include <async_safe/log.h>
#include <errno.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "typed_call.h"

using fuzz_format::ArgKind;
using fuzz_format::ArgValue;

namespace {

// Widths beyond this only make runs slow: the fill is emitted 8 bytes a time.
constexpr long kMaxWidth = 4096;

// Reads the format as the engine will and lists the argument each directive
// takes; false when the format would stop the process or is too costly.
bool screen(const std::string& format, std::vector<ArgKind>& kinds) {
  const char* p = format.c_str();
  for (;;) {
    while (*p != '\0' && *p != '%') ++p;
    if (*p == '\0') return true;
    ++p;
    bool sign = false;
    while (*p != '\0' && strchr("-+ #0", *p) != nullptr) sign |= (*p == ' ' || *p == '+'), ++p;
    if (*p == '\0') return true;  // a "%" ending the format stands for itself
    long width = 0;
    while (*p >= '0' && *p <= '9') {
      width = width * 10 + (*p++ - '0');
      if (width > kMaxWidth) return false;
    }
    if (*p == '.') return false;  // a precision stops the process
    char modifier[3] = {};
    if (*p == 'h' || *p == 'l') {
      modifier[0] = *p++;
      if (*p == modifier[0]) modifier[1] = *p++;
    } else if (*p == 'z' || *p == 't') {
      modifier[0] = *p++;
    }
    const char conversion = *p++;
    switch (conversion) {
      case 'c': kinds.push_back(ArgKind::kInt); break;
      case 's': kinds.push_back(ArgKind::kString); break;
      case 'p': kinds.push_back(ArgKind::kPointer); break;
      case 'm':
      case '%': break;
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
      case 'b':
      case 'B': kinds.push_back(fuzz_format::integer_kind(modifier)); break;
      default: return false;  // unsupported, the end of the format included
    }
    if (sign || kinds.size() > fuzz_format::kMaxArgs) return false;
  }
}

int null_fd() {
  static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const int errno_value = input.ConsumeIntegral<int>();
  const size_t cut = input.ConsumeIntegralInRange<size_t>(0, 512);
  const std::string format = input.ConsumeRandomLengthString(512);
  std::vector<ArgKind> kinds;
  if (!screen(format, kinds)) return -1;  // not worth keeping in the corpus

  std::deque<std::string> texts;
  std::vector<ArgValue> args;
  for (ArgKind kind : kinds) {
    ArgValue arg{kind, input.ConsumeIntegral<uint64_t>(), nullptr};
    if (kind == ArgKind::kString && input.ConsumeIntegralInRange(0, 7) != 0) {
      texts.push_back(input.ConsumeRandomLengthString(300));
      arg.text = texts.back().c_str();
    }
    args.push_back(arg);
  }

  const char* f = format.c_str();
  auto into = [&](char* buffer, size_t buffer_size) {
    auto call = [&](auto... values) {
      errno = errno_value;
      return async_safe_format_buffer(buffer, buffer_size, f, values...);
    };
    return fuzz_format::call_typed(args.data(), args.size(), call);
  };

  const int length = into(nullptr, 0);
  if (length < 0) abort();
  // Exactly sized heap buffers, so that ASan sees any byte written past them.
  std::vector<char> whole(static_cast<size_t>(length) + 1);
  if (into(whole.data(), whole.size()) != length) abort();
  if (strlen(whole.data()) > static_cast<size_t>(length)) abort();  // %c of 0 is empty

  std::vector<char> part(cut == 0 ? 1 : cut);
  if (into(cut == 0 ? nullptr : part.data(), cut) != length) abort();
  if (cut > 0) {
    const size_t kept = strnlen(part.data(), cut);
    if (kept == cut) abort();  // no NUL inside the buffer
    if (kept > strlen(whole.data()) || memcmp(part.data(), whole.data(), kept) != 0) abort();
  }

  auto to_fd = [&](auto... values) {
    errno = errno_value;
    return async_safe_format_fd(null_fd(), f, values...);
  };
  if (fuzz_format::call_typed(args.data(), args.size(), to_fd) != length) abort();
  return 0;
}
