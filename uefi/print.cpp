// Print engine: a bounded printf-style formatter that writes into a caller's
// buffer, never past the given size, and always reports the length that the
// complete output needs.
//
// The cores the stub serves have no division instruction and the stub has
// no run-time library: decimal digits come from 16-bit pieces of the value
// and 32-bit multiplications (see decimal_digits), octal and hexadecimal
// digits from shifts.
#include "uefi/print.h"

#include "boot/string_routines.h"

namespace {

// Conversion flags.
constexpr uint32_t flag_left = 1u << 0;       // '-': left-justify
constexpr uint32_t flag_plus = 1u << 1;       // '+': show the plus sign
constexpr uint32_t flag_space = 1u << 2;      // ' ': space for the sign
constexpr uint32_t flag_alternate = 1u << 3;  // '#': alternate form
constexpr uint32_t flag_zero = 1u << 4;       // '0': zero-pad
constexpr uint32_t flag_lower = 1u << 5;      // lower-case hexadecimal
constexpr uint32_t flag_signed = 1u << 6;     // signed conversion (d, i)
constexpr uint32_t flag_utf16 = 1u << 7;      // UTF-16 source (%ls, %lc)

enum length_modifier : uint8_t { length_none, length_hh, length_h, length_l, length_ll };

// Limit of a string conversion without a precision.
constexpr uint32_t no_limit = 0x7FFFFFFF;

// Digits are produced from the end of this area towards its front: five
// groups of four decimal digits use its last 20 bytes; the largest 64-bit
// value has 22 octal digits.
constexpr uint32_t digit_area_size = 22;

// Reciprocal of 10000: for every 32-bit v, v / 10000 == (v * this) >> 45.
constexpr uint64_t reciprocal_10000 = 0xD1B71759;
// For every v below 10000, v / 10 == (v * this) >> 15.
constexpr uint32_t reciprocal_10 = 0xCCD;

const char hex_digits[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// The caller's buffer and the output position, which counts every byte
// produced whether or not it was stored.
struct print_output {
  char* buffer;
  uint32_t size;
  uint32_t count;
};

void put_byte(print_output& out, char c) {
  if (out.count < out.size) out.buffer[out.count] = c;
  ++out.count;
}

void put_repeated(print_output& out, char c, uint32_t n) {
  while (n > 0 && out.count < out.size) {
    out.buffer[out.count++] = c;
    --n;
  }
  out.count += n;
}

void put_bytes(print_output& out, const char* bytes, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) put_byte(out, bytes[i]);
}

// A character of a UTF-16 conversion, n bytes: stored whole only when its
// last byte lies before position size - 1, the last place the terminator can
// take; otherwise a 0 is stored at its first position (when that is inside
// the buffer), so no part of it is left before the terminator.
void put_character(print_output& out, const uint8_t* bytes, uint32_t n) {
  if (out.count < out.size) {
    if (n < out.size - out.count) {
      for (uint32_t i = 0; i < n; ++i) out.buffer[out.count + i] = static_cast<char>(bytes[i]);
    } else {
      out.buffer[out.count] = 0;
    }
  }
  out.count += n;
}

// Spaces that fill a field of width bytes holding used bytes.
uint32_t padding(uint32_t width, uint32_t used) { return width > used ? width - used : 0; }

// Writes the digits of v (not 0) in decimal before end; returns the first
// digit. With 2^16 = 6*10^4 + 5536, 2^32 = 42*10^8 + 9496*10^4 + 7296 and
// 2^48 = 281*10^12 + 4749*10^8 + 7671*10^4 + 656, the 16-bit pieces a0..a3
// of v give its five base-10000 digits with carries; no sum exceeds 32 bits
// and the last carry is at most 1844.
char* decimal_digits(char* end, uint64_t v) {
  const uint32_t low = static_cast<uint32_t>(v);
  const uint32_t high = static_cast<uint32_t>(v >> 32);
  const uint32_t a0 = low & 0xFFFF, a1 = low >> 16, a2 = high & 0xFFFF, a3 = high >> 16;
  uint32_t carry = emit_low_four_digits(end, a0 + 5536 * a1 + 7296 * a2 + 656 * a3);
  carry = emit_low_four_digits(end - 4, 6 * a1 + 9496 * a2 + 7671 * a3 + carry);
  carry = emit_low_four_digits(end - 8, 42 * a2 + 4749 * a3 + carry);
  carry = emit_low_four_digits(end - 12, 281 * a3 + carry);
  emit_four_digits(end - 16, carry);
  char* first = end - 20;
  while (*first == '0') ++first;
  return first;
}

// Bytes of the UTF-16 character at text when it fits in room bytes, with the
// units it takes; 0 ends the walk (a 0 unit, or no room for the character).
// A high surrogate needs 4 bytes of room: with a low surrogate after it the
// pair is one 4-byte character, otherwise it counts 3 bytes alone.
uint32_t utf16_character(const char16_t* text, uint32_t room, uint32_t& units) {
  if (room == 0) return 0;
  const uint32_t unit = text[0];
  if (unit == 0) return 0;
  units = 1;
  uint32_t n;
  if (unit < 0x80) {
    n = 1;
  } else if (unit < 0x800) {
    n = 2;
  } else if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (room < 4) return 0;
    if (text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
      units = 2;
      return 4;
    }
    n = 3;
  } else {
    n = 3;
  }
  return n <= room ? n : 0;
}

