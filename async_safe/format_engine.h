// The format engine and its two output streams. Internal to the library: the
// exported entry points are in async_safe/log.h.
//
// The engine hands every piece of output to its stream the moment the piece is
// ready; nothing is gathered into an intermediate buffer. Its only memory is a
// conversion buffer that holds the longest text any conversion makes, and an
// 8-byte fill block, both on the stack.
#ifndef ASYNC_SAFE_FORMAT_ENGINE_H
#define ASYNC_SAFE_FORMAT_ENGINE_H

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include "platform.h"

namespace async_safe {

namespace detail {

// Most pieces are a few bytes long: a separator, a number. Copying those with
// fixed-size moves that stay inside [from, from + n) avoids a call to memcpy
// per piece; longer ones go to memcpy.
inline void copy(char* to, const char* from, size_t n) noexcept {
  if (n >= 8) {
    if (n > 16) {
      __builtin_memcpy(to, from, n);
      return;
    }
    uint64_t head, tail;
    __builtin_memcpy(&head, from, 8);
    __builtin_memcpy(&tail, from + n - 8, 8);
    __builtin_memcpy(to, &head, 8);
    __builtin_memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    __builtin_memcpy(&head, from, 4);
    __builtin_memcpy(&tail, from + n - 4, 4);
    __builtin_memcpy(to, &head, 4);
    __builtin_memcpy(to + n - 4, &tail, 4);
  } else if (n > 0) {
    // 1 to 3 bytes: first, middle and last (some may coincide).
    const char first = from[0], middle = from[n / 2], last = from[n - 1];
    to[0] = first;
    to[n / 2] = middle;
    to[n - 1] = last;
  }
}

// Counts saturate instead of overflowing: a width of INT_MAX is legal input.
inline int saturating_add(int total, int length) noexcept {
  int sum;
  return __builtin_add_overflow(total, length, &sum) ? INT_MAX : sum;
}

}  // namespace detail

// Writes into a caller's buffer, cutting the output when the buffer is full. For
// any size of 1 or more the buffer always holds a NUL-terminated prefix of the
// output; with size 0 it is never touched.
struct BufferOutputStream {
  BufferOutputStream(char* buffer, size_t size) noexcept : cursor(buffer), room(size) {
    if (size != 0) buffer[0] = '\0';
  }

  void Emit(const char* text, int length) noexcept {
    produced = detail::saturating_add(produced, length);
    // Locals, so that the character stores below cannot make the compiler
    // reload the fields (a char store may alias anything).
    const size_t left = room;
    if (left < 2) return;  // the last byte belongs to the NUL
    size_t n = static_cast<size_t>(length);
    if (n >= left) n = left - 1;
    char* const to = cursor;
    detail::copy(to, text, n);
    to[n] = '\0';
    cursor = to + n;
    room = left - n;
  }

  int produced = 0;  // length of the whole output, stored or not
  char* cursor;
  size_t room;  // bytes left from cursor, the NUL's byte included
};

// Writes each piece straight to a descriptor; buffers nothing.
struct DescriptorOutputStream {
  explicit DescriptorOutputStream(int fd) noexcept : fd(fd) {}

