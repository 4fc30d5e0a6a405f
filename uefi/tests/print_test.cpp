// Print engine: the shared table of cases (also run on ARM under QEMU), the
// digit helpers, the field-number reader, and integer conversions checked
// against the host C library where the two formatters agree.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "uefi/print.h"
#include "uefi/tests/print_cases.h"

namespace {

std::string hex_bytes(const char* bytes, uint32_t n) {
  std::string text;
  char item[4];
  for (uint32_t i = 0; i < n; ++i) {
    snprintf(item, sizeof item, " %02x", static_cast<uint8_t>(bytes[i]));
    text += item;
  }
  return text;
}

class PrintCaseTest : public ::testing::TestWithParam<size_t> {};

TEST_P(PrintCaseTest, StoresAndCounts) {
  const print_case& c = print_cases[GetParam()];
  char buffer[print_case_capacity];
  const int result = run_print_case(c, buffer);
  uint32_t used = print_case_capacity;
  while (used > 0 && static_cast<uint8_t>(buffer[used - 1]) == print_case_fill) --used;
  EXPECT_TRUE(print_case_matches(c, buffer, result))
      << "format \"" << c.format << "\" size " << c.size << ": result " << result << " (expected "
      << c.expected_result << "), buffer" << hex_bytes(buffer, used) << " (expected"
      << hex_bytes(c.expected.bytes, c.expected.length) << ")";
}

INSTANTIATE_TEST_SUITE_P(Table, PrintCaseTest, ::testing::Range<size_t>(0, sizeof print_cases / sizeof print_cases[0]));

TEST(PrintEngine, SizeZeroTakesANullBuffer) {
  EXPECT_EQ(format_to_buffer(nullptr, 0, "ab%ls%d", u"\u20ac", 12345), 2 + 3 + 5);
  EXPECT_EQ(format_to_buffer(nullptr, 0, ""), 0);
}

TEST(PrintEngine, EmitFourDigitsWritesEveryValueWithLeadingZeros) {
  for (uint32_t value = 0; value < 10000; ++value) {
    char area[6] = {'<', 0, 0, 0, 0, '>'};
    char expected[8];
    snprintf(expected, sizeof expected, "<%04u>", value);
    emit_four_digits(area + 5, value);
    ASSERT_EQ(std::string(area, 6), expected) << value;
  }
}

TEST(PrintEngine, EmitLowFourDigitsSplitsAt10000) {
  // Every 4099th value, then the ends of the range and the places where the
  // quotient steps.
  auto check = [](uint32_t value) {
    char area[6] = {'<', 0, 0, 0, 0, '>'};
    char expected[8];
    snprintf(expected, sizeof expected, "<%04u>", value % 10000);
    ASSERT_EQ(emit_low_four_digits(area + 5, value), value / 10000) << value;
    ASSERT_EQ(std::string(area, 6), expected) << value;
  };
  for (uint64_t value = 0; value <= 0xFFFFFFFF; value += 4099) check(static_cast<uint32_t>(value));
  for (uint32_t value : {0u, 9999u, 10000u, 19999u, 20000u, 1125432555u, 4294959999u, 4294960000u, 4294967295u})
    check(value);
}

// read_field_number through a real variable-argument list: its result and
// what the next argument read after it takes.
struct FieldRead {
  int value;
  int next;
};

FieldRead read_field(const char** cursor, ...) {
  va_list arguments;
  va_start(arguments, cursor);
  const int value = read_field_number(*cursor, arguments);
  const int next = va_arg(arguments, int);
  va_end(arguments);
  return {value, next};
}

TEST(PrintEngine, ReadFieldNumber) {
  // Each is read with the arguments 7 (or -7), then 9.
  struct Case {
    const char* text;
    int star_argument;
    int value;
    size_t advance;  // bytes the cursor moves
    int next;        // 9 when '*' took the first argument
  };
  const Case cases[] = {
      {"123x", 7, 123, 3, 7},
      {"0", 7, 0, 1, 7},
      {"x12", 7, 0, 0, 7},
      {"", 7, 0, 0, 7},
      {".5", 7, 0, 0, 7},
      {"*5", 7, 7, 1, 9},  // the digits after '*' stay for the caller
      {"*", -7, -7, 1, 9},
      {"4294967297", 7, 1, 10, 7},  // 32-bit accumulation, no overflow check
  };
  for (const Case& c : cases) {
    const char* cursor = c.text;
    const FieldRead read = read_field(&cursor, c.star_argument, 9);
    EXPECT_EQ(read.value, c.value) << c.text;
    EXPECT_EQ(read.next, c.next) << c.text;
    EXPECT_EQ(cursor, c.text + c.advance) << c.text;
  }
}

// Integer conversions against the host's snprintf, over flags, widths,
// precisions, length modifiers and values. The two differ only for '#' with
// x or X of 0 (this engine writes "0x0"), which the loop leaves out.
TEST(PrintEngine, IntegerConversionsAgreeWithTheCLibrary) {
  const char* const flag_sets[] = {"", "-", "+", " ", "#", "0", "-0", "+ ", "#0", "+0", " 0", "-#+", "#- 0", "+-0# "};
  const char* const widths[] = {"", "1", "7", "25"};
  const char* const precisions[] = {"", ".", ".0", ".1", ".3", ".21"};
  const char* const lengths[] = {"hh", "h", "", "l", "ll"};
  const char conversions[] = {'d', 'i', 'u', 'o', 'x', 'X'};
  const uint64_t values[] = {0,          1,          7,          8,          42,         0x7F,       0x80,
                             0xFF,       0x8000,     0xFFFF,     0x10000,    1234567,    0x7FFFFFFF, 0x80000000,
                             0xFFFFFFFF, 0x100000000, 0x123456789abcdef0, 0x8000000000000000, 0xFFFFFFFFFFFFFFFF};
  int compared = 0;
  for (const char* flags : flag_sets)
    for (const char* width : widths)
      for (const char* precision : precisions)
        for (const char* length : lengths)
          for (char conversion : conversions)
            for (uint64_t value : values) {
              const std::string modifier = length;
              const uint64_t converted = modifier == "hh" ? value & 0xFF
                                         : modifier == "h" ? value & 0xFFFF
                                         : modifier == "ll" ? value
                                                            : value & 0xFFFFFFFF;
              const bool hex = conversion == 'x' || conversion == 'X';
              if (hex && converted == 0 && std::string(flags).find('#') != std::string::npos) continue;
              const std::string format = std::string("[%") + flags + width + precision + length + conversion + "]";
              char ours[96], theirs[96];
              int n_ours, n_theirs;
              if (modifier == "ll") {
                n_ours = format_to_buffer(ours, sizeof ours, format.c_str(), value);
                n_theirs = snprintf(theirs, sizeof theirs, format.c_str(), value);
              } else {
                const uint32_t word = static_cast<uint32_t>(value);
                n_ours = format_to_buffer(ours, sizeof ours, format.c_str(), word);
                n_theirs = snprintf(theirs, sizeof theirs, format.c_str(), word);
              }
              ASSERT_EQ(n_ours, n_theirs) << format << " " << value;
              ASSERT_STREQ(ours, theirs) << format << " " << value;
              ++compared;
            }
  EXPECT_GT(compared, 100000);
}

// Decimal digits of many 64-bit values of every magnitude.
TEST(PrintEngine, DecimalDigitsOfSpreadValues) {
  uint64_t state = 0x9E3779B97F4A7C15;
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const uint64_t value = state >> (i % 64);
    char ours[32], theirs[32];
    ASSERT_EQ(format_to_buffer(ours, sizeof ours, "%llu|%lld", value, value),
              snprintf(theirs, sizeof theirs, "%llu|%lld", static_cast<unsigned long long>(value),
                       static_cast<long long>(value)));
    ASSERT_STREQ(ours, theirs) << value;
  }
}

// Byte output cut at every size agrees with snprintf's truncation.
TEST(PrintEngine, ByteOutputAtEverySize) {
  const char* const format = "%-7.3s|%5s|%+d|%#x|%c";
  char theirs[64];
  const int full = snprintf(theirs, sizeof theirs, format, "abcdef", "xy", 12, 0xab, 'q');
  for (uint32_t size = 1; size <= static_cast<uint32_t>(full) + 2; ++size) {
    char ours[64];
    char expected[64];
    memset(ours, 0x5a, sizeof ours);
    memset(expected, 0x5a, sizeof expected);
    snprintf(expected, size, format, "abcdef", "xy", 12, 0xab, 'q');
    EXPECT_EQ(format_to_buffer(ours, size, format, "abcdef", "xy", 12, 0xab, 'q'), full) << size;
    EXPECT_EQ(std::string(ours, sizeof ours), std::string(expected, sizeof expected)) << size;
  }
}

}  // namespace
