// The print engine's table of cases, shared by the host test and the ARM
// program under QEMU (tests/arm/), where the variadic arguments are laid
// out as the ARM procedure call standard places them (a 64-bit argument in
// the next 8-byte-aligned pair of slots).
//
// A case is run by filling a buffer of print_case_capacity bytes with
// print_case_fill, calling format_to_buffer with the case's size, format and
// arguments through a real variadic call, and comparing:
//   - the result with expected_result;
//   - the first expected.length bytes of the buffer with expected.bytes,
//     where a byte print_case_fill stands for a byte that was not stored;
//   - every byte after them with print_case_fill (nothing stored there).
// stored("...") takes the literal with its terminating NUL, which is the
// engine's terminator; nothing_stored is the expectation for size 0.
//
// Freestanding: included into the ARM program as well as the host test.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "uefi/print.h"

inline constexpr uint32_t print_case_capacity = 320;
inline constexpr uint8_t print_case_fill = 0xa5;  // written as "\xa5" in expected bytes
inline constexpr int print_case_max_arguments = 4;

// How an argument is passed: the variadic call gets a uint32_t, a uint64_t
// or a pointer (byte strings, UTF-16 strings).
enum class print_argument_kind : uint8_t { none, u32, u64, pointer };

struct print_argument {
  print_argument_kind kind;
  uint64_t number;
  const void* pointer;
};

constexpr print_argument arg_u32(uint32_t value) { return {print_argument_kind::u32, value, nullptr}; }
constexpr print_argument arg_s32(int32_t value) {
  return {print_argument_kind::u32, static_cast<uint32_t>(value), nullptr};
}
constexpr print_argument arg_u64(uint64_t value) { return {print_argument_kind::u64, value, nullptr}; }
constexpr print_argument arg_s64(int64_t value) {
  return {print_argument_kind::u64, static_cast<uint64_t>(value), nullptr};
}
constexpr print_argument arg_text(const char* text) { return {print_argument_kind::pointer, 0, text}; }
constexpr print_argument arg_utf16(const char16_t* text) { return {print_argument_kind::pointer, 0, text}; }

struct print_expectation {
  const char* bytes;
  uint32_t length;
};

template <size_t n>
constexpr print_expectation stored(const char (&bytes)[n]) {
  return {bytes, static_cast<uint32_t>(n)};
}
inline constexpr print_expectation nothing_stored{"", 0};

struct print_case {
  const char* format;
  print_argument arguments[print_case_max_arguments];  // unused ones: kind none
  uint32_t size;                                      // at most print_case_capacity
  print_expectation expected;
  int expected_result;
};

// UTF-16 texts of the cases that a literal cannot spell (lone surrogates).
inline constexpr char16_t utf16_high_then_a[] = {0xD800, 'a', 0};
inline constexpr char16_t utf16_high[] = {0xD800, 0};
inline constexpr char16_t utf16_low[] = {0xDC00, 0};
inline constexpr char16_t utf16_low_then_high[] = {0xDC00, 0xD800, 0};
inline constexpr char16_t utf16_last_pair_then_ascii[] = {0xDBFF, 0xDFFF, 0x7F, 0x80, 0};

