// Option parser and the shared string and number routines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uefi/console.h"
#include "uefi/options.h"
#include "uefi/tests/test_firmware.h"
#include "uefi/video_option.h"

namespace {

using Service = FirmwareService;

// ---- char_class_table ---------------------------------------------------------------

TEST(CharClassTable, EveryByteValue) {
  struct Range {
    uint32_t first, last;
    uint8_t classes;
  };
  // The rows must run from 0x00 to 0xFF without gap or overlap, since the loop checks just the
  // bytes they name. Neighbours such as 0x46 and 0x47 sit in different rows because their expected
  // values differ, 0x41 against 0x01.
  const Range ranges[] = {
      {0x00, 0x08, 0x08}, {0x09, 0x0D, 0x28}, {0x0E, 0x1F, 0x08}, {0x20, 0x20, 0xA0}, {0x21, 0x2F, 0x10},
      {0x30, 0x39, 0x04}, {0x3A, 0x40, 0x10}, {0x41, 0x46, 0x41}, {0x47, 0x5A, 0x01}, {0x5B, 0x60, 0x10},
      {0x61, 0x66, 0x42}, {0x67, 0x7A, 0x02}, {0x7B, 0x7E, 0x10}, {0x7F, 0x7F, 0x08}, {0x80, 0x9F, 0x00},
      {0xA0, 0xA0, 0xA0}, {0xA1, 0xBF, 0x10}, {0xC0, 0xD6, 0x01}, {0xD7, 0xD7, 0x10}, {0xD8, 0xDE, 0x01},
      {0xDF, 0xF6, 0x02}, {0xF7, 0xF7, 0x10}, {0xF8, 0xFF, 0x02},
  };
  uint32_t next = 0;
  for (const Range& r : ranges) {
    ASSERT_EQ(r.first, next);
    // The index has to be wider than a byte: the last row ends at 0xFF, where a uint8_t would wrap
    // to 0 and the loop would not end.
    for (uint32_t b = r.first; b <= r.last; ++b) EXPECT_EQ(char_class_table[b], r.classes) << std::hex << b;
    next = r.last + 1;
  }
  EXPECT_EQ(next, 256u);
}

// ---- string helpers -----------------------------------------------------------------

TEST(SkipWhitespace, StopsAtTheFirstOtherByteOrTheNul) {
  const char spaces[] = " \t\n\v\f\r\xA0x";
  EXPECT_EQ(skip_whitespace(spaces), spaces + 7);
  const char nothing[] = "  ";
  EXPECT_EQ(skip_whitespace(nothing), nothing + 2);
  for (const char* other : {"x", "\x1C", "\x85", "\x7F"}) EXPECT_EQ(skip_whitespace(other), other);
}

TEST(CompareBounded, UnsignedBytesAtMostNOfThem) {
  struct Case {
    const char* a;
    const char* b;
    size_t n;
    int result;
  };
  // Results are exactly -1, 0 or 1. 0xFF must sort above 'a', which fails if the bytes are
  // compared as signed chars. A shared NUL ends the comparison, so x and y behind it do not count,
  // and with n 0 even x and y are equal.
  const Case cases[] = {
      {"ab", "abc", 3, -1}, {"abc", "ab", 3, 1},   {"ab", "abc", 2, 0},  {"\xFF", "a", 1, 1},
      {"a", "\xFF", 1, -1}, {"x", "y", 0, 0},      {"a\0x", "a\0y", 3, 0}, {"same", "same", 100, 0},
      {"abd", "abc", 3, 1}, {"", "", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(compare_bounded(c.a, c.b, c.n), c.result);
  }
}

TEST(FindSubstring, FirstOccurrence) {
  struct Case {
    const char* haystack;
    const char* needle;
    int offset;  // -1: not found
  };
  // An empty needle is found at offset 0, even in an empty haystack. In aab the match tried at 0
  // fails at its second byte, and the search has to go on from offset 1.
  const Case cases[] = {
      {"quiet dtb=x.dtb", "dtb=", 6}, {"dtb=dtb=", "dtb=", 0}, {"abc", "", 0}, {"", "", 0},
      {"abc", "bc", 1},               {"abc", "bcd", -1},      {"ab", "abc", -1}, {"", "a", -1},
      {"aab", "ab", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.haystack) + " / " + c.needle);
    const char* found = find_substring(c.haystack, c.needle);
    if (c.offset < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      EXPECT_EQ(found, c.haystack + c.offset);
    }
  }
}

TEST(ListHasItem, WholeElementsOnly) {
  struct Case {
    const char* list;
    const char* item;
    int result;
  };
  // An item must equal the whole text between commas, case included, so debug2 does not count as
  // debug. An empty item matches an empty element, as in a,,b and ,a, but is not found in the list
  // a.
  const Case cases[] = {
      {"debug2,debug", "debug", 1}, {"a,bc", "b", 0},  {"", "debug", 0},       {"debug", "debug", 1},
      {"nochunk,novamap", "novamap", 1}, {"novamap2", "novamap", 0}, {"a,,b", "", 1}, {",a", "", 1},
      {"a", "", 0},                 {"DEBUG", "debug", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.item);
    EXPECT_EQ(list_has_item(c.list, c.item), c.result);
  }
}

// ---- split_next_argument ------------------------------------------------------------

TEST(SplitNextArgument, NameValueAndNextArgument) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;  // null: no value
    const char* rest;   // the text at the result
  };
  // The first = after the first byte splits name from value, so =x is a name and a==b has the
  // value =b. Blanks inside quotes do not end an argument. An opening quote at the start of the
  // name or value is dropped, a closing one just where it ends the argument: a="b"c gives b"c, and
  // "a b"=c gives the name a b". An unclosed quote runs to the end of the text.
  const Case cases[] = {
      {"a=b", "a", "b", ""},
      {"=x y", "=x", nullptr, "y"},
      {"a==b", "a", "=b", ""},
      {"a=b=c", "a", "b=c", ""},
      {"a=\"b c\" d", "a", "b c", "d"},
      {"a=\"\"", "a", "", ""},
      {"a=\"b\"c", "a", "b\"c", ""},
      {"\"", "", nullptr, ""},
      {"a\tb", "a", nullptr, "b"},
      {"a\xA0" "b", "a", nullptr, "b"},
      {"a=\"b c", "a", "b c", ""},
      {"\"a b", "a b", nullptr, ""},
      {"x\"y z\"w v", "x\"y z\"w", nullptr, "v"},
      {"\"a b\"=c", "a b\"", "c", ""},
      {"\"--\" quiet", "--", nullptr, "quiet"},
      {"a=", "a", "", ""},
      {"a= b", "a", "", "b"},
      {"name   \t next", "name", nullptr, "next"},
      {"last  ", "last", nullptr, ""},
      {"\"a=b\"", "a", "b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The splitter ends name and value with NULs inside the text it is given, so it needs a
    // writable copy of the literal.
    std::string text = c.text;
    char* name = nullptr;
    // Starts as a non-null pointer, so a null afterwards must have been stored by the call. Null
    // means no value at all, whereas a= gives an empty string.
    char* value = reinterpret_cast<char*>(1);
    char* rest = split_next_argument(text.data(), &name, &value);
    EXPECT_STREQ(name, c.name);
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.value);
    }
    EXPECT_STREQ(rest, c.rest);
    EXPECT_TRUE(rest >= text.data() && rest <= text.data() + text.size());
  }
}

