// Option parser of the kernel command line, and the string and number
// routines that the stub shares.
#include "uefi/options.h"

#include "boot/string_routines.h"
#include "uefi/console.h"
#include "uefi/entry.h"
#include "uefi/video_option.h"

namespace {

// Entries of char_class_table.
constexpr uint8_t C = char_class_control;
constexpr uint8_t CS = char_class_control | char_class_space;
constexpr uint8_t SH = char_class_space | char_class_hard_space;
constexpr uint8_t P = char_class_punctuation;
constexpr uint8_t D = char_class_digit;
constexpr uint8_t UX = char_class_upper | char_class_hex_letter;
constexpr uint8_t U = char_class_upper;
constexpr uint8_t LX = char_class_lower | char_class_hex_letter;
constexpr uint8_t L = char_class_lower;

// A digit of parse_unsigned_number: decimal digits and A-F, a-f.
constexpr uint8_t digit_classes = char_class_digit | char_class_hex_letter;

// The parser sees at most this many bytes of the command line.
constexpr size_t option_text_limit = 1023;

bool is_space(char c) { return (char_class_table[static_cast<uint8_t>(c)] & char_class_space) != 0; }

bool is_number_digit(char c) { return (char_class_table[static_cast<uint8_t>(c)] & digit_classes) != 0; }

// Value of a byte for which is_number_digit holds.
uint32_t digit_value(char c) {
  const uint8_t b = static_cast<uint8_t>(c);
  if (char_class_table[b] & char_class_digit) return b - '0';
  return (b | 0x20u) - 'a' + 10;  // 'A'-'F' and 'a'-'f'
}

bool names_equal(const char* name, const char* word) { return boot_strcmp(name, word) == 0; }

// The items of an "efi=" value, applied in this order.
void apply_efi_items(const char* list) {
  option_nochunk = static_cast<uint8_t>(list_has_item(list, "nochunk"));
  option_novamap |= static_cast<uint8_t>(list_has_item(list, "novamap"));
  reserved_option_flag = 0;
  if (list_has_item(list, "disable_early_pci_dma")) option_disable_early_pci_dma = 1;
  if (list_has_item(list, "no_disable_early_pci_dma")) option_disable_early_pci_dma = 0;
  if (list_has_item(list, "debug")) stub_log_level = 10;
}

}  // namespace

