// Graphics output and screen record, against the test firmware.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "uefi/console.h"
#include "uefi/entry.h"
#include "uefi/graphics.h"
#include "uefi/tests/test_firmware.h"
#include "uefi/video_option.h"

namespace {

typedef EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info;

// The format arrives as a plain uint32_t and is cast here, so that cases can also build modes with
// values outside the enumeration, such as 7, 9 or 0x55. The line length is separate from the
// width, which lets a case describe padded lines or an absurd length.
Info mode_info(uint32_t width, uint32_t height, uint32_t format, uint32_t pixels_per_line,
               EFI_PIXEL_BITMASK masks = {}) {
  return Info{0, width, height, static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(format), masks, pixels_per_line};
}
Info rgb(uint32_t width, uint32_t height) {
  return mode_info(width, height, PixelRedGreenBlueReserved8BitPerColor, width);
}
Info bgr(uint32_t width, uint32_t height) {
  return mode_info(width, height, PixelBlueGreenRedReserved8BitPerColor, width);
}
// Blt-only modes offer no linear frame buffer, so the cases use them as modes that must be passed
// over, refused or listed as unusable.
Info blt(uint32_t width, uint32_t height) { return mode_info(width, height, PixelBltOnly, width); }
Info bitmask(uint32_t width, uint32_t height, EFI_PIXEL_BITMASK masks) {
  return mode_info(width, height, PixelBitMask, width, masks);
}

// Red takes bits 11 to 15, green bits 5 to 10 and blue bits 0 to 4, so the masks together span 16
// bits.
constexpr EFI_PIXEL_BITMASK masks_565 = {0xF800, 0x07E0, 0x001F, 0};
// A 24-bit span without a reserved channel.
constexpr EFI_PIXEL_BITMASK masks_888 = {0xFF0000, 0x00FF00, 0x0000FF, 0};

// Modes of most cases: numbers 0 to 5.
const std::vector<Info> standard_modes = {
    rgb(800, 600),                   // 0
    bgr(1024, 768),                  // 1
    blt(1280, 1024),                 // 2
    bitmask(1920, 1080, masks_888),  // 3: depth 24
    bgr(1920, 1080),                 // 4: depth 32
    bitmask(640, 480, masks_565),    // 5
};

// Takes a snapshot of the whole 64-byte record, so a comparison also catches a write to a byte
// that should have stayed zero. The record must still be allocated when this runs.
std::array<uint8_t, 64> bytes_of(const screen_record* record) {
  std::array<uint8_t, 64> bytes;
  memcpy(bytes.data(), record, bytes.size());
  return bytes;
}

// Stores the low 16 bits, low byte first, and drops the rest without notice: 0x12345 would become
// 0x45, 0x23. Expected values must therefore fit the field. The caller keeps at + 1 below 64.
void put16(std::array<uint8_t, 64>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// The low half goes first, which together with put16 gives little-endian order: 0x12345000 becomes
// 00 50 34 12.
void put32(std::array<uint8_t, 64>& b, size_t at, uint32_t v) {
  put16(b, at, v);
  put16(b, at + 2, v >> 16);
}

// What a filled record holds, laid out byte by byte as the kernel reads it.
struct RecordFields {
  // These are wider than the 16-bit places they end up in, so the cases can write them as ordinary
  // numbers; record_bytes narrows them.
  uint32_t width, height, bits_per_pixel;
  uint64_t base;
  uint32_t size, line_length;
  uint8_t sizes_and_positions[8];  // red size, red position, green ..., reserved ...
};

// Builds the expected record from raw offsets and not through the members of screen_record, so a
// moved or resized member makes the comparison fail. Bytes that are not set here are expected to
// be zero.
std::array<uint8_t, 64> record_bytes(const RecordFields& f) {
  std::array<uint8_t, 64> b{};
  b[0x0F] = 0x70;
  put16(b, 0x12, f.width);
  put16(b, 0x14, f.height);
  put16(b, 0x16, f.bits_per_pixel);
  put32(b, 0x18, static_cast<uint32_t>(f.base));
  put32(b, 0x1C, f.size);
  put16(b, 0x24, f.line_length);
  for (size_t i = 0; i < 8; ++i) b[0x26 + i] = f.sizes_and_positions[i];
  b[0x32] = 1;
  // The 64-bit base is split: the low half is at 0x18, the high half at 0x3A, and this value tells
  // whether the high half counts. For 0x8012345000 the low half is 0x12345000, the high half is
  // 0x80 and the value here is 3; a base below 4 GiB gives 1 and a zero high half.
  put32(b, 0x36, (f.base >> 32) != 0 ? 3u : 1u);
  put32(b, 0x3A, static_cast<uint32_t>(f.base >> 32));
  return b;
}

// The expected content both of a new record and of one whose configuration failed.
const std::array<uint8_t, 64> zero_record{};

// The second argument is a mode number for a mode request and a width for a resolution request.
// The defaults -1 for the format and 0 for the depth place no condition on a resolution match.
video_request_record req(uint32_t kind, uint32_t mode_or_width = 0, uint32_t height = 0, int32_t pixel_format = -1,
                         uint8_t depth = 0) {
  return {kind, mode_or_width, height, pixel_format, depth};
}

const char invalid_mode_record[] = "EFI stub: ERROR: Graphics output has an invalid mode record\n";
const char does_not_fit[] = "EFI stub: ERROR: Graphics mode does not fit the screen record\n";

// The code under test reads its log level and its video request from globals, so the fixture
// resets both before and after each test. A typical case builds a TestFirmware, adds outputs,
// injects failures, sets video_request, and only then calls configure(), since that call does all
// the work. The helpers then check what is left in the firmware.
class Graphics : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_log_level = 7;
    video_request = {};
  }
  void TearDown() override {
    stub_log_level = 7;
    video_request = {};
  }