// ---- numbers ------------------------------------------------------------------------

TEST(ParseUnsignedNumber, BasesPrefixesAndEnd) {
  struct Case {
    const char* text;
    uint32_t base;
    uint64_t value;
    int end;  // offset of the end position
  };
  // With base 0 the prefix chooses the base, and 0x counts as a prefix just when a hex digit
  // follows: 0xg reads the 0 and ends at offset 1, while with base 16 it ends at 2. 018 is octal
  // and stops at the 8. Neither a blank nor a sign is skipped, so those texts end at offset 0.
  // Overflow wraps modulo 2^64, so 18446744073709551616 gives 0 with its twenty digits consumed.
  const Case cases[] = {
      {"0x1f", 0, 31, 4},
      {"0X1F,", 0, 31, 4},
      {"0x", 0, 0, 1},
      {"0xg", 0, 0, 1},
      {"017", 0, 15, 3},
      {"018", 0, 1, 2},
      {"0", 0, 0, 1},
      {"42x", 0, 42, 2},
      {"x", 0, 0, 0},
      {"", 0, 0, 0},
      {" 1", 0, 0, 0},
      {"-1", 0, 0, 0},
      {"0x", 16, 0, 2},
      {"0xg", 16, 0, 2},
      {"ff", 16, 255, 2},
      {"0xFFFFFFFFFFFFFFFF", 16, 0xFFFFFFFFFFFFFFFFull, 18},
      {"12a", 10, 12, 2},
      {"0x10", 10, 0, 1},
      {"777", 8, 511, 3},
      {"101102", 2, 22, 5},
      {"18446744073709551615", 10, 0xFFFFFFFFFFFFFFFFull, 20},
      {"18446744073709551616", 10, 0, 20},
      {"99999999999999999999", 10, 7766279631452241919ull, 20},
      {"zz", 36, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
    const char* end = nullptr;
    EXPECT_EQ(parse_unsigned_number(c.text, &end, c.base), c.value);
    EXPECT_EQ(end, c.text + c.end);
    EXPECT_EQ(parse_unsigned_number(c.text, nullptr, c.base), c.value);
  }
}

TEST(ParseSignedNumber, NegationAndLowThirtyTwoBits) {
  struct Case {
    const char* text;
    uint32_t base;
    int32_t value;
    int end;
  };
  // One leading minus is consumed even when no digit follows, so - and --1 both give 0 and end at
  // offset 1. The value keeps the low 32 bits: 4294967295 becomes -1 and 4294967296 becomes 0.
  const Case cases[] = {
      {"-12", 10, -12, 3},        {"12", 10, 12, 2},          {"-0x10", 0, -16, 5},  {"4294967295", 10, -1, 10},
      {"4294967296", 10, 0, 10},  {"-2147483648", 10, INT32_MIN, 11}, {"-", 10, 0, 1},  {"--1", 10, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* end = nullptr;
    EXPECT_EQ(parse_signed_number(c.text, &end, c.base), c.value);
    EXPECT_EQ(end, c.text + c.end);
  }
}

TEST(ParseSizeWithSuffix, BinarySuffixes) {
  struct Case {
    const char* text;
    uint64_t value;
    int end;
  };
  // The number's own prefix is read first: 010k is octal 8 times 1024, 8192. From k to e each
  // suffix shifts by ten more bits; 16e is 2^64 and wraps to 0 with the letter consumed. D is no
  // suffix and stays unread, whereas a lone k is consumed although its value is 0.
  const Case cases[] = {
      {"4k", 4096, 2},          {"4K", 4096, 2},         {"0x10M", 16ull << 20, 5}, {"2g", 2ull << 30, 2},
      {"3T", 3ull << 40, 2},    {"5p", 5ull << 50, 2},   {"1E", 1ull << 60, 2},    {"16e", 0, 3},
      {"7D", 7, 1},             {"010k", 8192, 4},       {"12", 12, 2},            {"k", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* end = nullptr;
    EXPECT_EQ(parse_size_with_suffix(c.text, &end), c.value);
    EXPECT_EQ(end, c.text + c.end);
    EXPECT_EQ(parse_size_with_suffix(c.text, nullptr), c.value);
  }
}

TEST(TakeIntegerItem, KindsValueAndCursor) {
  constexpr int untouched = 0x5a5a5a5a;
  struct Case {
    const char* text;
    int kind;
    int value;
    int cursor;  // offset after the call
  };
  // Kind 0 means no number, 1 a number with neither comma nor minus behind it, 2 one whose comma
  // has been passed, and 3 one followed by a minus, on which the cursor stays: 12-3 stops at
  // offset 2. For -x the cursor has moved past the minus although the kind is 0. Text without a
  // number stores 0, except that an empty text stores nothing.
  const Case cases[] = {
      {"12", 1, 12, 2},    {"12,3", 2, 12, 3},  {"12-3", 3, 12, 2}, {"-12,", 2, -12, 4}, {"0x10 x", 1, 16, 4},
      {"x", 0, 0, 0},      {"-x", 0, 0, 1},     {"", 0, untouched, 0}, {"4294967295", 1, -1, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* cursor = c.text;
    int value = untouched;
    EXPECT_EQ(take_integer_item(&cursor, &value), c.kind);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(cursor, c.text + c.cursor);
    cursor = c.text;
    EXPECT_EQ(take_integer_item(&cursor, nullptr), c.kind);
  }
  const char* none = nullptr;
  EXPECT_EQ(take_integer_item(&none, nullptr), 0);
}

// Element 0 gets the count, elements 1 on the numbers; when a range does not
// fit, what fits is stored and only that is counted.
TEST(TakeIntegerList, NumbersRangesAndCapacity) {
  constexpr int untouched = -99;
  struct Case {
    const char* text;
    uint32_t capacity;
    int count;
    std::vector<int> elements;  // what elements 1 on hold (the rest untouched); an item
                                // that is no number leaves 0 in its element
    int rest;                   // offset of the result
  };
  // The capacity counts element 0 too, so capacity 3 holds two numbers and 1,2,3,4,5 stops at
  // offset 4. The start of a bad range stays in its element uncounted: 5-2 runs backwards, so 5 is
  // left there, the count is 0 and the result points at the failed item. In -2-1 the first minus
  // is a sign and the second makes the range -2, -1, 0, 1.
  const Case cases[] = {
      {"1-4,7", 8, 5, {1, 2, 3, 4, 7}, 5},
      {"5-2,1", 8, 0, {5}, 0},
      {"1,2,3,4,5", 3, 2, {1, 2}, 4},
      {"1,5-2", 8, 1, {1, 5}, 2},
      {"1,3-5,9 tail", 8, 5, {1, 3, 4, 5, 9}, 7},
      {"3-3", 8, 1, {3}, 3},
      {"-2-1", 8, 4, {-2, -1, 0, 1}, 4},
      {"1,x", 8, 1, {1, 0}, 2},
      {"1,-x", 8, 1, {1, 0}, 2},
      {"1-x", 8, 0, {1}, 0},
      {"", 8, 0, {}, 0},
      {"x", 8, 0, {0}, 0},
      {"7", 1, 0, {}, 0},
      // The range does not fit: three of its numbers are stored and counted,
      // and the result is the range's end.
      {"1-10,20", 4, 3, {1, 2, 3}, 2},
      // The range just fits; its end is the next item, for which there is no room.
      {"1-3,5", 3, 2, {1, 2}, 2},
      {"5,1-10", 4, 3, {5, 1, 2}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " capacity " + std::to_string(c.capacity));
    // Twelve elements are more than the largest capacity here, 8, and the whole vector is compared
    // below, so a write past the capacity shows.
    std::vector<int> numbers(12, untouched);
    EXPECT_EQ(take_integer_list(c.text, c.capacity, numbers.data()), c.text + c.rest);
    EXPECT_EQ(numbers[0], c.count);
    std::vector<int> expected(12, untouched);
    expected[0] = c.count;
    for (size_t i = 0; i < c.elements.size(); ++i) expected[i + 1] = c.elements[i];
    EXPECT_EQ(numbers, expected);
  }
}

TEST(TakeIntegerList, CapacityZeroOnlyCounts) {
  struct Case {
    const char* text;
    int count;
    int rest;
  };
  // With capacity 0 the list is counted but no number is stored, so two elements are enough even
  // for 1-1000. A backward range still ends the walk at its start.
  const Case cases[] = {{"1-4,7", 5, 5}, {"1-1000", 1000, 6}, {"5-2", 0, 0}, {"", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int numbers[2] = {-1, -1};
    EXPECT_EQ(take_integer_list(c.text, 0, numbers), c.text + c.rest);
    EXPECT_EQ(numbers[0], c.count);
    EXPECT_EQ(numbers[1], -1);
  }
}

TEST(ReservedOptionFlagIsClear, FollowsTheFlag) {
  const uint8_t saved = reserved_option_flag;
  reserved_option_flag = 0;
  EXPECT_EQ(reserved_option_flag_is_clear(), 1);
  reserved_option_flag = 1;
  EXPECT_EQ(reserved_option_flag_is_clear(), 0);
  reserved_option_flag = saved;
}

// ---- parse_command_line_options -------------------------------------------------------

// The option globals, the log level and the kind of video request.
struct OptionState {
  uint8_t nokaslr, noinitrd, nochunk, novamap, pci_dma, reserved;
  int32_t level;
  uint32_t video;
  bool operator==(const OptionState&) const = default;
};

// GoogleTest finds this by the argument type and prints both sides of a failed comparison with it.
// The casts to int keep the byte-sized flags from being printed as characters.
void PrintTo(const OptionState& s, std::ostream* os) {
  *os << "nokaslr " << int(s.nokaslr) << " noinitrd " << int(s.noinitrd) << " nochunk " << int(s.nochunk)
      << " novamap " << int(s.novamap) << " pci_dma " << int(s.pci_dma) << " reserved " << int(s.reserved)
      << " level " << s.level << " video " << s.video;
}

OptionState current_options() {
  // The values are matched to the members by position, so this order has to follow the struct's
  // declaration.
  return {option_nokaslr, option_noinitrd, option_nochunk, option_novamap, option_disable_early_pci_dma,
          reserved_option_flag, stub_log_level, video_request.kind};
}

void set_options(const OptionState& s) {
  option_nokaslr = s.nokaslr;
  option_noinitrd = s.noinitrd;
  option_nochunk = s.nochunk;
  option_novamap = s.novamap;
  option_disable_early_pci_dma = s.pci_dma;
  reserved_option_flag = s.reserved;
  stub_log_level = s.level;
  video_request = {};
  video_request.kind = s.video;
}

// Before each line: option_nokaslr clear and option_nochunk and the reserved
// flag set, so that writing each of them shows.
constexpr OptionState preset = {0, 0, 1, 0, 0, 1, 7, video_request_none};
// The same values as reset_option_globals() sets; the fixture puts them back so that other tests
// in the program start from them.
constexpr OptionState at_load = {1, 0, 0, 0, 0, 0, 7, video_request_none};

class ParseCommandLineOptions : public ::testing::Test {
 protected:
  void SetUp() override { set_options(preset); }
  void TearDown() override { set_options(at_load); }
};

TEST_F(ParseCommandLineOptions, OptionWords) {
  struct Case {
    std::string line;
    OptionState after;
  };
  // nokaslr, noinitrd and quiet act whatever their value, so quiet=0 still lowers the level to 4.
  // An efi= with a value, even an empty one, clears option_nochunk and the reserved flag before
  // its items count, so a second efi= undoes an earlier nochunk, while novamap and the PCI DMA
  // option last. Within one list no_disable_early_pci_dma wins over its opposite in either order.
  // debug and quiet overwrite the same level, so the later one decides. A bare -- ends parsing,
  // but --=1 does not.
  const Case cases[] = {
      {"", preset},
      {"   ", preset},
      {"quiet=0 nokaslr", {1, 0, 1, 0, 0, 1, 4, 0}},
      {"QUIET", preset},
      {"  \tnoinitrd  ", {0, 1, 1, 0, 0, 1, 7, 0}},
      {"noinitrd=no nokaslr=0", {1, 1, 1, 0, 0, 1, 7, 0}},
      {"efi", preset},
      {"efi=", {0, 0, 0, 0, 0, 0, 7, 0}},
      {"efi=nochunk", {0, 0, 1, 0, 0, 0, 7, 0}},
      {"efi=nochunk efi=novamap", {0, 0, 0, 1, 0, 0, 7, 0}},
      {"efi=novamap efi=nochunk", {0, 0, 1, 1, 0, 0, 7, 0}},
      {"efi=disable_early_pci_dma", {0, 0, 0, 0, 1, 0, 7, 0}},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {0, 0, 0, 0, 0, 0, 7, 0}},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {0, 0, 0, 0, 0, 0, 7, 0}},
      {"efi=disable_early_pci_dma efi=nochunk", {0, 0, 1, 0, 1, 0, 7, 0}},
      {"efi=debug quiet", {0, 0, 0, 0, 0, 0, 4, 0}},
      {"quiet efi=debug", {0, 0, 0, 0, 0, 0, 10, 0}},
      {"efi=debugx,debug", {0, 0, 0, 0, 0, 0, 10, 0}},
      {"efi=novamap2", {0, 0, 0, 0, 0, 0, 7, 0}},
      {"EFI=novamap", preset},
      {"\"efi=novamap\"", {0, 0, 0, 1, 0, 0, 7, 0}},
      {"efi=\"debug,nochunk\"", {0, 0, 1, 0, 0, 0, 10, 0}},
      {"-- quiet", preset},
      {"\"--\" quiet", preset},
      {"--=1 quiet", {0, 0, 1, 0, 0, 1, 4, 0}},
      {"a -- quiet", preset},
      {"nokaslr -- quiet", {1, 0, 1, 0, 0, 1, 7, 0}},
      {"video=efifb:auto", {0, 0, 1, 0, 0, 1, 7, video_request_auto}},
      {"video=efifb:", preset},
      {"video=efifb", preset},
      {"video=vga:x", preset},
      {"video", preset},
      {"video=\"efifb:list\"", {0, 0, 1, 0, 0, 1, 7, video_request_list}},
      {"video=efifb:auto video=efifb:list", {0, 0, 1, 0, 0, 1, 7, video_request_list}},
      {std::string(1100, 'a') + " quiet", preset},
      {std::string(1000, 'a') + " quiet", {0, 0, 1, 0, 0, 1, 4, 0}},
      {std::string(1017, 'a') + " quiet", {0, 0, 1, 0, 0, 1, 4, 0}},
      {std::string(1018, 'a') + " quiet", preset},
  };
  for (const Case& c : cases) {
    // The long lines probe the length limit: 1017 letters, a blank and quiet make 1023 bytes and
    // quiet still counts; with one letter more it does not. Their trace shows just the tail.
    SCOPED_TRACE(c.line.size() > 60 ? c.line.substr(c.line.size() - 20) : c.line);
    set_options(preset);
    TestFirmware fw;
    EXPECT_EQ(parse_command_line_options(c.line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(current_options(), c.after);
    EXPECT_EQ(fw.calls(Service::allocate_pool), 1u);
    EXPECT_EQ(fw.calls(Service::free_pool), 1u);
    EXPECT_TRUE(fw.pool_allocations().empty());
    EXPECT_EQ(fw.console_text(), "");
  }
}

TEST_F(ParseCommandLineOptions, WorksOnACopy) {
  TestFirmware fw;
  // Splitting writes into its text, so a parser working on the caller's line would alter this one.
  // The level of 10 below shows that the line was really parsed.
  const std::string original = "a=\"b c\" efi=debug,nochunk \"x y\"";
  std::string line = original;
  EXPECT_EQ(parse_command_line_options(line.c_str()), EFI_SUCCESS);
  EXPECT_EQ(line, original);
  EXPECT_EQ(stub_log_level, 10);
}

TEST_F(ParseCommandLineOptions, NullLineDoesNothing) {
  TestFirmware fw;
  EXPECT_EQ(parse_command_line_options(nullptr), EFI_SUCCESS);
  EXPECT_EQ(current_options(), preset);
  EXPECT_TRUE(fw.call_log.empty());
}

TEST_F(ParseCommandLineOptions, CopyAllocationFails) {
  // Two different statuses show that the allocation's own status is returned rather than a fixed
  // one. No option is applied, and there is nothing to free.
  for (EFI_STATUS failure : {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR}) {
    TestFirmware fw;
    fw.fail_next_call(Service::allocate_pool, failure);
    EXPECT_EQ(parse_command_line_options("quiet efi=novamap"), failure);
    EXPECT_EQ(current_options(), preset);
    EXPECT_EQ(fw.calls(Service::free_pool), 0u);
    EXPECT_TRUE(fw.pool_allocations().empty());
    EXPECT_EQ(fw.console_text(), "");
  }
}

}  // namespace