extern "C" {

uint8_t option_nokaslr = 1;
uint8_t option_noinitrd = 0;
uint8_t option_nochunk = 0;
uint8_t option_novamap = 0;
uint8_t option_disable_early_pci_dma = 0;
uint8_t reserved_option_flag = 0;

const uint8_t char_class_table[256] = {
    C,  C,  C,  C,  C,  C,  C,  C,  C,  CS, CS, CS, CS, CS, C,  C,   // 0x00
    C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,   // 0x10
    SH, P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,   // 0x20
    D,  D,  D,  D,  D,  D,  D,  D,  D,  D,  P,  P,  P,  P,  P,  P,   // 0x30
    P,  UX, UX, UX, UX, UX, UX, U,  U,  U,  U,  U,  U,  U,  U,  U,   // 0x40
    U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  P,  P,  P,  P,  P,   // 0x50
    P,  LX, LX, LX, LX, LX, LX, L,  L,  L,  L,  L,  L,  L,  L,  L,   // 0x60
    L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  P,  P,  P,  P,  C,   // 0x70
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   // 0x80
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   // 0x90
    SH, P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,   // 0xA0
    P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,   // 0xB0
    U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,   // 0xC0
    U,  U,  U,  U,  U,  U,  U,  P,  U,  U,  U,  U,  U,  U,  U,  L,   // 0xD0
    L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,   // 0xE0
    L,  L,  L,  L,  L,  L,  L,  P,  L,  L,  L,  L,  L,  L,  L,  L,   // 0xF0
};

EFI_STATUS parse_command_line_options(const char* line) {
  if (line == nullptr) return EFI_SUCCESS;

  // split_next_argument writes into the text: work on a copy.
  const size_t n = boot_strnlen(line, option_text_limit);
  void* buffer = nullptr;
  const EFI_STATUS status = system_table->BootServices->AllocatePool(EfiLoaderData, n + 1, &buffer);
  if (status != EFI_SUCCESS) return status;
  char* copy = static_cast<char*>(buffer);
  boot_memcpy(copy, line, n);
  copy[n] = 0;

  char* p = const_cast<char*>(skip_whitespace(copy));
  while (*p != 0) {
    char* name;
    char* value;
    p = split_next_argument(p, &name, &value);
    if (value == nullptr && names_equal(name, "--")) break;  // the rest is not for the stub

    if (names_equal(name, "nokaslr")) {
      option_nokaslr = 1;
    } else if (names_equal(name, "quiet")) {
      stub_log_level = 4;
    } else if (names_equal(name, "noinitrd")) {
      option_noinitrd = 1;
    } else if (value != nullptr && names_equal(name, "efi")) {
      apply_efi_items(value);
    } else if (value != nullptr && names_equal(name, "video") &&
               compare_bounded(value, "efifb:", boot_strlen("efifb:")) == 0) {
      parse_video_options(value + boot_strlen("efifb:"));
    }
  }

  system_table->BootServices->FreePool(copy);
  return EFI_SUCCESS;
}

char* split_next_argument(char* text, char** name, char** value) {
  char* start = text;
  bool quoted = false;
  if (*start == '"') {
    ++start;
    quoted = true;
  }
  const bool began_quoted = quoted;

  // The argument is [start, end); split is its first '=' after the first byte.
  char* split = nullptr;
  char* end = start;
  for (; *end != 0; ++end) {
    if (!quoted && is_space(*end)) break;
    if (*end == '"') {
      quoted = !quoted;
    } else if (*end == '=' && split == nullptr && end != start) {
      split = end;
    }
  }
  const bool ended_at_space = *end != 0;

  *name = start;
  *value = nullptr;
  if (split != nullptr) {
    *split = 0;
    char* v = split + 1;
    if (*v == '"') {
      ++v;
      if (end[-1] == '"') end[-1] = 0;  // the closing quote of the value
    }
    *value = v;
  }
  if (began_quoted && end != start && end[-1] == '"') end[-1] = 0;  // the closing quote of the argument

  if (!ended_at_space) return end;
  *end = 0;
  return const_cast<char*>(skip_whitespace(end + 1));
}

int list_has_item(const char* list, const char* item) {
  const size_t length = boot_strlen(item);
  const char* element = list;
  while (*element != 0) {
    if (compare_bounded(element, item, length) == 0 && (element[length] == ',' || element[length] == 0)) return 1;
    while (*element != 0 && *element != ',') ++element;
    if (*element == ',') ++element;
  }
  return 0;
}

const char* skip_whitespace(const char* text) {
  while (is_space(*text)) ++text;
  return text;
}

int compare_bounded(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t x = static_cast<uint8_t>(a[i]);
    const uint8_t y = static_cast<uint8_t>(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) break;
  }
  return 0;
}

const char* find_substring(const char* haystack, const char* needle) {
  const size_t length = boot_strlen(needle);
  if (length == 0) return haystack;
  const size_t haystack_length = boot_strlen(haystack);
  for (size_t i = 0; i + length <= haystack_length; ++i) {
    if (boot_memcmp(haystack + i, needle, length) == 0) return haystack + i;
  }
  return nullptr;
}

uint64_t parse_unsigned_number(const char* text, const char** end, uint32_t base) {
  const char* p = text;
  const bool hex_prefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
  if (base == 0) {
    if (hex_prefix && is_number_digit(p[2])) {
      p += 2;
      base = 16;
    } else {
      base = p[0] == '0' ? 8 : 10;
    }
  } else if (base == 16 && hex_prefix) {
    p += 2;
  }

  uint64_t value = 0;
  while (is_number_digit(*p)) {
    const uint32_t digit = digit_value(*p);
    if (digit >= base) break;
    value = value * base + digit;
    ++p;
  }
  if (end != nullptr) *end = p;
  return value;
}