// UTF-8 of a character measured by utf16_character (n bytes). A surrogate
// that is not part of a pair becomes U+FFFD.
void encode_utf8(const char16_t* text, uint32_t n, uint8_t* bytes) {
  uint32_t unit = text[0];
  if (n == 1) {
    bytes[0] = static_cast<uint8_t>(unit);
  } else if (n == 2) {
    bytes[0] = static_cast<uint8_t>(0xC0 | unit >> 6);
    bytes[1] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
  } else if (n == 3) {
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
    bytes[0] = static_cast<uint8_t>(0xE0 | unit >> 12);
    bytes[1] = static_cast<uint8_t>(0x80 | (unit >> 6 & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
  } else {
    const uint32_t code = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<uint32_t>(text[1]) - 0xDC00);
    bytes[0] = static_cast<uint8_t>(0xF0 | code >> 18);
    bytes[1] = static_cast<uint8_t>(0x80 | (code >> 12 & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | (code >> 6 & 0x3F));
    bytes[3] = static_cast<uint8_t>(0x80 | (code & 0x3F));
  }
}

// A UTF-16 string as UTF-8, at most limit bytes of whole characters, in a
// field of width bytes.
void put_utf16(print_output& out, const char16_t* text, uint32_t limit, uint32_t width, uint32_t flags) {
  uint32_t length = 0, units = 0;
  for (const char16_t* s = text;; s += units) {
    const uint32_t n = utf16_character(s, limit - length, units);
    if (n == 0) break;
    length += n;
  }
  const uint32_t pad = padding(width, length);
  if (!(flags & flag_left)) put_repeated(out, ' ', pad);
  uint32_t done = 0;
  for (const char16_t* s = text; done < length; s += units) {
    const uint32_t n = utf16_character(s, limit - done, units);
    uint8_t bytes[4];
    encode_utf8(s, n, bytes);
    put_character(out, bytes, n);
    done += n;
  }
  if (flags & flag_left) put_repeated(out, ' ', pad);
}

// A byte string (null: "(null)" when the precision is absent or at least 6,
// else the empty string), at most precision bytes, in a field of width bytes.
void put_text(print_output& out, const char* text, int32_t precision, uint32_t width, uint32_t flags) {
  if (text == nullptr) text = precision < 0 || precision >= 6 ? "(null)" : "";
  const uint32_t length = boot_strnlen(text, precision < 0 ? no_limit : static_cast<uint32_t>(precision));
  const uint32_t pad = padding(width, length);
  if (!(flags & flag_left)) put_repeated(out, ' ', pad);
  put_bytes(out, text, length);
  if (flags & flag_left) put_repeated(out, ' ', pad);
}

// An integer conversion of value (the magnitude; negative marks a negative
// d or i value): spaces, sign, prefix, zeros of the body, digits, spaces.
void put_integer(print_output& out, char conversion, uint64_t value, bool negative, int32_t precision,
                 uint32_t width, uint32_t flags) {
  char area[digit_area_size];
  char* const end = area + digit_area_size;
  char* first = end;
  if (value != 0) {
    if (conversion == 'd' || conversion == 'i' || conversion == 'u') {
      first = decimal_digits(end, value);
    } else if (conversion == 'o') {
      do {
        *--first = static_cast<char>('0' + (static_cast<uint32_t>(value) & 7));
        value >>= 3;
      } while (value != 0);
    } else {
      const char lower = flags & flag_lower ? 0x20 : 0;
      do {
        *--first = static_cast<char>(hex_digits[static_cast<uint32_t>(value) & 15] | lower);
        value >>= 4;
      } while (value != 0);
    }
  }
  const uint32_t digits = static_cast<uint32_t>(end - first);

  uint32_t body = precision >= 0 ? static_cast<uint32_t>(precision) : conversion == 'p' ? 8 : 1;
  if (body < digits) body = digits;

  const char* prefix = nullptr;
  if (flags & flag_alternate) {
    if (conversion == 'o') {
      if (body == digits) ++body;
    } else if (body > 0) {
      prefix = conversion == 'X' ? "0X" : "0x";
    }
  }
  char sign = 0;
  if (flags & flag_signed) {
    if (negative) {
      sign = '-';
    } else if (flags & flag_plus) {
      sign = '+';
    } else if (flags & flag_space) {
      sign = ' ';
    }
  }
  const uint32_t lead = (prefix != nullptr ? 2 : 0) + (sign != 0 ? 1 : 0);
  if ((flags & flag_zero) && width > lead + body) body = width - lead;
  const uint32_t pad = padding(width, lead + body);

  if (!(flags & flag_left)) put_repeated(out, ' ', pad);
  if (sign != 0) put_byte(out, sign);
  if (prefix != nullptr) put_bytes(out, prefix, 2);
  put_repeated(out, '0', body - digits);
  put_bytes(out, first, digits);
  if (flags & flag_left) put_repeated(out, ' ', pad);
}

// One conversion specification, the cursor just after its '%'. Returns
// false when it does not end in a known conversion
// character, which ends the formatting.
bool convert(print_output& out, const char*& format, va_list& arguments) {
  uint32_t flags = 0;
  for (;; ++format) {
    const char c = *format;
    if (c == '-') {
      flags |= flag_left;
    } else if (c == '+') {
      flags |= flag_plus;
    } else if (c == ' ') {
      flags |= flag_space;
    } else if (c == '#') {
      flags |= flag_alternate;
    } else if (c == '0') {
      flags |= flag_zero;
    } else {
      break;
    }
  }

  uint32_t width;
  const int32_t field = read_field_number(format, arguments);
  if (field < 0) {
    flags |= flag_left;
    width = 0u - static_cast<uint32_t>(field);
  } else {
    width = static_cast<uint32_t>(field);
  }

  int32_t precision = -1;
  if (*format == '.') {
    ++format;
    precision = read_field_number(format, arguments);
    if (precision < 0) precision = -1;
  }

  length_modifier length = length_none;
  if (*format == 'h') {
    ++format;
    length = length_h;
    if (*format == 'h') {
      ++format;
      length = length_hh;
    }
  } else if (*format == 'l') {
    ++format;
    length = length_l;
    if (*format == 'l') {
      ++format;
      length = length_ll;
    }
  }

  const char conversion = *format;
  if (flags & flag_left) flags &= ~flag_zero;
  if (precision >= 0) flags &= ~flag_zero;
  if (flags & flag_plus) flags &= ~flag_space;

  switch (conversion) {
    case 'c':
      if (length == length_l) {
        const char16_t text[2] = {static_cast<char16_t>(va_arg(arguments, unsigned int)), 0};
        put_utf16(out, text, no_limit, width, flags | flag_utf16);
      } else {
        const char c = static_cast<char>(va_arg(arguments, unsigned int));
        const uint32_t pad = padding(width, 1);
        if (!(flags & flag_left)) put_repeated(out, ' ', pad);
        put_byte(out, c);
        if (flags & flag_left) put_repeated(out, ' ', pad);
      }
      break;
    case 's':
      if (length == length_l) {
        const char16_t* text = va_arg(arguments, const char16_t*);
        if (text == nullptr) {
          put_text(out, nullptr, precision, width, flags);
        } else {
          put_utf16(out, text, precision < 0 ? no_limit : static_cast<uint32_t>(precision), width,
                    flags | flag_utf16);
        }
      } else {
        put_text(out, va_arg(arguments, const char*), precision, width, flags);
      }
      break;
    case 'd':
    case 'i': {
      int64_t value;
      if (length == length_ll) {
        value = va_arg(arguments, long long);
      } else {
        const int word = va_arg(arguments, int);
        value = length == length_hh  ? static_cast<int8_t>(word)
                : length == length_h ? static_cast<int16_t>(word)
                                     : word;
      }
      const bool negative = value < 0;
      const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
      put_integer(out, conversion, magnitude, negative, precision, width, (flags & ~flag_alternate) | flag_signed);
      break;
    }
    case 'o':
    case 'u':
    case 'x':
    case 'X': {
      uint64_t value;
      if (length == length_ll) {
        value = va_arg(arguments, unsigned long long);
      } else {
        const unsigned int word = va_arg(arguments, unsigned int);
        value = length == length_hh ? (word & 0xFF) : length == length_h ? (word & 0xFFFF) : word;
      }
      if (conversion == 'u') flags &= ~flag_alternate;
      if (conversion == 'x') flags |= flag_lower;
      put_integer(out, conversion, value, false, precision, width, flags);
      break;
    }
    case 'p':
      put_integer(out, conversion, va_arg(arguments, unsigned int), false, precision, width, flags | flag_lower);
      break;
    default:
      return false;
  }
  ++format;
  return true;
}

}  // namespace

extern "C" {

void emit_four_digits(char* end, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    const uint32_t quotient = (value * reciprocal_10) >> 15;
    *--end = static_cast<char>('0' + (value - quotient * 10));
    value = quotient;
  }
}

uint32_t emit_low_four_digits(char* end, uint32_t value) {
  const uint32_t quotient = static_cast<uint32_t>((value * reciprocal_10000) >> 45);
  emit_four_digits(end, value - quotient * 10000);
  return quotient;
}

int read_field_number(const char*& format, va_list& arguments) {
  if (*format == '*') {
    ++format;
    return va_arg(arguments, int);
  }
  uint32_t value = 0;
  while (*format >= '0' && *format <= '9') {
    value = value * 10 + static_cast<uint32_t>(*format - '0');
    ++format;
  }
  return static_cast<int>(value);
}

int format_to_buffer_va(char* buffer, uint32_t size, const char* format, va_list arguments) {
  print_output out{buffer, size, 0};
  va_list list;
  va_copy(list, arguments);
  for (;;) {
    const char c = *format++;
    if (c == 0) break;
    if (c != '%') {
      put_byte(out, c);
    } else if (*format == '%') {
      ++format;
      put_byte(out, '%');
    } else if (!convert(out, format, list)) {
      break;
    }
  }
  va_end(list);
  if (size > 0) buffer[out.count < size - 1 ? out.count : size - 1] = 0;
  return static_cast<int>(out.count);
}

int format_to_buffer(char* buffer, uint32_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int n = format_to_buffer_va(buffer, size, format, arguments);
  va_end(arguments);
  return n;
}

}  // extern "C"
