// Command line from the load options, against the test firmware.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uefi/command_line.h"
#include "uefi/console.h"
#include "uefi/options.h"
#include "uefi/tests/option_globals.h"
#include "uefi/tests/test_firmware.h"
#include "uefi/video_option.h"

namespace {

using Service = FirmwareService;

// Sentinels placed in the output arguments before each call. A later comparison with them shows
// whether the call wrote its output; the pointer is only ever compared, never followed.
constexpr uint32_t untouched_size = 0x5a5a5a5a;
char* const untouched_line = reinterpret_cast<char*>(0x5a5a5a58);

// The expected texts are what the console receives, so they carry the "EFI stub: " prefix and end
// in a carriage return and line feed.
const char too_long_0[] = "EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n";
const char getting_failed[] = "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n";
const char parse_failed[] = "EFI stub: ERROR: Failed to parse options\r\n";

// kept counts bytes without the terminator, so a line cut to 5 bytes is reported as 5 while its
// size comes back as 6.
std::string too_long(int kept) {
  return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(kept) + " bytes\r\n";
}

// A run without spaces offers no place to cut, so a line overflowing inside it must fall back to a
// space before the run, or to nothing.
std::u16string letters(size_t n) { return std::u16string(n, u'x'); }


// Parsing writes option globals that outlive a test. Resetting them on both sides keeps the tests
// independent of their order and of other suites in the program.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override { reset_option_globals(); }
  void TearDown() override { reset_option_globals(); }
};

// ---- load_options_to_command_line ------------------------------------------------------

TEST_F(CommandLine, ConversionAndCut) {
  struct Case {
    const char* name;
    std::u16string units;
    std::string line;
    std::string message;
  };
  // The limit is 1023 bytes of UTF-8 plus the terminator. A longer line goes back to the last
  // ASCII space or tab outside quotes, and that character is dropped. With 1021 letters, a
  // two-byte character and a space, the text before the space has 1023 bytes and stays, whereas
  // 1022 letters and a space fit whole. In the open quote row the spaces after the quote do not
  // count, leaving "ab". The NUL row passes its length explicitly because the string constructor
  // would otherwise stop at the NUL.
  const Case cases[] = {
      {"plain", u"quiet efi=debug", "quiet efi=debug", ""},
      {"line feed ends it", u"a\nb c", "a", ""},
      {"NUL ends it", std::u16string(u"a\0b c", 5), "a", ""},
      {"1023 letters", letters(1023), std::string(1023, 'x'), ""},
      {"1024 letters", letters(1024), "", too_long_0},
      {"1022 letters and a space", letters(1022) + u" ", std::string(1022, 'x') + " ", ""},
      {"cut after whole arguments", u"ab cd " + letters(1100), "ab cd", too_long(5)},
      {"tab is a cut point", u"a\tb " + letters(1100), "a\tb", too_long(3)},
      {"open quote", u"ab \"c d " + letters(1100), "ab", too_long(2)},
      {"closed quote", u"\"a b\" c " + letters(1100), "\"a b\" c", too_long(7)},
      {"non-ASCII spaces", u"a\u00A0b\u3000" + letters(1100), "", too_long_0},
      {"count reaches 1024 at the space", letters(1021) + u"\u00E9 y", std::string(1021, 'x') + "\xC3\xA9",
       too_long(1023)},
      {"UTF-8 of 1 to 4 bytes", u"x\u00E9\u20AC\U0001F600", "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", ""},
      {"high surrogate last", u"a\xD800", "a", ""},
      {"high surrogate before a letter", u"\xD800" u"a", "\xEF\xBF\xBD" "a", ""},
      {"low surrogate alone", u"\xDC00" u"b", "\xEF\xBF\xBD" "b", ""},
      {"pair passing the limit", letters(1021) + u"\U0001F600", "", too_long_0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh firmware for each case, so that call counts, measurements and live allocations start
    // from nothing.
    TestFirmware fw;
    fw.install_tcg2();
    fw.set_load_options(c.units);
    uint32_t size = untouched_size;
    char* line = load_options_to_command_line(&fw.loaded_image, &size);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line), c.line);
    EXPECT_EQ(size, c.line.size() + 1);
    EXPECT_EQ(fw.console_text(), c.message);
    // Every byte of the options is measured, once, before the conversion.
    ASSERT_EQ(fw.measurements.size(), 1u);
    EXPECT_EQ(fw.measurements[0].data_address, reinterpret_cast<uintptr_t>(fw.loaded_image.LoadOptions));
    // Two bytes per UTF-16 unit, whatever the conversion keeps: "a\nb c" yields the line "a" but
    // 10 measured bytes.
    EXPECT_EQ(fw.measurements[0].data_length, c.units.size() * 2);
    EXPECT_EQ(fw.measurements[0].event.size(), 52u);
    // The first allocation serves the measurement and the second holds the line, so the options
    // are measured before the line exists.
    EXPECT_EQ(fw.calls_among({Service::tcg2_hash_log_extend_event, Service::allocate_pool}),
              (std::vector<Service>{Service::allocate_pool, Service::tcg2_hash_log_extend_event,
                                    Service::allocate_pool}));
    // Only the line is still allocated, at exactly its reported size; the measurement's block has
    // been freed.
    EXPECT_EQ(fw.pool_allocations(), (std::vector<PoolAllocation>{{line, size, EfiLoaderData}}));
  }
}