int32_t parse_signed_number(const char* text, const char** end, uint32_t base) {
  if (*text == '-') return static_cast<int32_t>(static_cast<uint32_t>(0 - parse_unsigned_number(text + 1, end, base)));
  return static_cast<int32_t>(static_cast<uint32_t>(parse_unsigned_number(text, end, base)));
}

// One number of a list at *cursor, in base 0 with an optional '-'; the cursor
// moves past the number, and value (when not null) receives its low 32 bits
// even when no digit was read. Returns 0 at the end of the text or when no
// digit was read, 2 after consuming a ',' that follows the number, 3 when a
// '-' follows (left in place), otherwise 1.
int take_integer_item(const char** cursor, int* value) {
  const char* p = *cursor;
  if (p == nullptr || *p == 0) return 0;
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* end;
  uint64_t number = parse_unsigned_number(p, &end, 0);
  if (negative) number = 0 - number;
  *cursor = end;
  if (value != nullptr) *value = static_cast<int>(static_cast<uint32_t>(number));
  if (end == p) return 0;
  if (*end == ',') {
    *cursor = end + 1;
    return 2;
  }
  return *end == '-' ? 3 : 1;
}

// Reads a comma-separated list of numbers and ranges such as 1,3-5,9 (a-b
// stands for a to b) into numbers[1] on; numbers[0] receives the count, and
// the result is the first byte of the text not used. capacity counts the
// elements of numbers with element 0; with capacity 0 the numbers are only
// counted.
//
// The walk stops after a number followed by neither ',' nor '-', before an
// item that is no number, when the array is full, and at a range whose end
// is no number or lies below its start: that range's first number stays in
// its element but is not counted, and the result is the range's start.
//
// A range that does not fit stores the numbers that fit and counts exactly
// those, so numbers[1] to numbers[count] always hold what was stored and the
// count never exceeds capacity - 1; the walk then ends with the array full and
// the result at the range's end number, as after a range that just fits.
const char* take_integer_list(const char* text, uint32_t capacity, int* numbers) {
  uint32_t count = 0;
  const char* cursor = text;
  for (;;) {
    if (capacity != 0 && count + 1 >= capacity) break;  // full
    const char* const item = cursor;
    int scratch;
    int* const slot = capacity != 0 ? &numbers[count + 1] : &scratch;
    const int kind = take_integer_item(&cursor, slot);
    if (kind == 0) {
      cursor = item;
      break;
    }
    if (kind == 3) {
      // first-last: first to last - 1 now, last as the next item.
      const char* const last_text = cursor + 1;
      const char* peek = last_text;
      int last;
      const int first = *slot;
      if (take_integer_item(&peek, &last) == 0 || last < first) {
        cursor = item;
        break;
      }
      uint32_t span = static_cast<uint32_t>(last) - static_cast<uint32_t>(first);
      if (capacity != 0) {
        const uint32_t room = capacity - 1 - count;
        if (span > room) span = room;
        for (uint32_t i = 0; i < span; ++i) {
          numbers[count + 1 + i] = static_cast<int>(static_cast<uint32_t>(first) + i);
        }
      }
      count += span;
      cursor = last_text;
      continue;
    }
    ++count;
    if (kind != 2) break;
  }
  numbers[0] = static_cast<int>(count);
  return cursor;
}

// A number in base 0 with an optional binary suffix K, M, G, T, P or E (either
// case, consumed); 64 bits, no overflow check.
uint64_t parse_size_with_suffix(const char* text, const char** end) {
  const char* p;
  uint64_t value = parse_unsigned_number(text, &p, 0);
  uint32_t shift = 0;
  switch (*p) {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    case 'T': case 't': shift = 40; break;
    case 'P': case 'p': shift = 50; break;
    case 'E': case 'e': shift = 60; break;
    default: break;
  }
  if (shift != 0) {
    value <<= shift;
    ++p;
  }
  if (end != nullptr) *end = p;
  return value;
}

int reserved_option_flag_is_clear(void) { return reserved_option_flag == 0 ? 1 : 0; }

}