inline constexpr print_case print_cases[] = {
    {"%d|%5u|%-4x|", {arg_s32(-42), arg_u32(7), arg_u32(0xab)}, 64, stored("-42|    7|ab  |"), 15},
    // The 64-bit argument follows a 32-bit one: the next aligned slot pair.
    {"%x %llx", {arg_u32(0x12), arg_u64(0x123456789abcdef0)}, 64, stored("12 123456789abcdef0"), 19},
    {"%s=%ls", {arg_text("key"), arg_utf16(u"v\u20ac")}, 64, stored("key=v\xe2\x82\xac"), 8},
    // Output past the size is counted and not stored.
    {"abcdef", {}, 4, stored("abc"), 6},
    {"abcdef", {}, 6, stored("abcde"), 6},
    {"abcdef", {}, 7, stored("abcdef"), 6},
    {"%10d", {arg_s32(5)}, 4, stored("   "), 10},
    {"%*s|", {arg_s32(100000), arg_text("x")}, 8, stored("       "), 100001},

    // Zero, precision 0 and the alternate forms.
    {"%#x", {arg_u32(0)}, 64, stored("0x0"), 3},
    {"%#o", {arg_u32(0)}, 64, stored("0"), 1},
    {"[%.0d][%#.0x][%#.0o]", {arg_s32(0), arg_u32(0), arg_u32(0)}, 64, stored("[][][0]"), 7},
    {"[%.0hhu][%.0hhu][%.0hhu]", {arg_u32(0), arg_u32(5), arg_u32(0x100)}, 64, stored("[][5][]"), 7},
    {"[%.d][%.s]", {arg_s32(0), arg_text("abc")}, 64, stored("[][]"), 4},
    {"%p", {arg_u32(0x1234)}, 64, stored("00001234"), 8},
    {"%#p", {arg_u32(0x1234)}, 64, stored("0x00001234"), 10},
    {"[%08p][%#012p][%.4p]", {arg_u32(0x1234), arg_u32(0x1234), arg_u32(0x1234)}, 64,
     stored("[00001234][0x0000001234][1234]"), 30},
    {"%#06x", {arg_u32(255)}, 64, stored("0x00ff"), 6},
    {"%06.3x", {arg_u32(255)}, 64, stored("   0ff"), 6},
    {"%#5o", {arg_u32(8)}, 64, stored("  010"), 5},
    {"[%#.3o][%#o][%o]", {arg_u32(8), arg_u32(8), arg_u32(8)}, 64, stored("[010][010][10]"), 14},
    {"[%#X][%X][%x]", {arg_u32(255), arg_u32(0xabc), arg_u32(0xABC)}, 64, stored("[0XFF][ABC][abc]"), 16},

    // Signs and the flags' interplay.
    {"%+05d", {arg_s32(3)}, 64, stored("+0003"), 5},
    {"%+.0d", {arg_s32(0)}, 64, stored("+"), 1},
    {"[% d][% d][%+ d][% +d]", {arg_s32(5), arg_s32(-5), arg_s32(5), arg_s32(5)}, 64,
     stored("[ 5][-5][+5][+5]"), 16},
    // '+' and ' ' act for d and i only; '#' is ignored for d, i and u.
    {"[%#d][%#i][%#5d]", {arg_s32(5), arg_s32(0), arg_s32(-3)}, 64, stored("[5][0][   -3]"), 13},
    {"[%+u][% u][%#u][%+x]", {arg_u32(5), arg_u32(5), arg_u32(5), arg_u32(5)}, 64, stored("[5][5][5][5]"), 12},
    {"[%-5d][%--5d][%-05d]", {arg_s32(1), arg_s32(2), arg_s32(3)}, 64, stored("[1    ][2    ][3    ]"), 21},
    {"[%.10d][%03d][%-#8x]", {arg_s32(-42), arg_s32(-1234), arg_u32(255)}, 64,
     stored("[-0000000042][-1234][0xff    ]"), 30},
    // A negative width from '*' left-justifies (and so cancels '0'); a
    // negative precision from '*' is absent and keeps '0'.
    {"[%*d][%0*d]", {arg_s32(-5), arg_s32(42), arg_s32(-5), arg_s32(42)}, 64, stored("[42   ][42   ]"), 14},
    {"[%05.*d][%05.*d]", {arg_s32(-1), arg_s32(42), arg_s32(3), arg_s32(42)}, 64, stored("[00042][  042]"), 14},
    {"[%*.*s]", {arg_s32(6), arg_s32(2), arg_text("abc")}, 64, stored("[    ab]"), 8},

    // Length modifiers.
    {"%hhd", {arg_u32(0x1FF)}, 64, stored("-1"), 2},
    {"%hhu", {arg_u32(0x1FF)}, 64, stored("255"), 3},
    {"[%hd][%hu][%hx][%hhx]", {arg_u32(0x18000), arg_u32(0x18000), arg_u32(0x12345), arg_u32(0x12345)}, 64,
     stored("[-32768][32768][2345][45]"), 25},
    {"[%i][%u][%d][%ld]", {arg_s32(INT32_MIN), arg_u32(0xFFFFFFFF), arg_s32(0), arg_s32(-7)}, 64,
     stored("[-2147483648][4294967295][0][-7]"), 32},
    {"%lld", {arg_s64(INT64_MIN)}, 64, stored("-9223372036854775808"), 20},
    {"[%llu][%llo]", {arg_u64(UINT64_MAX), arg_u64(UINT64_MAX)}, 64,
     stored("[18446744073709551615][1777777777777777777777]"), 46},
    {"[%llX][%llx][%lli]", {arg_u64(0xFEDCBA9876543210), arg_u64(0), arg_s64(INT64_MAX)}, 64,
     stored("[FEDCBA9876543210][0][9223372036854775807]"), 42},
    {"%d %lld %d %llu", {arg_s32(1), arg_s64(-5000000000), arg_s32(2), arg_u64(0x100000000)}, 64,
     stored("1 -5000000000 2 4294967296"), 26},
    // Decimal digits across the 16-bit pieces and the base-10000 groups.
    {"%llu %llu %llu %llu", {arg_u64(9999), arg_u64(10000), arg_u64(65535), arg_u64(65536)}, 64,
     stored("9999 10000 65535 65536"), 22},
    {"%llu %llu %llu %llu",
     {arg_u64(99999999), arg_u64(100000000), arg_u64(281474976710655), arg_u64(281474976710656)}, 64,
     stored("99999999 100000000 281474976710655 281474976710656"), 50},
    {"%llu %llu %llu %llu",
     {arg_u64(10000000000000000), arg_u64(18446744073709541616u), arg_u64(9999999999999999999u),
      arg_u64(10000000000000000000u)},
     96, stored("10000000000000000 18446744073709541616 9999999999999999999 10000000000000000000"), 79},
    {"[%u][%llu][%u]", {arg_u32(4294967295), arg_u64(4294967296), arg_u32(10000)}, 64,
     stored("[4294967295][4294967296][10000]"), 31},
    // p takes 32 bits whatever the modifier; c and s take bytes with hh, h, ll.
    {"[%llp][%lp][%hhp]", {arg_u32(0x1234), arg_u32(0xab), arg_u32(0x1ff)}, 64,
     stored("[00001234][000000ab][000001ff]"), 30},
    {"%llc%lls%hc%hhc", {arg_u32('a'), arg_text("bc"), arg_u32(0x144), arg_u32(0x145)}, 64, stored("abcDE"), 5},

    // The end of the formatting: '%%', and specifications that end early.
    {"a%%b%5%c", {}, 64, stored("a%b"), 3},
    {"a%zd b", {arg_s32(1)}, 64, stored("a"), 1},
    {"a%hhhd b", {arg_s32(1)}, 64, stored("a"), 1},
    {"a%llld b", {arg_s32(1)}, 64, stored("a"), 1},
    {"ab%", {}, 64, stored("ab"), 2},
    {"x%-5.3", {}, 64, stored("x"), 1},
    {"1%n2", {arg_s32(0)}, 64, stored("1"), 1},
    {"1%f2", {arg_s32(0)}, 64, stored("1"), 1},
    {"1%5ld%t", {arg_s32(7)}, 64, stored("1    7"), 6},

    // Byte characters and strings.
    {"%c", {arg_u32(0x141)}, 64, stored("A"), 1},
    {"[%3c][%-3c][%.0c][%05c]", {arg_u32('x'), arg_u32('y'), arg_u32('z'), arg_u32('w')}, 64,
     stored("[  x][y  ][z][    w]"), 20},
    // The byte 0 is stored like any other byte.
    {"a%cb", {arg_u32(0)}, 64, stored("a\0b"), 3},
    {"[%5s][%-5s][%.2s][%05s]", {arg_text("ab"), arg_text("ab"), arg_text("abc"), arg_text("ab")}, 64,
     stored("[   ab][ab   ][ab][   ab]"), 25},
    {"[%s]", {arg_text("")}, 64, stored("[]"), 2},
    {"%s", {arg_text(nullptr)}, 64, stored("(null)"), 6},
    {"[%.5s][%.6s][%ls][%.5ls]", {arg_text(nullptr), arg_text(nullptr), arg_utf16(nullptr), arg_utf16(nullptr)},
     64, stored("[][(null)][(null)][]"), 20},
    // A cut inside a byte string may leave the first bytes of a UTF-8 character.
    {"%s", {arg_text("ab\xe2\x82\xac")}, 4, stored("ab\xe2"), 5},

    // UTF-16 strings and characters as UTF-8; precisions count bytes and never split a character.
    {"[%.3ls][%.4ls][%.5ls]", {arg_utf16(u"a\u20acb"), arg_utf16(u"a\u20acb"), arg_utf16(u"a\u20acb")}, 64,
     stored("[a][a\xe2\x82\xac][a\xe2\x82\xac" "b]"), 16},
    {"[%.4ls][%ls]", {arg_utf16(u"a\U0001F600"), arg_utf16(u"a\U0001F600")}, 64,
     stored("[a][a\xf0\x9f\x98\x80]"), 10},
    {"[%ls][%.3ls][%.4ls]", {arg_utf16(utf16_high_then_a), arg_utf16(utf16_high), arg_utf16(utf16_high)}, 64,
     stored("[\xef\xbf\xbd" "a][][\xef\xbf\xbd]"), 13},
    {"[%.3ls][%ls]", {arg_utf16(utf16_low), arg_utf16(utf16_low_then_high)}, 64,
     stored("[\xef\xbf\xbd][\xef\xbf\xbd\xef\xbf\xbd]"), 13},
    {"[%ls]", {arg_utf16(u"\u00e9\u07ff\u0800\uffff")}, 64, stored("[\xc3\xa9\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf]"),
     12},
    {"[%ls]", {arg_utf16(utf16_last_pair_then_ascii)}, 64, stored("[\xf4\x8f\xbf\xbf\x7f\xc2\x80]"), 9},
    // %lc takes the low 16 bits, ignores the precision and outputs nothing for 0.
    {"[%lc][%lc][%.1lc][%c]", {arg_u32(0x20AC), arg_u32(0), arg_u32(0x120AC), arg_u32(0)}, 64,
     stored("[\xe2\x82\xac][][\xe2\x82\xac][\0]"), 15},
    {"[%8ls][%-8ls][%5.4ls]", {arg_utf16(u"\u20ac"), arg_utf16(u"\u20ac"), arg_utf16(u"a\u20acb")}, 64,
     stored("[     \xe2\x82\xac][\xe2\x82\xac     ][ a\xe2\x82\xac]"), 27},
    // The cut at size - 1 never leaves part of a converted character.
    {"ab%ls", {arg_utf16(u"\u20acx")}, 7, stored("ab\xe2\x82\xac" "x"), 6},
    {"ab%ls", {arg_utf16(u"\u20acx")}, 6, stored("ab\xe2\x82\xac"), 6},
    {"ab%ls", {arg_utf16(u"\u20acx")}, 5, stored("ab\0\xa5"), 6},
    {"ab%ls", {arg_utf16(u"\u20acx")}, 4, stored("ab\0"), 6},
    {"ab%ls", {arg_utf16(u"\u20acx")}, 3, stored("ab"), 6},
    {"ab%ls", {arg_utf16(u"\u20acx")}, 1, stored(""), 6},
    {"ab%ls", {arg_utf16(u"\u20acx")}, 0, nothing_stored, 6},
    {"%ls", {arg_utf16(u"\U0001F600")}, 4, stored("\0\xa5\xa5"), 4},
    {"%ls", {arg_utf16(u"\U0001F600")}, 5, stored("\xf0\x9f\x98\x80"), 4},
    {"%5ls", {arg_utf16(u"\u20ac")}, 4, stored("  \0"), 5},
};