TEST_F(CommandLine, OddSizeIgnoresTheLastByte) {
  TestFirmware fw;
  fw.install_tcg2();
  // Five bytes are two whole units and half of a third. The conversion sees "a " and returns size
  // 3 with the terminator, while the measurement still covers all five bytes.
  fw.set_load_options_bytes({'a', 0, ' ', 0, 'b'});
  uint32_t size = untouched_size;
  char* line = load_options_to_command_line(&fw.loaded_image, &size);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "a ");
  EXPECT_EQ(size, 3u);
  ASSERT_EQ(fw.measurements.size(), 1u);
  EXPECT_EQ(fw.measurements[0].data_length, 5u);
}

TEST_F(CommandLine, NoOptionsGiveAnEmptyLineUnmeasured) {
  struct Case {
    const char* name;
    bool null_pointer;
    uint32_t options_size;
  };
  // A size of 0 and a null pointer must each suffice alone; the last row has a plausible size that
  // must not lead to a read through null.
  const Case cases[] = {{"size 0", false, 0}, {"null options", true, 0}, {"null options, size 10", true, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    fw.install_tcg2();
    fw.set_load_options(u"quiet");
    fw.loaded_image.LoadOptionsSize = c.options_size;
    if (c.null_pointer) fw.loaded_image.LoadOptions = nullptr;
    uint32_t size = untouched_size;
    char* line = load_options_to_command_line(&fw.loaded_image, &size);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(size, 1u);
    EXPECT_TRUE(fw.measurements.empty());
    // The TCG2 protocol is not even looked up when there is nothing to measure.
    EXPECT_EQ(fw.calls(Service::locate_protocol), 0u);
    EXPECT_EQ(fw.pool_allocations(), (std::vector<PoolAllocation>{{line, 1, EfiLoaderData}}));
  }
}

TEST_F(CommandLine, MeasurementFailureOnlyWarns) {
  TestFirmware fw;
  fw.install_tcg2();
  fw.fail_next_call(Service::tcg2_hash_log_extend_event, EFI_DEVICE_ERROR);
  fw.set_load_options(u"quiet");
  uint32_t size = untouched_size;
  char* line = load_options_to_command_line(&fw.loaded_image, &size);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "quiet");
  // EFI_DEVICE_ERROR is error code 7 with the top bit set, hence 0x80000007.
  EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n");
  EXPECT_EQ(fw.pool_allocations(), (std::vector<PoolAllocation>{{line, 6, EfiLoaderData}}));
}

TEST_F(CommandLine, LineAllocationFails) {
  TestFirmware fw;
  fw.install_tcg2();
  fw.set_load_options(u"quiet");
  fw.fail_call(Service::allocate_pool, 2, EFI_OUT_OF_RESOURCES);  // the first is the measurement's
  uint32_t size = untouched_size;
  EXPECT_EQ(load_options_to_command_line(&fw.loaded_image, &size), nullptr);
  // A failed call leaves the caller's size alone, although the measurement has already been made
  // by then.
  EXPECT_EQ(size, untouched_size);
  EXPECT_EQ(fw.measurements.size(), 1u);
  EXPECT_TRUE(fw.pool_allocations().empty());
  EXPECT_EQ(fw.console_text(), "");
}

// ---- fetch_and_parse_command_line -------------------------------------------------------

