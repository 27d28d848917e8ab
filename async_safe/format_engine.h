// The format engine and its two output streams. Internal to the library: the
// exported entry points are in async_safe/log.h.
//
// The engine hands every piece of output to its stream the moment the piece is
// ready; nothing is gathered into an intermediate buffer. Its only memory is a
// 64-byte conversion buffer and an 8-byte fill block on the stack.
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

// Counts saturate instead of overflowing: a width of INT_MAX is legal input.
inline int saturating_add(int total, int length) noexcept {
  return length > INT_MAX - total ? INT_MAX : total + length;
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
    if (room < 2) return;  // the last byte belongs to the NUL
    size_t n = static_cast<size_t>(length);
    if (n >= room) n = room - 1;
    __builtin_memcpy(cursor, text, n);
    cursor += n;
    *cursor = '\0';
    room -= n;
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

inline constexpr size_t kConversionBufferSize = 64;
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

// Stores the digits of value, most significant first, in out[0, limit); when
// there are more than limit digits the most significant ones are lost. The base
// is a constant, so each digit costs a multiply or a shift, not a division.
template <unsigned kBase, typename Unsigned>
inline size_t store_digits_in(Unsigned value, char* out, size_t limit, const char* digits) noexcept {
  size_t n = 0;
  do {
    out[n++] = digits[value % kBase];
    value /= kBase;
  } while (value != 0 && n < limit);
  for (size_t i = 0, j = n - 1; i < j; ++i, --j) {
    const char c = out[i];
    out[i] = out[j];
    out[j] = c;
  }
  return n;
}

template <unsigned kBase>
inline size_t store_digits(uint64_t value, char* out, size_t limit, bool upper) noexcept {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // 64-bit division is a library call on 32-bit ARM; most values fit in 32 bits.
  if (value <= UINT32_MAX) {
    return store_digits_in<kBase>(static_cast<uint32_t>(value), out, limit, digits);
  }
  return store_digits_in<kBase>(value, out, limit, digits);
}

// The text of an integer conversion: prefix, sign, then digits, at most 63
// characters. bits is how much of value the length modifier let through.
inline size_t integer_text(char* out, char conversion, uint64_t value, unsigned bits,
                           bool alternate) noexcept {
  const bool is_signed = conversion == 'd' || conversion == 'i' || conversion == 'o';
  if (is_signed && bits < 64) {
    const uint64_t sign_bit = uint64_t{1} << (bits - 1);
    value = (value ^ sign_bit) - sign_bit;
  }
  size_t length = 0;
  // "#" marks the base, so it means nothing for the decimal conversions.
  const bool decimal = conversion == 'd' || conversion == 'i' || conversion == 'u';
  if (alternate && value != 0 && !decimal) {
    out[length++] = '0';
    if (conversion != 'o') out[length++] = conversion;  // 0x, 0X, 0b, 0B
  }
  if (is_signed && static_cast<int64_t>(value) < 0) {
    out[length++] = '-';
    value = 0 - value;  // the magnitude, exact even for the most negative value
  }
  const size_t limit = kConversionBufferSize - 1 - length;
  switch (conversion) {
    case 'x': length += store_digits<16>(value, out + length, limit, false); break;
    case 'X': length += store_digits<16>(value, out + length, limit, true); break;
    case 'o': length += store_digits<8>(value, out + length, limit, false); break;
    case 'b':
    case 'B': length += store_digits<2>(value, out + length, limit, false); break;
    default: length += store_digits<10>(value, out + length, limit, false); break;
  }
  out[length] = '\0';
  return length;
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
    for (;; ++p) {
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
      default:
        break;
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
        buffer[0] = '0';
        buffer[1] = 'x';
        text_length = 2 + detail::store_digits<16>(value, buffer + 2,
                                                   detail::kConversionBufferSize - 3, false);
        buffer[text_length] = '\0';
        break;
      }
      case 'm':
        platform::describe_errno(errno, buffer, sizeof(buffer));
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
          case Length::kShort:
            value = static_cast<unsigned>(va_arg(args, int));
            break;
          case Length::kLong: value = static_cast<unsigned long>(va_arg(args, long)); break;
          case Length::kLongLong:
            value = static_cast<unsigned long long>(va_arg(args, long long));
            break;
          case Length::kSize: value = va_arg(args, size_t); break;
          case Length::kPtrdiff: value = static_cast<size_t>(va_arg(args, ptrdiff_t)); break;
        }
        const unsigned bits = detail::bits_of(length);
        if (bits < 64) value &= (uint64_t{1} << bits) - 1;
        text_length = detail::integer_text(buffer, conversion, value, bits, alternate);
        break;
      }
      default:
        platform::assert_fail(__FILE__, __LINE__, "conversion specifier unsupported");
    }
    if (sign || precision) {
      platform::assert_fail(__FILE__, __LINE__, "sign/precision unsupported");
    }

    // The fill stands outside the whole text: before a sign or a "0x" prefix.
    const size_t fill =
        width > 0 && static_cast<size_t>(width) > text_length ? width - text_length : 0;
    const char fill_char = zero_fill ? '0' : ' ';
    if (!left_align) detail::emit_fill(stream, fill_char, fill);
    stream.Emit(text, static_cast<int>(text_length));
    if (left_align) detail::emit_fill(stream, fill_char, fill);
  }
}

}  // namespace async_safe

#endif  // ASYNC_SAFE_FORMAT_ENGINE_H