// Calls format_to_buffer with the arguments in turn, each as its kind's type.
template <typename... Passed>
int call_format_to_buffer(char* buffer, uint32_t size, const char* format, const print_argument* next,
                          const print_argument* end, Passed... passed) {
  if constexpr (sizeof...(Passed) < print_case_max_arguments) {
    if (next != end) {
      switch (next->kind) {
        case print_argument_kind::u32:
          return call_format_to_buffer(buffer, size, format, next + 1, end, passed...,
                                       static_cast<uint32_t>(next->number));
        case print_argument_kind::u64:
          return call_format_to_buffer(buffer, size, format, next + 1, end, passed..., next->number);
        case print_argument_kind::pointer:
          return call_format_to_buffer(buffer, size, format, next + 1, end, passed..., next->pointer);
        case print_argument_kind::none:
          break;
      }
    }
  }
  return format_to_buffer(buffer, size, format, passed...);
}

// Fills buffer (print_case_capacity bytes) and runs the case into it.
inline int run_print_case(const print_case& c, char* buffer) {
  for (uint32_t i = 0; i < print_case_capacity; ++i) buffer[i] = static_cast<char>(print_case_fill);
  return call_format_to_buffer(buffer, c.size, c.format, c.arguments, c.arguments + print_case_max_arguments);
}

// Whether the buffer and result of a run are what the case expects.
inline bool print_case_matches(const print_case& c, const char* buffer, int result) {
  if (result != c.expected_result) return false;
  for (uint32_t i = 0; i < print_case_capacity; ++i) {
    const char want = i < c.expected.length ? c.expected.bytes[i] : static_cast<char>(print_case_fill);
    if (buffer[i] != want) return false;
  }
  return true;
}