TEST_F(CommandLine, FetchKeepsTheLineAndSetsTheOptions) {
  struct Case {
    std::u16string units;
    std::string line;
    std::string message;
    int32_t level;
    uint8_t nokaslr_cleared_before, novamap;
  };
  // "quiet" gives level 4 and "efi=debug" level 10. In the last two rows "quiet" lies behind the
  // line feed or the cut, so level 10 shows that the parser sees only the kept text.
  const Case cases[] = {
      {u"quiet nokaslr efi=novamap", "quiet nokaslr efi=novamap", "", 4, 1, 1},
      {u"efi=debug\nquiet", "efi=debug", "", 10, 0, 0},
      {u"efi=debug " + letters(1100) + u" quiet", "efi=debug", too_long(9), 10, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    reset_option_globals();
    // Cleared by hand so that a 1 afterwards can only come from "nokaslr" on the line.
    option_nokaslr = 0;
    // No TCG2 protocol is installed here, so the measurement adds nothing to the allocation counts
    // below.
    TestFirmware fw;
    fw.set_load_options(c.units);
    char* line = untouched_line;
    EXPECT_EQ(fetch_and_parse_command_line(&fw.loaded_image, &line), EFI_SUCCESS);
    ASSERT_NE(line, untouched_line);
    EXPECT_EQ(std::string(line), c.line);
    EXPECT_EQ(stub_log_level, c.level);
    EXPECT_EQ(option_nokaslr, c.nokaslr_cleared_before);
    EXPECT_EQ(option_novamap, c.novamap);
    EXPECT_EQ(fw.console_text(), c.message);
    EXPECT_EQ(fw.calls(Service::allocate_pool), 2u);  // the line, the parser's copy
    // The parser's copy is gone; the line stays allocated for the caller.
    EXPECT_EQ(fw.pool_allocations(),
              (std::vector<PoolAllocation>{{line, static_cast<uint32_t>(c.line.size() + 1), EfiLoaderData}}));
  }
}

TEST_F(CommandLine, FetchOfEmptyOptionsParsesTheBuiltInLineToo) {
  EXPECT_STREQ(builtin_command_line, "");
  TestFirmware fw;
  fw.set_load_options(u"");
  char* line = untouched_line;
  EXPECT_EQ(fetch_and_parse_command_line(&fw.loaded_image, &line), EFI_SUCCESS);
  ASSERT_NE(line, untouched_line);
  EXPECT_STREQ(line, "");
  // The line, the built-in line's copy, the line's copy.
  EXPECT_EQ(fw.calls(Service::allocate_pool), 3u);
  // Both parser copies are freed, leaving just the returned line.
  EXPECT_EQ(fw.calls(Service::free_pool), 2u);
  EXPECT_EQ(fw.pool_allocations(), (std::vector<PoolAllocation>{{line, 1, EfiLoaderData}}));
}

TEST_F(CommandLine, FetchFailures) {
  struct Case {
    const char* name;
    std::u16string units;
    uint32_t failing_allocation;  // n-th AllocatePool
    // The two differ in the first row: a failed line allocation is reported as
    // EFI_OUT_OF_RESOURCES whatever the firmware returned, while the parser's status is passed on
    // unchanged.
    EFI_STATUS injected, status;
    const char* message;
    // Calls including the failing one, which proves that nothing more is allocated after it.
    uint32_t allocations;
  };
  const Case cases[] = {
      {"line", u"quiet", 1, EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, getting_failed, 1},
      {"parser's copy", u"quiet", 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, parse_failed, 2},
      {"built-in line's copy", u"", 2, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, parse_failed, 2},
      {"empty line's copy", u"", 3, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, parse_failed, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_option_globals();
    TestFirmware fw;
    fw.set_load_options(c.units);
    fw.fail_call(Service::allocate_pool, c.failing_allocation, c.injected);
    char* line = untouched_line;
    EXPECT_EQ(fetch_and_parse_command_line(&fw.loaded_image, &line), c.status);
    EXPECT_EQ(line, untouched_line);
    EXPECT_EQ(fw.console_text(), c.message);
    EXPECT_EQ(fw.calls(Service::allocate_pool), c.allocations);
    // When parsing fails, the line allocated earlier is freed as well, and the caller's pointer is
    // never set to it.
    EXPECT_TRUE(fw.pool_allocations().empty());
    // Still the default: "quiet" would have made it 4, so no option took effect before the
    // failure.
    EXPECT_EQ(stub_log_level, 7);
  }
}

TEST(AdjustLoadOptionsHook, ChangesNothing) {
  char16_t units[] = u"initrd=a";
  void* options = units;
  // Eight units of two bytes, without the terminator.
  uint32_t size = 16;
  adjust_load_options_hook(&options, &size);
  EXPECT_EQ(options, units);
  EXPECT_EQ(size, 16u);
}

}  // namespace