  // The start-up sequence's graphics step up to the configuration: the size
  // query, then a new record. The record stays installed.
  struct Configured {
    EFI_STATUS status;
    screen_record* record;
  };
  // Makes one LocateHandle call and one pool allocation before the code under test starts, so
  // tests that fail the n-th call must count these in. It uses EXPECT and an explicit return
  // because the ASSERT macros return without a value and cannot be used in a function that returns
  // one.
  Configured configure(TestFirmware& fw) {
    EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
    // A size of 0 with no buffer makes LocateHandle answer EFI_BUFFER_TOO_SMALL and store the size
    // it needs, which is later passed on to configure_graphics_output.
    UINTN size = 0;
    EXPECT_EQ(fw.boot_services.LocateHandle(ByProtocol, &guid, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    screen_record* record = obtain_screen_record();
    EXPECT_NE(record, nullptr);
    if (record == nullptr) return {EFI_OUT_OF_RESOURCES, nullptr};
    // Drops what was printed up to here, so the message checks see only the output of the
    // configuration itself.
    fw.clear_console();
    return {configure_graphics_output(record, &guid, size), record};
  }

  // After a configuration: only the record is allocated and installed.
  static void expect_only_record(const TestFirmware& fw, const screen_record* record) {
    // A count of one shows that the handle buffer and the mode information blocks were freed. It
    // is an ASSERT because the next line reads element 0; it leaves only this helper, and the
    // calling test goes on.
    ASSERT_EQ(fw.pool_allocations().size(), 1u);
    EXPECT_EQ(fw.pool_allocations()[0].buffer, record);
    EXPECT_EQ(fw.configuration_table(screen_record_table_guid), record);
  }

  // A failed configuration leaves the record zero; its release leaves
  // nothing allocated or installed.
  static void expect_failed_and_released(const TestFirmware& fw, screen_record* record) {
    // The bytes must be compared before the release below, which frees the memory that record
    // points to.
    EXPECT_EQ(bytes_of(record), zero_record);
    expect_only_record(fw, record);
    release_screen_record_table(record);
    EXPECT_TRUE(fw.pool_allocations().empty());
    EXPECT_EQ(fw.configuration_table(screen_record_table_guid), nullptr);
  }
};

// Only the bit-mask format looks at the masks; the others give 32, even with 5-6-5 masks passed
// along. For bit masks the depth runs from the lowest to the highest bit set in any mask: 0x3F000
// and 0x3F together reach from bit 0 to bit 17, which gives 18 although bits 6 to 11 are unused.
TEST_F(Graphics, PixelDepthOfFormat) {
  struct Case {
    uint32_t format;
    EFI_PIXEL_BITMASK masks;
    uint8_t depth;
  };
  const Case cases[] = {
      {PixelRedGreenBlueReserved8BitPerColor, {}, 32},
      {PixelBlueGreenRedReserved8BitPerColor, masks_565, 32},
      {PixelBltOnly, {}, 32},
      {PixelFormatMax, {}, 32},
      {0x7FFFFFFF, {}, 32},
      {PixelBitMask, {}, 0},
      {PixelBitMask, masks_565, 16},
      {PixelBitMask, masks_888, 24},
      {PixelBitMask, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, 32},
      // The span of all masks together, gaps included.
      {PixelBitMask, {0x1, 0, 0, 0x80000000}, 32},
      {PixelBitMask, {0, 0x0F00, 0, 0}, 4},
      {PixelBitMask, {0, 0, 0x10, 0}, 1},
      {PixelBitMask, {0x3F000, 0, 0x3F, 0}, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " masks " << std::hex << c.masks.RedMask << " "
                                    << c.masks.GreenMask << " " << c.masks.BlueMask << " " << c.masks.ReservedMask);
    EXPECT_EQ(pixel_depth_of_format(c.format, c.masks.RedMask, c.masks.GreenMask, c.masks.BlueMask,
                                    c.masks.ReservedMask),
              c.depth);
  }
}

// The position is the lowest set bit and the size is the distance to the highest one, gaps
// included: 0x0101 gives position 0 and size 9, not 2. An empty mask gives 0 for both.
TEST_F(Graphics, MaskToPositionAndWidth) {
  struct Case {
    uint32_t mask;
    uint8_t position, size;
  };
  const Case cases[] = {
      {0, 0, 0},           {0xF800, 11, 5},   {0x07E0, 5, 6},    {0x001F, 0, 5},
      {0x80000000, 31, 1}, {0xFFFFFFFF, 0, 32}, {0x00F0, 4, 4}, {0x0101, 0, 9},
      {0xFF000000, 24, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << c.mask);
    // The start value 0xEE appears in no expected result, so a result that is left unwritten fails
    // the case, also for mask 0.
    uint8_t position = 0xEE, size = 0xEE;
    mask_to_position_and_width(c.mask, &position, &size);
    EXPECT_EQ(position, c.position);
    EXPECT_EQ(size, c.size);
  }
}

// Follows a record through its life: it is allocated, zeroed and installed as a configuration
// table, and the release undoes both the installation and the allocation.
TEST_F(Graphics, ScreenRecordTable) {
  TestFirmware fw;
  screen_record* record = obtain_screen_record();
  ASSERT_NE(record, nullptr);
  const PoolAllocation* pool = fw.pool_allocation(record);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->type, EfiACPIReclaimMemory);
  EXPECT_EQ(pool->size, 64u);
  EXPECT_EQ(bytes_of(record), zero_record);
  EXPECT_EQ(fw.configuration_table(screen_record_table_guid), record);
  EXPECT_EQ(fw.configuration_tables().size(), 1u);

  release_screen_record_table(record);
  EXPECT_TRUE(fw.pool_allocations().empty());
  EXPECT_TRUE(fw.configuration_tables().empty());

  // Releasing a null record must return without a single firmware call, which the unchanged length
  // of the call log shows.
  const size_t calls = fw.call_log.size();
  release_screen_record_table(nullptr);
  EXPECT_EQ(fw.call_log.size(), calls);
}

// When the installation fails, the pool block already exists and must be freed again before null
// is returned. In both cases nothing may be printed, so reporting is left to the caller.
TEST_F(Graphics, ScreenRecordTableFailures) {
  for (FirmwareService failing : {FirmwareService::allocate_pool, FirmwareService::install_configuration_table}) {
    SCOPED_TRACE(firmware_service_name(failing));
    TestFirmware fw;
    fw.fail_next_call(failing, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(create_screen_record_table(), nullptr);
    EXPECT_TRUE(fw.pool_allocations().empty());
    EXPECT_TRUE(fw.configuration_tables().empty());
    EXPECT_EQ(fw.console_text(), "");
  }
}

TEST_F(Graphics, RecordFromTheCurrentModeWithoutRequest) {
  struct Case {
    const char* name;
    Info mode;
    uint64_t base;
    RecordFields expected;
  };
  // The line length in bytes is pixels per line times depth divided by 8: 832 padded pixels of 32
  // bits give 3328, not the 3200 of the visible 800. Three pixels of 15 bits are 45 bits, cut down
  // to 5 bytes. In the largest mode 0x3FFF pixels give 0xFFFC bytes, the longest 32-bit line that
  // fits 16 bits, and the size 0xFFFC * 0xFFFF still fits 32 bits.
  const Case cases[] = {
      {"red-green-blue", mode_info(1024, 768, PixelRedGreenBlueReserved8BitPerColor, 1024), 0x90000000,
       {1024, 768, 32, 0x90000000, 4096 * 768, 4096, {8, 0, 8, 8, 8, 16, 8, 24}}},
      {"blue-green-red, padded lines", mode_info(800, 600, PixelBlueGreenRedReserved8BitPerColor, 832), 0x80000000,
       {800, 600, 32, 0x80000000, 3328 * 600, 3328, {8, 16, 8, 8, 8, 0, 8, 24}}},
      {"bit mask 5-6-5", mode_info(640, 480, PixelBitMask, 640, masks_565), 0x10000000,
       {640, 480, 16, 0x10000000, 1280 * 480, 1280, {5, 11, 6, 5, 5, 0, 0, 0}}},
      {"bit mask 8-8-8 without reserved bits", mode_info(1366, 768, PixelBitMask, 1366, masks_888), 0x20000000,
       {1366, 768, 24, 0x20000000, 4098 * 768, 4098, {8, 16, 8, 8, 8, 0, 0, 0}}},
      {"bit mask with reserved bits", mode_info(320, 200, PixelBitMask, 320, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}),
       0x20000000, {320, 200, 32, 0x20000000, 1280 * 200, 1280, {8, 0, 8, 8, 8, 16, 8, 24}}},
      {"bit mask of 15 bits: line length truncated to whole bytes",
       mode_info(3, 2, PixelBitMask, 3, {0x7C00, 0x03E0, 0x001F, 0}), 0x20000000,
       {3, 2, 15, 0x20000000, 5 * 2, 5, {5, 10, 5, 5, 5, 0, 0, 0}}},
      {"frame buffer above 4 GiB", mode_info(1280, 720, PixelBlueGreenRedReserved8BitPerColor, 1280),
       0x0000008012345000ull, {1280, 720, 32, 0x0000008012345000ull, 5120 * 720, 5120, {8, 16, 8, 8, 8, 0, 8, 24}}},
      {"largest describable mode", mode_info(0xFFFF, 0xFFFF, PixelRedGreenBlueReserved8BitPerColor, 0x3FFF),
       0xFFFFFFFF00000000ull - 0x100000000ull,
       {0xFFFF, 0xFFFF, 32, 0xFFFFFFFF00000000ull - 0x100000000ull, 0xFFFCu * 0xFFFFu, 0xFFFC,
        {8, 0, 8, 8, 8, 16, 8, 24}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    // The case's mode is number 1 and is current; mode 0 is there so that code which describes the
    // first mode instead of the current one fails.
    GraphicsOutput& output = fw.add_graphics_output({rgb(640, 480), c.mode}, 1, false, c.base);
    Configured result = configure(fw);
    EXPECT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(bytes_of(result.record), record_bytes(c.expected));
    EXPECT_EQ(fw.console_text(), "");
    // Without a request nothing is queried or set.
    EXPECT_TRUE(output.queried.empty());
    EXPECT_TRUE(output.set_modes.empty());
    expect_only_record(fw, result.record);
  }
}

// The first usable output with the console tag wins; without one, the first usable output does.
// Usable comes before tagged: a tagged blt-only output loses to an untagged one that has a frame
// buffer.
TEST_F(Graphics, OutputChoice) {
  struct Setup {
    Info current;
    bool console_out_device;
  };
  struct Case {
    const char* name;
    std::vector<Setup> outputs;
    // Calls are counted from the start of the firmware. Call 1 asks the first handle for its
    // graphics protocol, and failing it drops that output. Call 2 asks the same handle for the
    // console tag, and failing it only makes the output count as untagged.
    uint32_t failing_handle_protocol_call;  // 0: none
    EFI_STATUS status;
    uint32_t chosen_width;
  };
  const Case cases[] = {
      {"one output", {{rgb(800, 600), false}}, 0, EFI_SUCCESS, 800},
      {"the first of two without the console tag", {{rgb(800, 600), false}, {bgr(1024, 768), false}}, 0,
       EFI_SUCCESS, 800},
      {"the tagged second of two", {{rgb(800, 600), false}, {bgr(1024, 768), true}}, 0, EFI_SUCCESS, 1024},
      {"the first tagged of three", {{rgb(800, 600), false}, {bgr(1024, 768), true}, {rgb(1280, 720), true}}, 0,
       EFI_SUCCESS, 1024},
      {"blt-only first passed over", {{blt(800, 600), true}, {bgr(1024, 768), false}}, 0, EFI_SUCCESS, 1024},
      {"unknown format passed over", {{mode_info(800, 600, 7, 800), false}, {bitmask(640, 480, masks_565), false}},
       0, EFI_SUCCESS, 640},
      {"HandleProtocol failing on the first", {{rgb(800, 600), true}, {bgr(1024, 768), false}}, 1, EFI_SUCCESS,
       1024},
      {"a failing console-tag query leaves the output usable", {{rgb(800, 600), true}, {bgr(1024, 768), false}}, 2,
       EFI_SUCCESS, 800},
      {"only blt-only outputs", {{blt(800, 600), true}, {blt(1024, 768), false}}, 0, EFI_NOT_FOUND, 0},
      {"only unknown formats", {{mode_info(800, 600, PixelFormatMax, 800), false}}, 0, EFI_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    for (const Setup& s : c.outputs) fw.add_graphics_output({s.current}, 0, s.console_out_device);
    if (c.failing_handle_protocol_call != 0) {
      fw.fail_call(FirmwareService::handle_protocol, c.failing_handle_protocol_call, EFI_DEVICE_ERROR);
    }
    Configured result = configure(fw);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(fw.console_text(), "");
    if (c.status == EFI_SUCCESS) {
      // The outputs within a case have different widths, so the width in the record tells which
      // output was chosen.
      EXPECT_EQ(result.record->width, c.chosen_width);
      expect_only_record(fw, result.record);
    } else {
      expect_failed_and_released(fw, result.record);
    }
  }
}

// A request that cannot be met is not an error of the configuration: the message is printed, the
// current mode stays, and the record describes that mode with EFI_SUCCESS. A request is thus
// judged by the final mode, the SetMode calls and the text, not by the status.
TEST_F(Graphics, ModeRequests) {
  const char invalid_mode[] = "EFI stub: ERROR: Requested mode is invalid\n";
  const char no_information[] = "EFI stub: ERROR: Couldn't get mode information\n";
  const char invalid_format[] = "EFI stub: ERROR: Invalid PixelFormat\n";
  const char not_found[] = "EFI stub: ERROR: Couldn't find requested mode\n";
  struct Case {
    const char* name;
    video_request_record request;
    uint32_t current;
    uint32_t final_mode;
    // The numbers passed to SetMode, in order. It stays empty when the wanted mode is already
    // current, since setting it again would be needless.
    std::vector<uint32_t> set_modes;
    std::string messages;
    std::vector<Info> modes = standard_modes;
    // The current mode is not queried for these requests, so the count starts at the first other
    // mode: with current mode 0, query 1 is the one for mode 1.
    uint32_t failing_query = 0;  // the n-th QueryMode fails; 0: none
  };
  // Auto compares areas first and depths second. Modes 3 and 4 both cover 1920 * 1080 pixels, so
  // 32 bits beat 24; a 2560 * 1440 mode of 16 bits beats both. On a full tie the current mode
  // stays, and otherwise the lower number wins. A resolution request takes the first match, unless
  // the current mode already meets it.
  const Case cases[] = {
      {"no request", req(video_request_none), 1, 1, {}, ""},
      {"unknown kind", req(9, 0, 600), 1, 1, {}, ""},
      {"mode of the current number", req(video_request_mode, 1), 1, 1, {}, ""},
      {"mode 0", req(video_request_mode, 0), 1, 0, {0}, ""},
      {"mode 5", req(video_request_mode, 5), 1, 5, {5}, ""},
      {"mode at MaxMode", req(video_request_mode, 6), 1, 1, {}, invalid_mode},
      {"mode far above MaxMode", req(video_request_mode, 0xFFFFFFFF), 1, 1, {}, invalid_mode},
      {"mode whose query fails", req(video_request_mode, 0), 1, 1, {}, no_information, standard_modes, 1},
      {"mode blt-only", req(video_request_mode, 2), 1, 1, {}, invalid_format},
      {"mode of an unknown format", req(video_request_mode, 1), 0, 0, {}, invalid_format,
       {rgb(800, 600), mode_info(1024, 768, 0x55, 1024)}},
      {"resolution, any format", req(video_request_resolution, 1024, 768, -1, 0), 0, 1, {1}, ""},
      {"resolution and format", req(video_request_resolution, 1920, 1080, 1, 0), 0, 4, {4}, ""},
      {"resolution and depth 24", req(video_request_resolution, 1920, 1080, -1, 24), 0, 3, {3}, ""},
      {"resolution and depth 32", req(video_request_resolution, 1920, 1080, -1, 32), 0, 4, {4}, ""},
      {"resolution of the first match", req(video_request_resolution, 1920, 1080, -1, 0), 0, 3, {3}, ""},
      {"resolution of a blt-only mode", req(video_request_resolution, 1280, 1024, -1, 0), 0, 0, {}, not_found},
      {"resolution with the wrong format", req(video_request_resolution, 1024, 768, 0, 0), 0, 0, {}, not_found},
      {"resolution with the wrong depth", req(video_request_resolution, 640, 480, -1, 32), 0, 0, {}, not_found},
      {"resolution of a mode whose query fails", req(video_request_resolution, 1024, 768, -1, 0), 0, 0, {}, not_found,
       standard_modes, 1},
      {"resolution that the current mode meets", req(video_request_resolution, 1024, 768, 1, 0), 6, 6, {}, "",
       {rgb(800, 600), bgr(1024, 768), rgb(1, 1), rgb(2, 2), rgb(3, 3), rgb(4, 4), bgr(1024, 768)}},
      {"auto from a small mode", req(video_request_auto), 0, 4, {4}, ""},
      {"auto from the 24-bit mode of equal area", req(video_request_auto), 3, 4, {4}, ""},
      {"auto from the best mode", req(video_request_auto), 4, 4, {}, ""},
      {"auto: a larger area beats a greater depth", req(video_request_auto), 4, 5, {5},
       "", {rgb(800, 600), bgr(1024, 768), blt(1280, 1024), bitmask(1920, 1080, masks_888), bgr(1920, 1080),
            bitmask(2560, 1440, masks_565)}},
      {"auto: the 24-bit mode current, the better one later", req(video_request_auto), 0, 1, {1}, "",
       {bitmask(1920, 1080, masks_888), bgr(1920, 1080)}},
      {"auto: the earlier of two equal modes", req(video_request_auto), 0, 1, {1}, "",
       {rgb(640, 480), bgr(1024, 768), rgb(1024, 768)}},
      {"auto: the current one wins a tie", req(video_request_auto), 2, 2, {}, "",
       {rgb(640, 480), bgr(1024, 768), rgb(1024, 768)}},
      {"auto passes over blt-only and failing modes", req(video_request_auto), 0, 3, {3}, "",
       {rgb(800, 600), bgr(3840, 2160), blt(4096, 2160), bgr(1280, 720)}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    GraphicsOutput& output = fw.add_graphics_output(c.modes, c.current);
    if (c.failing_query != 0) fw.fail_call(FirmwareService::gop_query_mode, c.failing_query, EFI_DEVICE_ERROR);
    video_request = c.request;
    Configured result = configure(fw);
    EXPECT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(output.mode.Mode, c.final_mode);
    EXPECT_EQ(output.set_modes, c.set_modes);
    EXPECT_EQ(fw.console_messages(), c.messages);
    // Looks up the mode that is in force at the end, so a record filled before the switch would
    // fail here.
    EXPECT_EQ(result.record->width, c.modes[c.final_mode].HorizontalResolution);
    EXPECT_EQ(result.record->height, c.modes[c.final_mode].VerticalResolution);
    // Every information block that QueryMode gave was freed.
    expect_only_record(fw, result.record);
  }
}

// Pins down which modes are queried and in what order. The current mode is known from the output's
// own mode record and is left out, a number outside the range is refused before any query, and a
// resolution search stops at its first match: 1920x1080 with depth 32 ends at mode 4 and never
// asks for mode 5.
TEST_F(Graphics, QueriesOfEachRequest) {
  struct Case {
    const char* name;
    video_request_record request;
    uint32_t current;
    std::vector<uint32_t> queried;
  };
  const Case cases[] = {
      {"none", req(video_request_none), 1, {}},
      {"mode of the current number", req(video_request_mode, 1), 1, {}},
      {"mode at MaxMode", req(video_request_mode, 6), 1, {}},
      {"mode", req(video_request_mode, 3), 1, {3}},
      {"resolution met by the current mode", req(video_request_resolution, 1024, 768, -1, 0), 1, {}},
      {"resolution", req(video_request_resolution, 1920, 1080, -1, 32), 1, {0, 2, 3, 4}},
      {"resolution without match", req(video_request_resolution, 1, 1, -1, 0), 1, {0, 2, 3, 4, 5}},
      {"auto", req(video_request_auto), 1, {0, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    GraphicsOutput& output = fw.add_graphics_output(standard_modes, c.current);
    video_request = c.request;
    EXPECT_EQ(configure(fw).status, EFI_SUCCESS);
    EXPECT_EQ(output.queried, c.queried);
  }
}

// A failure status from SetMode does not tell which mode the display is in. The record has to be
// filled from the output's mode record as it stands after the call, neither from the requested
// mode nor from a copy taken earlier.
TEST_F(Graphics, FailedSetModeDescribesTheModeInForce) {
  const std::string failed = "EFI stub: ERROR: Failed to set requested mode\n";
  struct Case {
    const char* name;
    bool injected;  // else SetMode switches and then answers a failure
    uint32_t final_mode;
  };
  const Case cases[] = {
      {"nothing switched", true, 1},
      {"switched, then failed", false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    GraphicsOutput& output = fw.add_graphics_output(standard_modes, 1);
    // An injected failure leaves mode 1 in force, while set_mode_answer lets the switch to mode 4
    // happen and only then reports the error. The attempt is logged in set_modes either way.
    if (c.injected) {
      fw.fail_next_call(FirmwareService::gop_set_mode, EFI_DEVICE_ERROR);
    } else {
      output.set_mode_answer = EFI_DEVICE_ERROR;
    }
    video_request = req(video_request_auto);
    Configured result = configure(fw);
    EXPECT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(fw.console_messages(), failed);
    EXPECT_EQ(output.set_modes, std::vector<uint32_t>{4});
    EXPECT_EQ(result.record->width, standard_modes[c.final_mode].HorizontalResolution);
    EXPECT_EQ(result.record->height, standard_modes[c.final_mode].VerticalResolution);
    expect_only_record(fw, result.record);
  }
}

// ---- the mode listing and the key wait ----------------------------------------------

const char listing[] =
    "Available graphics modes are 0-5\n"
    "  * = current mode\n"
    "  - = unusable mode\n"
    "Mode   0   : Resolution 800x600-rgb\n"
    "Mode   1 * : Resolution 1024x768-bgr\n"
    "Mode   2  -: Resolution 1280x1024-blt\n"
    "Mode   3   : Resolution 1920x1080-24\n"
    "Mode   4   : Resolution 1920x1080-bgr\n"
    "Mode   5  -: Resolution 70000x480-xxx\n"
    "\n"
    "Press any key to continue (or wait 10 seconds)\n";

// The last mode has both a format outside the enumeration and a width past 16 bits; the listing
// must still print it, with xxx for the format and the mark for unusable. Bit-mask modes show
// their depth, here 24, in place of a channel order.
const std::vector<Info> listed_modes = {
    rgb(800, 600), bgr(1024, 768), blt(1280, 1024), bitmask(1920, 1080, masks_888), bgr(1920, 1080),
    mode_info(70000, 480, 9, 70000),
};

// Whatever goes wrong with the key wait, the start-up continues: the listing is printed, the
// record is filled, and a stall of the same 10 seconds replaces the wait so that the text stays
// readable. An ordinary timeout must not stall as well, or the user would wait twice.
TEST_F(Graphics, ListingThenWait) {
  const std::string key_error = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n";
  struct Case {
    const char* name;
    bool key;
    std::optional<FirmwareService> failing;
    bool without_console_input;
    bool stall_fails;
    bool stalls;
  };
  const Case cases[] = {
      {"a key ends the wait", true, {}, false, false, false},
      {"the time runs out", false, {}, false, false, false},
      {"CreateEvent fails", true, FirmwareService::create_event, false, false, true},
      {"SetTimer fails", true, FirmwareService::set_timer, false, false, true},
      {"WaitForEvent fails", true, FirmwareService::wait_for_event, false, false, true},
      {"ReadKeyStroke fails", true, FirmwareService::con_in_read_key_stroke, false, false, true},
      {"no console input", true, {}, true, false, true},
      {"the stall fails too", true, FirmwareService::wait_for_event, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    GraphicsOutput& output = fw.add_graphics_output(listed_modes, 1);
    if (c.key) fw.push_key({0, u'q'});
    if (c.failing) fw.fail_next_call(*c.failing, EFI_DEVICE_ERROR);
    if (c.stall_fails) fw.fail_next_call(FirmwareService::stall, EFI_DEVICE_ERROR);
    if (c.without_console_input) fw.table.ConIn = nullptr;
    // The listing is shown also when the log level hides every levelled message.
    stub_log_level = 0;
    video_request = req(video_request_list);
    Configured result = configure(fw);
    EXPECT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(fw.console_messages(), listing);
    // Back to the normal level, which the part after the loop needs in order to see the error
    // message.
    stub_log_level = 7;
    // Unlike the other requests, the listing also queries the current mode, because each line is
    // printed from a query.
    EXPECT_EQ(output.queried, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(output.set_modes.empty());
    EXPECT_EQ(result.record->width, 1024);
    // Stall counts in microseconds, so 10000000 is 10 seconds. When the stall itself fails, the
    // attempt still shows here and the configuration succeeds.
    EXPECT_EQ(fw.stalls, c.stalls ? std::vector<UINTN>{10000000} : std::vector<UINTN>{});
    EXPECT_EQ(fw.open_events(), 0u);
    expect_only_record(fw, result.record);
  }
  // The same failure with the error level shown.
  TestFirmware fw;
  fw.add_graphics_output(listed_modes, 1);
  fw.fail_next_call(FirmwareService::create_event, EFI_OUT_OF_RESOURCES);
  video_request = req(video_request_list);
  EXPECT_EQ(configure(fw).status, EFI_SUCCESS);
  EXPECT_EQ(fw.console_messages(), listing + key_error);
}

TEST_F(Graphics, ListingWithoutALineForAFailedQuery) {
  TestFirmware fw;
  fw.add_graphics_output({rgb(800, 600), bitmask(640, 480, masks_565), bgr(1024, 768)}, 2);
  // The second query is the one for mode 1. Its line is left out, while the modes after it and the
  // range in the first line stay as they are.
  fw.fail_call(FirmwareService::gop_query_mode, 2, EFI_DEVICE_ERROR);
  video_request = req(video_request_list);
  EXPECT_EQ(configure(fw).status, EFI_SUCCESS);
  EXPECT_EQ(fw.console_messages(),
            "Available graphics modes are 0-2\n"
            "  * = current mode\n"
            "  - = unusable mode\n"
            "Mode   0   : Resolution 800x600-rgb\n"
            "Mode   2 * : Resolution 1024x768-bgr\n"
            "\n"
            "Press any key to continue (or wait 10 seconds)\n");
  ASSERT_EQ(fw.timer_settings.size(), 1u);
  // 100000000 units of 100 ns are 10 seconds, the time the prompt promises.
  EXPECT_EQ(fw.timer_settings[0].trigger_time, 100000000u);
}

// An output without modes to query is still described; its listing has the
// unsigned bound and no mode lines.
TEST_F(Graphics, ListingWithMaxMode0) {
  TestFirmware fw;
  GraphicsOutput& output = fw.add_graphics_output({rgb(800, 600)}, 0);
  // The printed bound is MaxMode - 1 in 32 unsigned bits, so 0 becomes 4294967295. A loop over the
  // modes must compare with MaxMode itself and not with that bound, or it would query four billion
  // modes; the empty query list checks this.
  output.mode.MaxMode = 0;
  video_request = req(video_request_list);
  Configured result = configure(fw);
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(fw.console_messages(),
            "Available graphics modes are 0-4294967295\n"
            "  * = current mode\n"
            "  - = unusable mode\n"
            "\n"
            "Press any key to continue (or wait 10 seconds)\n");
  EXPECT_TRUE(output.queried.empty());
  EXPECT_EQ(fw.timer_settings.size(), 1u);
  EXPECT_EQ(result.record->width, 800);
  expect_only_record(fw, result.record);
}

// The status comes from the first step that fails, and no later step runs except closing the
// event. Once CreateEvent has succeeded, CloseEvent is called on each path, also after a failed
// SetTimer, and its own failure does not replace the status.
TEST_F(Graphics, WaitForKeyOrTimeout) {
  struct Case {
    const char* name;
    uint32_t microseconds;
    bool key;
    // Index 0 stands for the key event and 1 for the timer. Forcing 1 while a key is queued must
    // give EFI_TIMEOUT without reading the key; forcing 0 with no key passes on the EFI_NOT_READY
    // of ReadKeyStroke.
    std::optional<UINTN> answer;  // the index WaitForEvent reports; none: the firmware's choice
    std::optional<FirmwareService> failing;
    EFI_STATUS status;
    uint32_t read_calls, set_timer_calls, wait_calls, close_calls, open_events;
  };
  const Case cases[] = {
      {"a key", 10000000, true, {}, {}, EFI_SUCCESS, 1, 1, 1, 1, 0},
      {"the timer", 10000000, false, {}, {}, EFI_TIMEOUT, 0, 1, 1, 1, 0},
      {"the timer with a key queued", 2500000, true, 1, {}, EFI_TIMEOUT, 0, 1, 1, 1, 0},
      {"the key event without a key", 1, false, 0, {}, EFI_NOT_READY, 1, 1, 1, 1, 0},
      {"a trigger time past 32 bits", 0xFFFFFFFF, false, {}, {}, EFI_TIMEOUT, 0, 1, 1, 1, 0},
      {"ReadKeyStroke fails", 10, true, {}, FirmwareService::con_in_read_key_stroke, EFI_DEVICE_ERROR, 1, 1, 1, 1,
       0},
      {"CreateEvent fails", 10, true, {}, FirmwareService::create_event, EFI_DEVICE_ERROR, 0, 0, 0, 0, 0},
      {"SetTimer fails", 10, true, {}, FirmwareService::set_timer, EFI_DEVICE_ERROR, 0, 1, 0, 1, 0},
      {"WaitForEvent fails", 10, true, {}, FirmwareService::wait_for_event, EFI_DEVICE_ERROR, 0, 1, 1, 1, 0},
      {"a failing CloseEvent keeps the key's status", 10, true, {}, FirmwareService::close_event, EFI_SUCCESS, 1,
       1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    if (c.key) fw.push_key({0x17, u'k'});
    if (c.answer) fw.answer_next_wait(*c.answer);
    if (c.failing) fw.fail_next_call(*c.failing, EFI_DEVICE_ERROR);
    // The start values differ from the queued key, so a success that does not store the key is
    // noticed.
    EFI_INPUT_KEY key{0xAAAA, 0xBBBB};
    EXPECT_EQ(wait_for_key_or_timeout(c.microseconds, &key), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(key.ScanCode, 0x17);
      EXPECT_EQ(key.UnicodeChar, u'k');
    }
    EXPECT_EQ(fw.calls(FirmwareService::create_event), 1u);
    EXPECT_EQ(fw.calls(FirmwareService::set_timer), c.set_timer_calls);
    EXPECT_EQ(fw.calls(FirmwareService::wait_for_event), c.wait_calls);
    EXPECT_EQ(fw.calls(FirmwareService::close_event), c.close_calls);
    EXPECT_EQ(fw.open_events(), c.open_events);
    EXPECT_EQ(fw.calls(FirmwareService::con_in_read_key_stroke), c.read_calls);
    EXPECT_TRUE(fw.stalls.empty());
    // Without an event there is no timer and no wait to inspect, and the element accesses below
    // would have nothing to read.
    if (c.failing == FirmwareService::create_event) continue;
    // A timer without notification, relative, in 100 ns units; the key first.
    ASSERT_EQ(fw.events().size(), 1u);
    const EventRecord timer = fw.events()[0];
    EXPECT_EQ(timer.type, EVT_TIMER);
    EXPECT_EQ(timer.notify_tpl, 0u);
    EXPECT_TRUE(timer.notify_function == nullptr);
    EXPECT_TRUE(timer.notify_context == nullptr);
    ASSERT_EQ(fw.timer_settings.size(), 1u);
    EXPECT_EQ(fw.timer_settings[0].type, TimerRelative);
    // Microseconds become 100 ns units by a factor of 10, which must be computed in 64 bits:
    // 0xFFFFFFFF microseconds are 42949672950 units, more than 32 bits hold.
    EXPECT_EQ(fw.timer_settings[0].trigger_time, uint64_t{c.microseconds} * 10);
    if (c.wait_calls != 0) {
      ASSERT_EQ(fw.waits.size(), 1u);
      // WaitForEvent checks its events in array order, so with the key first a key press wins when
      // the timer has run out at the same moment.
      EXPECT_EQ(fw.waits[0], (std::vector<EFI_EVENT>{fw.key_event(), fw.timer_settings[0].event}));
    }
  }
}

// The missing input is noticed before an event is created, so there is nothing to close on this
// path.
TEST_F(Graphics, WaitWithoutConsoleInput) {
  TestFirmware fw;
  fw.table.ConIn = nullptr;
  EFI_INPUT_KEY key{};
  EXPECT_EQ(wait_for_key_or_timeout(10, &key), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.calls(FirmwareService::create_event), 0u);
}

// ---- failures of the firmware and values that no sound firmware reports ------------

TEST_F(Graphics, FirmwareFailures) {
  struct Case {
    const char* name;
    FirmwareService service;
    uint32_t n;  // the failing call: the size query and the record came first
    EFI_STATUS status;
    // The size query in configure() is one of these calls. The count stays at 1 when the handle
    // buffer cannot be allocated, because LocateHandle is not called again without a buffer.
    uint32_t locate_calls;
  };
  const Case cases[] = {
      {"handle buffer not allocated", FirmwareService::allocate_pool, 2, EFI_OUT_OF_RESOURCES, 1},
      {"LocateHandle fails", FirmwareService::locate_handle, 2, EFI_DEVICE_ERROR, 2},
      {"LocateHandle finds more handles than before", FirmwareService::locate_handle, 2, EFI_BUFFER_TOO_SMALL, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    GraphicsOutput& output = fw.add_graphics_output(standard_modes, 1, true);
    fw.fail_call(c.service, c.n, c.status);
    // With auto, a configuration that went on after the failure would query modes, so the empty
    // query list shows that it stopped.
    video_request = req(video_request_auto);
    Configured result = configure(fw);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(fw.calls(FirmwareService::locate_handle), c.locate_calls);
    EXPECT_EQ(fw.calls(FirmwareService::handle_protocol), 0u);
    EXPECT_TRUE(output.queried.empty());
    EXPECT_EQ(fw.console_text(), "");
    expect_failed_and_released(fw, result.record);
  }
}

// LocateHandle as firmware that claims more handles than it wrote.
EFI_STATUS (*sound_locate_handle)(EFI_LOCATE_SEARCH_TYPE, EFI_GUID*, VOID*, UINTN*, EFI_HANDLE*) = nullptr;
// The firmware table holds a plain function pointer without room for a context, so the wrapper
// below gets its data through globals.
UINTN claimed_extra_bytes = 0;
// Lets the true function fill the buffer and then enlarges only the reported size. The handles
// past the true size were never written, so the caller must compare the answer with what it
// allocated before it walks the buffer.
EFI_STATUS EFIAPI overstating_locate_handle(EFI_LOCATE_SEARCH_TYPE search, EFI_GUID* guid, VOID* key, UINTN* size,
                                            EFI_HANDLE* buffer) {
  EFI_STATUS status = sound_locate_handle(search, guid, key, size, buffer);
  if (status == EFI_SUCCESS) *size += claimed_extra_bytes;
  return status;
}

// A handle takes 4 bytes here. With a buffer of 4, a claim of 4 + 4 = 8 bytes must be refused, and
// so must 4 + 0xFFFFFFF0 = 0xFFFFFFF4, where rounding up or adding could wrap. A passed size of 6
// is harmless, since LocateHandle reports the true 4.
TEST_F(Graphics, HandleBufferSizes) {
  struct Case {
    const char* name;
    UINTN size;           // the size passed in
    UINTN claimed_extra;  // what LocateHandle adds to the true size on success
    EFI_STATUS status;
    std::string messages;
  };
  const Case cases[] = {
      {"the size of one handle", 4, 0, EFI_SUCCESS, ""},
      {"a size that is no multiple of a handle", 6, 0, EFI_SUCCESS, ""},
      {"more handles claimed than the buffer holds", 4, 4, EFI_BAD_BUFFER_SIZE,
       "EFI stub: ERROR: Graphics handle buffer size is invalid\n"},
      {"a size near 2^32", 4, 0xFFFFFFF0, EFI_BAD_BUFFER_SIZE,
       "EFI stub: ERROR: Graphics handle buffer size is invalid\n"},
      {"size 0", 0, 0, EFI_BUFFER_TOO_SMALL, ""},
      {"a size no pool can hold", 0xFFFFFFFF, 0, EFI_OUT_OF_RESOURCES, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    fw.add_graphics_output(standard_modes, 1, true);
    // The record is created directly and configure() is not used, because the case itself supplies
    // the size that the query would have found.
    screen_record* record = create_screen_record_table();
    ASSERT_NE(record, nullptr);
    // The true function must be saved before the table entry is replaced; saved afterwards, the
    // wrapper would call itself without end. Each case has its own firmware, so it is saved anew
    // each time.
    sound_locate_handle = fw.boot_services.LocateHandle;
    claimed_extra_bytes = c.claimed_extra;
    fw.boot_services.LocateHandle = overstating_locate_handle;
    EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
    EXPECT_EQ(configure_graphics_output(record, &guid, c.size), c.status);
    EXPECT_EQ(fw.console_messages(), c.messages);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(record->width, 1024);
      expect_only_record(fw, record);
    } else {
      // No handle may be used once the buffer size was found wrong.
      EXPECT_EQ(fw.calls(FirmwareService::handle_protocol), 0u);
      expect_failed_and_released(fw, record);
    }
  }
}

// Each case damages one value of a sound 640x480 output. Where the output is passed over during
// the choice the status is EFI_NOT_FOUND, as no other output exists; a frame buffer range that
// cannot be described gives EFI_UNSUPPORTED.
TEST_F(Graphics, UnsoundModeRecordsAndSizes) {
  struct Case {
    const char* name;
    void (*spoil)(TestFirmware&, GraphicsOutput&);
    EFI_STATUS status;
    std::string messages;
  };
  // The limits are met exactly: 0x4000 pixels of 4 bytes are 0x10000, one more than 16 bits hold.
  // 0x40000000 pixels of 32 bits are 2^35 bits, which 32-bit arithmetic would turn into 0 and let
  // pass. The last base lies 640 * 4 * 480 = 1228800 bytes below 2^64, so the end wraps to exactly
  // 0 and is refused too.
  const Case cases[] = {
      {"no mode record", [](TestFirmware&, GraphicsOutput& o) { o.protocol.Mode = nullptr; }, EFI_NOT_FOUND,
       invalid_mode_record},
      {"no information", [](TestFirmware&, GraphicsOutput& o) { o.mode.Info = nullptr; }, EFI_NOT_FOUND,
       invalid_mode_record},
      {"a short information block", [](TestFirmware&, GraphicsOutput& o) { o.mode.SizeOfInfo = 16; },
       EFI_NOT_FOUND, invalid_mode_record},
      {"no interface",
       [](TestFirmware& fw, GraphicsOutput& o) {
         fw.install_protocol(o.handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr);
       },
       EFI_NOT_FOUND, ""},
      {"width past 16 bits", [](TestFirmware&, GraphicsOutput& o) { o.modes[0].HorizontalResolution = 0x10000; },
       EFI_NOT_FOUND, does_not_fit},
      {"height past 16 bits", [](TestFirmware&, GraphicsOutput& o) { o.modes[0].VerticalResolution = 0x10000; },
       EFI_NOT_FOUND, does_not_fit},
      {"line length past 16 bits", [](TestFirmware&, GraphicsOutput& o) { o.modes[0].PixelsPerScanLine = 0x4000; },
       EFI_NOT_FOUND, does_not_fit},
      {"line bits wrapping 32 bits",
       [](TestFirmware&, GraphicsOutput& o) { o.modes[0].PixelsPerScanLine = 0x40000000; }, EFI_NOT_FOUND,
       does_not_fit},
      {"bit-mask line bits wrapping 32 bits",
       [](TestFirmware&, GraphicsOutput& o) { o.modes[0] = mode_info(8, 8, PixelBitMask, 0x80000000, masks_565); },
       EFI_NOT_FOUND, does_not_fit},
      {"frame buffer ending past 2^64",
       [](TestFirmware&, GraphicsOutput& o) { o.mode.FrameBufferBase = 0xFFFFFFFFFFFFF000ull; }, EFI_UNSUPPORTED,
       does_not_fit},
      {"frame buffer ending at 2^64",
       [](TestFirmware&, GraphicsOutput& o) { o.mode.FrameBufferBase = 0ull - 640u * 4 * 480; }, EFI_UNSUPPORTED,
       does_not_fit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    GraphicsOutput& output = fw.add_graphics_output({rgb(640, 480)}, 0, true);
    c.spoil(fw, output);
    Configured result = configure(fw);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(fw.console_messages(), c.messages);
    EXPECT_TRUE(output.set_modes.empty());
    expect_failed_and_released(fw, result.record);
  }
}

// An output that is passed over does not end the search, and its console tag does not count: the
// untagged third output is taken after two tagged ones fail. Each failure prints its own message,
// in handle order.
TEST_F(Graphics, UnsoundOutputPassedOverForASoundOne) {
  TestFirmware fw;
  GraphicsOutput& spoiled = fw.add_graphics_output({rgb(640, 480)}, 0, true);
  spoiled.mode.SizeOfInfo = 4;
  fw.add_graphics_output({rgb(100000, 480)}, 0, true);
  fw.add_graphics_output({bgr(1024, 768)}, 0, false);
  Configured result = configure(fw);
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(fw.console_messages(), std::string(invalid_mode_record) + does_not_fit);
  EXPECT_EQ(result.record->width, 1024);
  expect_only_record(fw, result.record);
}

// In 32 bits 0x10000 * 0x10000 becomes 0, and 100000 * 50000 = 5000000000 becomes 705032704, which
// still beats 1024x768. The choice therefore cannot rest on the area alone; modes that do not fit
// the record have to be dropped first.
TEST_F(Graphics, UnsoundModesAreNeverChosen) {
  // Modes 2 and 3 have areas that wrap to small or large 32-bit products;
  // mode 4's line length does not fit the record.
  const std::vector<Info> modes = {
      rgb(800, 600), bgr(1024, 768), rgb(0x10000, 0x10000), bgr(100000, 50000),
      mode_info(4096, 4096, PixelBlueGreenRedReserved8BitPerColor, 0x40000000),
  };
  struct Case {
    const char* name;
    video_request_record request;
    // The size that QueryMode reports for its information block. With 8 the block is too short to
    // hold the fields that are read, so each query counts as failed and auto stays at mode 0,
    // which is known without a query.
    UINTN query_size_of_info;
    uint32_t final_mode;
    std::string messages;
  };
  // Auto and resolution searches skip unfit modes without naming them, while a mode requested by
  // number gets the message that tells why it was refused.
  const Case cases[] = {
      {"auto", req(video_request_auto), sizeof(Info), 1, ""},
      {"auto with short information blocks", req(video_request_auto), 8, 0, ""},
      {"mode with a short information block", req(video_request_mode, 1), 8, 0,
       "EFI stub: ERROR: Couldn't get mode information\n"},
      {"mode too large", req(video_request_mode, 3), sizeof(Info), 0, does_not_fit},
      {"mode with a wrapping line length", req(video_request_mode, 4), sizeof(Info), 0, does_not_fit},
      {"resolution too large", req(video_request_resolution, 100000, 50000, -1, 0), sizeof(Info), 0,
       "EFI stub: ERROR: Couldn't find requested mode\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    GraphicsOutput& output = fw.add_graphics_output(modes, 0);
    output.query_size_of_info = c.query_size_of_info;
    video_request = c.request;
    Configured result = configure(fw);
    EXPECT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(output.mode.Mode, c.final_mode);
    EXPECT_EQ(fw.console_messages(), c.messages);
    EXPECT_EQ(result.record->width, modes[c.final_mode].HorizontalResolution);
    expect_only_record(fw, result.record);
  }
}

// SetMode reports success, but the display ends up in another mode than the one requested. The
// mode in force has to be checked again after the switch; if it cannot be described, the
// configuration fails and the record stays zero, since the old mode is no longer there to fall
// back on.
TEST_F(Graphics, SetModeLandingOnAnUnsoundMode) {
  struct Case {
    const char* name;
    Info landing;
    std::string message;
  };
  const Case cases[] = {
      {"blt-only", blt(1920, 1080), "EFI stub: ERROR: Invalid PixelFormat\n"},
      {"too large", rgb(70000, 1080), does_not_fit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    GraphicsOutput& output = fw.add_graphics_output({rgb(800, 600), bgr(1024, 768), c.landing}, 0);
    // Mode 1 is requested and is sound in itself, so the refusal can come only from the look at
    // the mode that is really in force, number 2.
    output.set_mode_lands_on = 2;
    video_request = req(video_request_mode, 1);
    Configured result = configure(fw);
    EXPECT_EQ(result.status, EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_messages(), c.message);
    expect_failed_and_released(fw, result.record);
  }
}

}  // namespace
