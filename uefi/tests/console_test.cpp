// Console output and the levelled logger, against the test firmware's text
// console: what each OutputString call received, unit by unit.
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "uefi/console.h"
#include "uefi/tests/test_firmware.h"

namespace {

// The level as the image loads it, read before any test can change it
// (stub_log_level is constant-initialised, so it is set before this runs).
const int32_t level_at_load = stub_log_level;

// Units of a byte string, each byte as its own unit (ASCII and Latin-1).
std::u16string latin1(const std::string& bytes) {
  std::u16string units;
  for (char c : bytes) units += static_cast<char16_t>(static_cast<uint8_t>(c));
  return units;
}

std::string hex_units(const std::u16string& units) {
  std::string text;
  char item[8];
  for (char16_t u : units) {
    snprintf(item, sizeof item, " %04x", static_cast<unsigned>(u));
    text += item;
  }
  return text;
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_level_ = stub_log_level; }
  void TearDown() override { stub_log_level = saved_level_; }

  TestFirmware firmware_;

 private:
  int32_t saved_level_ = 0;
};

TEST(ConsoleLevel, SevenAtLoad) { EXPECT_EQ(level_at_load, 7); }

// ---- stub_log -----------------------------------------------------------------------

struct LogCase {
  const char* format;  // given the arguments 0x1000 and 0x2000
  int32_t level;       // stub_log_level for the call
  std::vector<std::u16string> writes;
  int result;
};

const LogCase log_cases[] = {
    {"\x01" "3ERROR: Failed to parse options\n", 7,
     {u"EFI stub: ", u"ERROR: Failed to parse options\r\n"}, 31},
    {"\x01" "3ERROR: Failed to parse options\n", 3, {}, 0},
    {"\x01" "3ERROR: Failed to parse options\n", 4,
     {u"EFI stub: ", u"ERROR: Failed to parse options\r\n"}, 31},
    {"\x01" "7DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", 7, {}, 0},
    {"\x01" "7DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", 8,
     {u"EFI stub: ", u"DEBUG: image addr == 0x1000, reserve_addr == 0x2000\r\n"}, 52},
    {"\x01" "7DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", 10,
     {u"EFI stub: ", u"DEBUG: image addr == 0x1000, reserve_addr == 0x2000\r\n"}, 52},
    {"\x01" "4WARNING: %x\n", 5, {u"EFI stub: ", u"WARNING: 1000\r\n"}, 14},
    {"\x01" "6Loaded\n", 7, {u"EFI stub: ", u"Loaded\r\n"}, 7},
    // 0x01 'c' is removed and carries no level: no prefix.
    {"\x01" "cplain %x\n", 7, {u"plain 1000\r\n"}, 11},
    {"\x01" "cplain\n", 0, {u"plain\r\n"}, 6},
    // 0x01 then anything else carries no level and is shown whole.
    {"\x01" "8eight\n", 7, {u"\x0001" "8eight\r\n"}, 8},
    {"\x01", 7, {u"\x0001"}, 1},
    // Level 0 is shown at every level above 0.
    {"\x01" "0zero", 1, {u"EFI stub: ", u"zero"}, 4},
    {"\x01" "0zero", 0, {}, 0},
    // A message without a level counts as -1 (signed comparison).
    {"no level", 0, {u"no level"}, 8},
    {"no level", -1, {}, 0},
    // A levelled message that formats to nothing still shows the prefix.
    {"\x01" "6", 7, {u"EFI stub: "}, 0},
    {"", 7, {}, 0},
};

TEST_F(ConsoleTest, LogLevelsMarkersAndPrefix) {
  for (const LogCase& c : log_cases) {
    firmware_.clear_console();
    stub_log_level = c.level;
    const int result = stub_log(c.format, 0x1000u, 0x2000u);
    EXPECT_EQ(result, c.result) << hex_units(latin1(c.format)) << " at level " << c.level;
    EXPECT_EQ(firmware_.console_writes, c.writes) << hex_units(latin1(c.format)) << " at level " << c.level
                                                  << ": got" << hex_units(firmware_.console_units);
  }
}

TEST_F(ConsoleTest, LogCutsAt255Bytes) {
  struct Case {
    std::string text;
    std::u16string shown;
    int result;
  };
  const std::string a255(255, 'a'), a256(256, 'a'), a1000(1000, 'a');
  const Case cases[] = {
      {a255, latin1(a255), 255},
      {a256, latin1(a255) + u"[Message truncated]\r\n", -1},
      {a1000, latin1(a255) + u"[Message truncated]\r\n", -1},
  };
  stub_log_level = 7;
  for (const Case& c : cases) {
    firmware_.clear_console();
    EXPECT_EQ(stub_log("%s", c.text.c_str()), c.result) << c.text.size();
    EXPECT_EQ(firmware_.console_units, c.shown) << c.text.size();
  }
}

