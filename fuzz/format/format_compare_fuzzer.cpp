// Where the engine's language and glibc's printf mean the same thing, the two
// must agree byte for byte, truncation and returned length included. The
// generator only builds directives inside that common ground: it leaves out
// signed "o" of negative values, "0" fill of text, of negative numbers, of
// "%p" and next to "-" or "#", "#" with o, d, i and u, "m", a "%" that ends
// the format, %c of a zero byte and %p of a null pointer (where the
// two define different output).
#include <async_safe/log.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "typed_call.h"

using fuzz_format::ArgKind;
using fuzz_format::ArgValue;

namespace {

int libc_format(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = vsnprintf(buffer, size, format, args);
  va_end(args);
  return result;
}

const char* const kModifiers[] = {"", "hh", "h", "l", "ll", "z", "t"};

struct Generated {
  std::string format;
  std::vector<ArgValue> args;
  std::deque<std::string> texts;  // stable addresses for the %s arguments
};

void add_directive(FuzzedDataProvider& input, Generated& out) {
  // b and B print every digit on both sides, 64 of a 64-bit value included.
  static const char kConversions[] = "cspdiuxXobB";
  const char conversion =
      kConversions[input.ConsumeIntegralInRange<size_t>(0, sizeof(kConversions) - 2)];
  bool minus = input.ConsumeBool();
  bool zero = input.ConsumeBool();
  bool alternate = input.ConsumeBool();
  const bool has_width = input.ConsumeBool();
  const int width = input.ConsumeIntegralInRange(1, 300);
  const char* modifier = "";
  uint64_t bits = input.ConsumeIntegral<uint64_t>();
  ArgValue arg{ArgKind::kInt, bits, nullptr};

  switch (conversion) {
    case 'c':
      if ((bits & 0xff) == 0) arg.bits |= 'c';  // glibc writes the NUL byte
      zero = alternate = false;
      break;
    case 's':
      arg.kind = ArgKind::kString;
      if (input.ConsumeIntegralInRange(0, 15) != 0) {
        out.texts.push_back(input.ConsumeRandomLengthString(80));
        arg.text = out.texts.back().c_str();
      }  // else a null pointer: "(null)" on both sides
      zero = alternate = false;
      break;
    case 'p':
      arg.kind = ArgKind::kPointer;
      if (arg.bits == 0) arg.bits = 1;  // glibc prints "(nil)"
      zero = alternate = false;
      break;
    default: {
      modifier = kModifiers[input.ConsumeIntegralInRange<size_t>(0, 6)];
      arg.kind = fuzz_format::integer_kind(modifier);
      const unsigned used = fuzz_format::integer_bits(modifier);
      const bool is_signed = conversion == 'd' || conversion == 'i' || conversion == 'o';
      const uint64_t sign_bit = uint64_t{1} << (used - 1);
      if (conversion == 'o') arg.bits &= ~sign_bit;  // the engine's "o" is signed
      const bool negative = is_signed && (arg.bits & sign_bit) != 0;
      if (is_signed || conversion == 'u') alternate = false;  // o is signed too
      if (negative || alternate) zero = false;
      break;
    }
  }
  if (minus) zero = false;  // glibc ignores "0" next to "-"; the engine fills with zeros

  out.format += '%';
  if (minus) out.format += '-';
  if (zero) out.format += '0';
  if (alternate) out.format += '#';
  if (has_width) out.format += std::to_string(width);
  out.format += modifier;
  out.format += conversion;
  out.args.push_back(arg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const size_t buffer_size = input.ConsumeIntegralInRange<size_t>(0, 400);
  Generated generated;
  while (input.remaining_bytes() > 0 && generated.format.size() < 256) {
    const int choice = input.ConsumeIntegralInRange(0, 7);
    if (choice < 2) {
      for (char c : input.ConsumeRandomLengthString(24)) {
        if (c != '%' && c != '\0') generated.format += c;
      }
    } else if (choice == 2) {
      generated.format += "%%";
    } else if (generated.args.size() < fuzz_format::kMaxArgs) {
      add_directive(input, generated);
    }
  }

  constexpr char kCanary = '\x7e';
  std::vector<char> ours(buffer_size + 1, kCanary), theirs(buffer_size + 1, kCanary);
  const char* format = generated.format.c_str();
  char* ours_buffer = buffer_size == 0 ? nullptr : ours.data();
  char* theirs_buffer = buffer_size == 0 ? nullptr : theirs.data();
  auto engine = [&](auto... values) {
    return async_safe_format_buffer(ours_buffer, buffer_size, format, values...);
  };
  auto libc = [&](auto... values) {
    return libc_format(theirs_buffer, buffer_size, format, values...);
  };
  const int ours_length =
      fuzz_format::call_typed(generated.args.data(), generated.args.size(), engine);
  const int theirs_length =
      fuzz_format::call_typed(generated.args.data(), generated.args.size(), libc);
  if (ours_length != theirs_length || ours != theirs) {
    fprintf(stderr, "format \"%s\" into %zu bytes: engine %d \"%.*s\", glibc %d \"%.*s\"\n", format,
            buffer_size, ours_length, static_cast<int>(buffer_size), ours.data(), theirs_length,
            static_cast<int>(buffer_size), theirs.data());
    abort();
  }
  return 0;
}