  // A failing write abandons the rest of its piece only. A write that makes no
  // progress is treated as failing, so a piece can never be retried for ever.
  void Emit(const char* text, int length) noexcept {
    produced = detail::saturating_add(produced, length);
    size_t left = static_cast<size_t>(length);
    while (left > 0) {
      const ssize_t written = write(fd, text, left);
      if (written > 0) {
        text += written;
        left -= static_cast<size_t>(written);
      } else if (written < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  }

  int produced = 0;
  int fd;
};

namespace detail {

enum class Length : uint8_t { kInt, kChar, kShort, kLong, kLongLong, kSize, kPtrdiff };

// The longest conversion text is a 64-bit value in base 2 after "0b": 66
// characters. A buffer of 64 bytes once cut the most significant digits off
// such a value, printing a different number.
inline constexpr size_t kLongestConversionText = 2 + 64;
inline constexpr size_t kConversionBufferSize = kLongestConversionText + 1;
// What "%m" may keep of an error description, as the C library's strerror_r
// of a 64-byte buffer would; independent of the digits' room above.
inline constexpr size_t kErrnoTextSize = 64;
static_assert(kErrnoTextSize <= kConversionBufferSize);
inline constexpr size_t kFillBlockSize = 8;

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Saturates at INT_MAX rather than overflowing on absurdly long digit runs.
inline int read_decimal(const char*& p) noexcept {
  int value = 0;
  while (is_digit(*p)) {
    const int digit = *p++ - '0';
    value = value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
  }
  return value;
}

constexpr unsigned bits_of(Length length) noexcept {
  switch (length) {
    case Length::kChar: return 8;
    case Length::kShort: return 16;
    case Length::kInt: return sizeof(int) * CHAR_BIT;
    case Length::kLong: return sizeof(long) * CHAR_BIT;
    case Length::kLongLong: return 64;
    case Length::kSize: return sizeof(size_t) * CHAR_BIT;
    case Length::kPtrdiff: return sizeof(ptrdiff_t) * CHAR_BIT;
  }
  return 64;
}

// Writes the digits of value right to left so that they end just before end,
// and returns where they start. Digits come least significant first, so no
// reversal is needed; when there are more than limit of them the most
// significant ones are lost. The base is a constant, so each digit costs a
// shift or a multiply, never a division instruction.
template <unsigned kBase, typename Unsigned>
inline char* digits_before_in(char* end, Unsigned value, size_t limit,
                              const char* digits) noexcept {
  char* p = end;
  const char* const stop = end - limit;
  do {
    *--p = digits[value % kBase];
    value /= kBase;
  } while (value != 0 && p != stop);
  return p;
}

inline constexpr char kLowerDigits[] = "0123456789abcdef";
inline constexpr char kUpperDigits[] = "0123456789ABCDEF";

// Exactly kCount decimal digits of value, leading zeros included.
template <int kCount>
inline char* fixed_decimal_before(char* end, uint32_t value) noexcept {
#pragma GCC unroll 9
  for (int i = 0; i < kCount; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return end;
}

// Each digit is one division by ten, and each division waits for the one
// before it. Splitting the value first gives the processor independent
// chains of at most five divisions to run side by side.
inline char* decimal_before(char* end, uint64_t value) noexcept {
  // 64-bit division is a library call on 32-bit ARM: one per nine digits.
  while (value > UINT32_MAX) {
    const auto chunk = static_cast<uint32_t>(value % 1000000000);
    value /= 1000000000;
    end = fixed_decimal_before<4>(end, chunk % 10000);
    end = fixed_decimal_before<5>(end, chunk / 10000);
  }
  auto rest = static_cast<uint32_t>(value);
  if (rest >= 100000) {
    end = fixed_decimal_before<5>(end, rest % 100000);
    rest /= 100000;
  }
  do {
    *--end = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  return end;
}

template <unsigned kBase>
inline char* digits_before(char* end, uint64_t value, size_t limit, bool upper) noexcept {
  if constexpr (kBase == 10) {
    // At most 20 digits, which every caller has room for; the limit is
    // applied afterwards.
    char* const start = decimal_before(end, value);
    return static_cast<size_t>(end - start) > limit ? end - limit : start;
  } else {
    const char* digits = upper ? kUpperDigits : kLowerDigits;
    // The other bases are powers of two, so a digit is a shift; on 32-bit ARM
    // a 64-bit shift still costs several instructions.
    if (value <= UINT32_MAX) {
      return digits_before_in<kBase>(end, static_cast<uint32_t>(value), limit, digits);
    }
    return digits_before_in<kBase>(end, value, limit, digits);
  }
}

// The digits of value, most significant first, at out[0, limit); returns how
// many were stored.
template <unsigned kBase>
inline size_t store_digits(uint64_t value, char* out, size_t limit, bool upper) noexcept {
  char scratch[kConversionBufferSize];
  char* const end = scratch + sizeof(scratch);
  const char* start =
      digits_before<kBase>(end, value, limit < sizeof(scratch) ? limit : sizeof(scratch), upper);
  const size_t n = static_cast<size_t>(end - start);
  __builtin_memcpy(out, start, n);
  return n;
}

struct Text {
  const char* data;
  size_t length;
};

// The text of an integer conversion: prefix, sign, then every digit, built at
// the end of buffer (kConversionBufferSize bytes) and NUL-terminated. bits is
// how much of value the length modifier let through.
[[gnu::always_inline]] inline Text integer_text(char* buffer, char conversion, uint64_t value,
                                                unsigned bits, bool alternate) noexcept {
  const bool is_signed = conversion == 'd' || conversion == 'i' || conversion == 'o';
  if (is_signed && bits < 64) {
    const uint64_t sign_bit = uint64_t{1} << (bits - 1);
    value = (value ^ sign_bit) - sign_bit;
  }
  char prefix[3];
  size_t prefix_length = 0;
  // "#" marks the base, so it means nothing for the decimal conversions.
  const bool decimal = conversion == 'd' || conversion == 'i' || conversion == 'u';
  if (alternate && value != 0 && !decimal) {
    prefix[prefix_length++] = '0';
    if (conversion != 'o') prefix[prefix_length++] = conversion;
  }
  if (is_signed && static_cast<int64_t>(value) < 0) {
    prefix[prefix_length++] = '-';
    value = 0 - value;  // the magnitude, exact even for the most negative value
  }
  char* const end = buffer + kConversionBufferSize - 1;
  *end = '\0';
  const size_t limit = kConversionBufferSize - 1 - prefix_length;
  static_assert(kConversionBufferSize - 1 - 2 >= 64, "room for every digit after a prefix");
  char* start;
  switch (conversion) {
    case 'x': start = digits_before<16>(end, value, limit, false); break;
    case 'X': start = digits_before<16>(end, value, limit, true); break;
    case 'o': start = digits_before<8>(end, value, limit, false); break;
    case 'b':
    case 'B': start = digits_before<2>(end, value, limit, false); break;
    default: start = digits_before<10>(end, value, limit, false); break;
  }
  for (size_t i = prefix_length; i > 0; --i) *--start = prefix[i - 1];
  return {start, static_cast<size_t>(end - start)};
}

template <typename Stream>
inline void emit_fill(Stream& stream, char fill, size_t count) noexcept {
  char block[kFillBlockSize];
  __builtin_memset(block, fill, sizeof(block));
  while (count > 0) {
    const size_t piece = count < sizeof(block) ? count : sizeof(block);
    stream.Emit(block, static_cast<int>(piece));
    count -= piece;
  }
}

}  // namespace detail

// Formats format with args into stream; see async_safe/log.h for the language.
// args is taken by value: the engine consumes it and the callers never reuse it.
template <typename Stream>
void out_vformat(Stream& stream, const char* format, va_list args) {
  using detail::Length;
  const char* p = format;
  for (;;) {
    const char* literal = p;
    while (*p != '\0' && *p != '%') ++p;
    if (p != literal) stream.Emit(literal, static_cast<int>(p - literal));
    if (*p == '\0') return;

    ++p;
    bool left_align = false;
    bool zero_fill = false;
    bool alternate = false;
    bool sign = false;
    // Every flag lies between ' ' and '0'; most directives have none.
    for (; static_cast<unsigned char>(*p - ' ') <= '0' - ' '; ++p) {
      const char c = *p;
      if (c == '-') {
        left_align = true;
      } else if (c == '0') {
        zero_fill = true;
      } else if (c == '#') {
        alternate = true;
      } else if (c == ' ' || c == '+') {
        sign = true;
      } else {
        break;
      }
    }
    if (*p == '\0') {  // a "%" (and flags) ending the format stands for itself
      stream.Emit("%", 1);
      return;
    }

    const int width = detail::is_digit(*p) ? detail::read_decimal(p) : 0;
    bool precision = false;
    if (*p == '.') {
      ++p;
      precision = true;
      detail::read_decimal(p);
    }

    Length length = Length::kInt;
    switch (*p) {
      case 'h':
        length = p[1] == 'h' ? Length::kChar : Length::kShort;
        p += length == Length::kChar ? 2 : 1;
        break;
      case 'l':
        length = p[1] == 'l' ? Length::kLongLong : Length::kLong;
        p += length == Length::kLongLong ? 2 : 1;
        break;
      case 'z':
        length = Length::kSize;
        ++p;
        break;
      case 't':
        length = Length::kPtrdiff;
        ++p;
        break;
      default: break;
    }

    const char conversion = *p;
    if (conversion != '\0') ++p;

    char buffer[detail::kConversionBufferSize];
    const char* text = buffer;
    size_t text_length = 0;
    switch (conversion) {
      case 'c':
        buffer[0] = static_cast<char>(va_arg(args, int));
        buffer[1] = '\0';
        text_length = buffer[0] != '\0' ? 1 : 0;
        break;
      case 's':
        text = va_arg(args, const char*);
        if (text == nullptr) text = "(null)";
        text_length = __builtin_strlen(text);
        break;
      case 'p': {
        const auto value = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        char* const end = buffer + detail::kConversionBufferSize - 1;
        *end = '\0';
        char* start =
            detail::digits_before<16>(end, value, detail::kConversionBufferSize - 3, false);
        *--start = 'x';
        *--start = '0';
        text = start;
        text_length = static_cast<size_t>(end - start);
        break;
      }
      case 'm':
        platform::describe_errno(errno, buffer, detail::kErrnoTextSize);
        text_length = __builtin_strlen(buffer);
        break;
      case '%':
        buffer[0] = '%';
        buffer[1] = '\0';
        text_length = 1;
        break;
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
      case 'b':
      case 'B': {
        uint64_t value = 0;
        switch (length) {
          case Length::kInt:
          case Length::kChar:
          case Length::kShort: value = static_cast<unsigned>(va_arg(args, int)); break;
          case Length::kLong: value = static_cast<unsigned long>(va_arg(args, long)); break;
          case Length::kLongLong:
            value = static_cast<unsigned long long>(va_arg(args, long long));
            break;
          case Length::kSize: value = va_arg(args, size_t); break;
          case Length::kPtrdiff: value = static_cast<size_t>(va_arg(args, ptrdiff_t)); break;
        }
        const unsigned bits = detail::bits_of(length);
        if (bits < 64) value &= (uint64_t{1} << bits) - 1;
        const detail::Text digits =
            detail::integer_text(buffer, conversion, value, bits, alternate);
        text = digits.data;
        text_length = digits.length;
        break;
      }
      default: platform::assert_fail(__FILE__, __LINE__, "conversion specifier unsupported");
    }
    if (sign || precision) {
      platform::assert_fail(__FILE__, __LINE__, "sign/precision unsupported");
    }

    // The fill stands outside the whole text: before a sign or a "0x" prefix.
    if (static_cast<size_t>(width) <= text_length) {  // no fill: the common case
      stream.Emit(text, static_cast<int>(text_length));
      continue;
    }
    const size_t fill = static_cast<size_t>(width) - text_length;
    const char fill_char = zero_fill ? '0' : ' ';
    if (!left_align) detail::emit_fill(stream, fill_char, fill);
    stream.Emit(text, static_cast<int>(text_length));
    if (left_align) detail::emit_fill(stream, fill_char, fill);
  }
}

}  // namespace async_safe

#endif  // ASYNC_SAFE_FORMAT_ENGINE_H