TEST_F(ConsoleTest, LogCutNeverSplitsAConvertedCharacter) {
  // 254 bytes, then a three-byte character that would end past the cut.
  const std::u16string units = std::u16string(254, u'a') + u"\u20ac";
  stub_log_level = 7;
  EXPECT_EQ(stub_log("%ls", units.c_str()), -1);
  EXPECT_EQ(firmware_.console_units, std::u16string(254, u'a') + u"[Message truncated]\r\n");
}

// ---- console_write_utf8 -------------------------------------------------------------

struct Utf8Case {
  const char* text;
  std::u16string units;  // one OutputString call with these
};

const Utf8Case utf8_cases[] = {
    {"a\nb", u"a\r\nb"},
    {"\x01", u"\x0001"},
    // Valid sequences of each length.
    {"\xc3\xa9 \xe2\x82\xac \xef\xbf\xbf", u"\u00e9 \u20ac \uffff"},
    {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
    {"\xf0\x9d\xa0\x80", u"\xd836\xdc00"},  // U+1D800 is no surrogate
    {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},
    // Over-long forms, surrogates and values above U+10FFFF: each byte by itself.
    {"\xc0\x80", u"\x00c0\x0080"},
    {"\xe0\x80\x80", u"\x00e0\x0080\x0080"},
    {"\xed\xa0\x80", u"\x00ed\x00a0\x0080"},
    {"\xf4\x90\x80\x80", u"\x00f4\x0090\x0080\x0080"},
    // Stray continuation bytes, bytes 0xF8 to 0xFF, sequences cut short.
    {"\x80\xbf\xf8\xff", u"\x0080\x00bf\x00f8\x00ff"},
    {"\xe2\x82", u"\x00e2\x0082"},
    {"\xe2\x41", u"\x00e2" "A"},
    {"\xc3\xc3\xa9", u"\x00c3\x00e9"},
    {"\xf0\x9f\x98\n", u"\x00f0\x009f\x0098\r\n"},
};

TEST_F(ConsoleTest, Utf8ConversionInOneChunk) {
  for (const Utf8Case& c : utf8_cases) {
    firmware_.clear_console();
    console_write_utf8(c.text);
    ASSERT_EQ(firmware_.console_writes.size(), 1u) << hex_units(latin1(c.text));
    EXPECT_EQ(firmware_.console_writes[0], c.units)
        << hex_units(latin1(c.text)) << ": got" << hex_units(firmware_.console_writes[0]);
  }
}

TEST_F(ConsoleTest, EmptyTextMakesNoCall) {
  console_write_utf8("");
  EXPECT_EQ(firmware_.calls(FirmwareService::con_out_output_string), 0u);
}

TEST_F(ConsoleTest, Utf8ChunksOfAtMost127Units) {
  struct Case {
    std::string text;
    std::vector<std::u16string> writes;
  };
  const std::u16string a125(125, u'a');
  const Case cases[] = {
      {std::string(300, 'a'), {std::u16string(126, u'a'), std::u16string(126, u'a'), std::u16string(48, u'a')}},
      {std::string(126, 'a'), {std::u16string(126, u'a')}},
      {std::string(125, 'a'), {a125}},
      // The line feed's two units take the chunk to 127.
      {std::string(125, 'a') + "\nbc", {a125 + u"\r\n", u"bc"}},
      // So does a surrogate pair.
      {std::string(125, 'a') + "\xf0\x9f\x98\x80" "b", {a125 + u"\U0001F600", u"b"}},
      {std::string(124, 'a') + "\xf0\x9f\x98\x80" "b", {std::u16string(124, u'a') + u"\U0001F600", u"b"}},
  };
  for (const Case& c : cases) {
    firmware_.clear_console();
    console_write_utf8(c.text.c_str());
    EXPECT_EQ(firmware_.console_writes, c.writes) << c.text.size();
  }
}

TEST_F(ConsoleTest, Utf16WriteReturnsTheConsoleStatus) {
  EXPECT_EQ(console_write_utf16(u"ok"), EFI_SUCCESS);
  firmware_.fail_next_call(FirmwareService::con_out_output_string, EFI_DEVICE_ERROR);
  EXPECT_EQ(console_write_utf16(u"lost"), EFI_DEVICE_ERROR);
  EXPECT_EQ(firmware_.console_units, u"ok");
}

TEST_F(ConsoleTest, FailingConsoleLosesOnlyItsChunk) {
  firmware_.fail_call(FirmwareService::con_out_output_string, 1, EFI_DEVICE_ERROR);
  console_write_utf8(std::string(300, 'a').c_str());
  EXPECT_EQ(firmware_.calls(FirmwareService::con_out_output_string), 3u);
  EXPECT_EQ(firmware_.console_writes,
            (std::vector<std::u16string>{std::u16string(126, u'a'), std::u16string(48, u'a')}));
}

}  // namespace
