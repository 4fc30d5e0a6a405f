// Console output and the stub's levelled logger.
//
// Text reaches the firmware's text console (ConOut) as UTF-16 in chunks of
// at most 127 units; UTF-8 is decoded strictly, and any byte that does not
// start a valid, shortest-form sequence is shown as the Latin-1 character of
// its value. Line feeds get the carriage return that the console needs.
#include "uefi/console.h"

#include <stdarg.h>

#include "uefi/entry.h"
#include "uefi/print.h"

namespace {

// A chunk is written once it holds more than this many units; one character
// adds at most two (CR LF, or a surrogate pair), so a chunk holds at most
// 127 units and its terminating 0.
constexpr uint32_t chunk_threshold = 125;
constexpr uint32_t conversion_buffer_units = 130;

constexpr uint32_t message_buffer_size = 256;

// Marker byte that opens a levelled format: 0x01, then a level digit '0' to
// '7', or 'c' (no level).
constexpr char level_marker = 0x01;

bool is_level_digit(char c) { return c >= '0' && c <= '7'; }

// Number of leading one bits of a byte.
uint32_t leading_ones(uint8_t byte) {
  uint32_t k = 0;
  while (k < 8 && (byte & (0x80u >> k)) != 0) ++k;
  return k;
}

// Decodes the UTF-8 sequence of k bytes (2 to 4) at text; returns the code
// point, or 0xFFFFFFFF when a following byte is not a continuation byte (a
// NUL included), the value is a surrogate or above U+10FFFF, or the form is
// not the shortest.
uint32_t decode_sequence(const uint8_t* text, uint32_t k) {
  constexpr uint32_t invalid = 0xFFFFFFFF;
  uint32_t value = text[0] & (0x7Fu >> k);
  for (uint32_t i = 1; i < k; ++i) {
    if ((text[i] & 0xC0) != 0x80) return invalid;
    value = value << 6 | (text[i] & 0x3F);
  }
  if (value >= 0x110000) return invalid;
  if (value >= 0xD800 && value <= 0xDFFF) return invalid;
  const uint32_t shortest = (value > 0x7F) + (value > 0x7FF) + (value > 0xFFFF);
  if (k - 1 != shortest) return invalid;
  return value;
}

}  // namespace

extern "C" {

int32_t stub_log_level = 7;

EFI_STATUS console_write_utf16(const CHAR16* text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* con_out = system_table->ConOut;
  return con_out->OutputString(con_out, const_cast<CHAR16*>(text));
}

void console_write_utf8(const char* text) {
  CHAR16 units[conversion_buffer_units];
  uint32_t n = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  while (*p != 0) {
    const uint8_t byte = *p;
    if (byte == '\n') units[n++] = u'\r';
    const uint32_t k = leading_ones(byte);
    uint32_t value = 0xFFFFFFFF;
    if (k >= 2 && k <= 4) value = decode_sequence(p, k);
    if (value == 0xFFFFFFFF) {
      // ASCII, or a byte that starts no valid sequence: its own value.
      units[n++] = byte;
      p += 1;
    } else {
      if (value < 0x10000) {
        units[n++] = static_cast<CHAR16>(value);
      } else {
        units[n++] = static_cast<CHAR16>(0xD800 + ((value - 0x10000) >> 10));
        units[n++] = static_cast<CHAR16>(0xDC00 + (value & 0x3FF));
      }
      p += k;
    }
    if (n > chunk_threshold || *p == 0) {
      units[n] = 0;
      console_write_utf16(units);
      n = 0;
    }
  }
}

int stub_log(const char* format, ...) {
  const bool levelled = format[0] == level_marker && is_level_digit(format[1]);
  const int32_t level = levelled ? format[1] - '0' : -1;
  if (stub_log_level <= level) return 0;
  if (levelled) console_write_utf8("EFI stub: ");

  const char* text = format;
  if (format[0] == level_marker && (is_level_digit(format[1]) || format[1] == 'c')) text += 2;

  char message[message_buffer_size];
  va_list arguments;
  va_start(arguments, format);
  const uint32_t needed = static_cast<uint32_t>(format_to_buffer_va(message, sizeof message, text, arguments));
  va_end(arguments);
  console_write_utf8(message);
  if (needed > message_buffer_size - 1) {
    console_write_utf8("[Message truncated]\n");
    return -1;
  }
  return static_cast<int>(needed);
}

}  // extern "C"
