// Measurement of tagged events, against the test firmware's TCG2 and CC
// measurement protocols.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uefi/console.h"
#include "uefi/measure.h"
#include "uefi/tests/test_firmware.h"

namespace {

using Service = FirmwareService;

// The event as the firmware must receive it: size, header (size 14, version
// 1, the register, EV_EVENT_TAG), the tag id, the data size and the text
// with its NUL.
std::vector<uint8_t> initrd_event(uint8_t register_index) {
  // All fields are little-endian and packed without padding. The leading size counts itself: 4
  // bytes of size, 14 of header, 4 of tag id, 4 of data size and 13 of text make 39. The header's
  // 14 are 4 for its size, 2 for the version, 4 for the register and 4 for the type.
  std::vector<uint8_t> e = {39, 0, 0, 0, 14, 0, 0, 0, 1, 0, register_index, 0, 0, 0, 6, 0, 0, 0,
                            0xec, 0x22, 0x3b, 0x8f, 13, 0, 0, 0};
  for (char c : "Tavik initrd") e.push_back(static_cast<uint8_t>(c));  // with the NUL
  return e;
}

std::vector<uint8_t> load_options_event(uint8_t register_index) {
  // Same layout with a longer text: 25 characters and the NUL make 26, and 26 more bytes before
  // them give 52. The tag id differs from the initrd event's in its first byte.
  std::vector<uint8_t> e = {52, 0, 0, 0, 14, 0, 0, 0, 1, 0, register_index, 0, 0, 0, 6, 0, 0, 0,
                            0xed, 0x22, 0x3b, 0x8f, 26, 0, 0, 0};
  for (char c : "LOADED_IMAGE::LoadOptions") e.push_back(static_cast<uint8_t>(c));
  return e;
}

class ExtendPcr : public ::testing::Test {
 protected:
  // Level 7 lets warnings through, so an empty console in a test means that nothing was printed,
  // not that it was filtered out.
  void SetUp() override { stub_log_level = 7; }
};

TEST_F(ExtendPcr, EventThroughTheProtocolFound) {
  struct Case {
    const char* name;
    bool tcg2, cc;
    int cc_override;  // MR index for PCR 9, or -1 for the firmware's own (3)
    uint32_t index;
    Service service;
    std::vector<uint8_t> event;
    // The PCR numbers passed to the CC protocol for translation. TCG2 takes the PCR number
    // directly, so its cases expect none.
    std::vector<uint32_t> map_requests;
    // TCG2 is looked up first: one call when it is there, two when the search goes on to the CC
    // protocol.
    uint32_t locate_calls;
  };
  // Both events go to PCR 9. Under the CC protocol the event must carry the translated register, 3
  // by default or 5 with the override, instead of 9. With both protocols present TCG2 wins, and CC
  // is neither located nor asked for a mapping.
  const Case cases[] = {
      {"tcg2 initrd", true, false, -1, 0, Service::tcg2_hash_log_extend_event, initrd_event(9), {}, 1},
      {"tcg2 load options", true, false, -1, 1, Service::tcg2_hash_log_extend_event, load_options_event(9), {}, 1},
      {"cc load options", false, true, -1, 1, Service::cc_hash_log_extend_event, load_options_event(3), {9}, 2},
      {"cc initrd, MR 5", false, true, 5, 0, Service::cc_hash_log_extend_event, initrd_event(5), {9}, 2},
      {"both", true, true, -1, 1, Service::tcg2_hash_log_extend_event, load_options_event(9), {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    if (c.tcg2) fw.install_tcg2();
    if (c.cc) fw.install_cc_measurement();
    if (c.cc_override >= 0) fw.set_cc_mr_index(9, static_cast<uint32_t>(c.cc_override));

    // Address and length both have the top bit of 32 set. They must be zero-extended to the
    // firmware's 64-bit arguments; sign extension would turn the address into 0xFFFFFFFFFFFFF000.
    EXPECT_EQ(extend_pcr_with_tagged_event(0xFFFFF000u, 0x80000001u, c.index), EFI_SUCCESS);
    ASSERT_EQ(fw.measurements.size(), 1u);
    const MeasurementCall& m = fw.measurements[0];
    EXPECT_EQ(m.service, c.service);
    EXPECT_EQ(m.flags, 0u);
    EXPECT_EQ(m.data_address, 0xFFFFF000ull);
    EXPECT_EQ(m.data_length, 0x80000001ull);
    EXPECT_EQ(m.event, c.event);
    EXPECT_EQ(fw.cc_map_requests, c.map_requests);
    EXPECT_EQ(fw.calls(Service::locate_protocol), c.locate_calls);
    // The event lives in one temporary pool buffer that must be freed after a successful call too.
    EXPECT_EQ(fw.calls(Service::allocate_pool), 1u);
    EXPECT_EQ(fw.calls(Service::free_pool), 1u);
    EXPECT_TRUE(fw.pool_allocations().empty());
    EXPECT_EQ(fw.console_text(), "");
  }
}

// A machine without either protocol is an ordinary case, so there is a status but no warning. The
// exact call log also shows that no event buffer is allocated before a protocol has been found.
TEST_F(ExtendPcr, NeitherProtocolIsUnsupportedSilently) {
  TestFirmware fw;
  EXPECT_EQ(extend_pcr_with_tagged_event(0x1000, 16, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.call_log, (std::vector<Service>{Service::locate_protocol, Service::locate_protocol}));
  EXPECT_TRUE(fw.measurements.empty());
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(ExtendPcr, FailingServices) {
  struct Case {
    const char* name;
    bool tcg2;  // else the CC protocol alone
    Service failing;
    EFI_STATUS status;
    uint32_t index;
    const char* warning;
    // The counts include the call that fails. A failed mapping comes before the allocation, so it
    // expects 0 of each; a refused allocation counts as 1 with nothing to free; a failed
    // HashLogExtendEvent has been recorded as a measurement and its buffer must still be freed.
    uint32_t allocations, frees, measurements;
  };
  const Case cases[] = {
      {"MapPcrToMrIndex", false, Service::cc_map_pcr_to_mr_index, EFI_DEVICE_ERROR, 1,
       "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n", 0, 0, 0},
      {"AllocatePool", true, Service::allocate_pool, EFI_OUT_OF_RESOURCES, 0,
       "EFI stub: WARNING: Failed to measure data for event 0: 0x80000009\r\n", 1, 0, 0},
      {"AllocatePool, cc", false, Service::allocate_pool, EFI_OUT_OF_RESOURCES, 1,
       "EFI stub: WARNING: Failed to measure data for event 1: 0x80000009\r\n", 1, 0, 0},
      {"TCG2 HashLogExtendEvent", true, Service::tcg2_hash_log_extend_event, EFI_VOLUME_FULL, 1,
       "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000b\r\n", 1, 1, 1},
      {"CC HashLogExtendEvent", false, Service::cc_hash_log_extend_event, EFI_DEVICE_ERROR, 0,
       "EFI stub: WARNING: Failed to measure data for event 0: 0x80000007\r\n", 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    if (c.tcg2) {
      fw.install_tcg2();
    } else {
      fw.install_cc_measurement();
    }
    fw.fail_next_call(c.failing, c.status);
    // The firmware's status comes back unchanged, and the same value appears in the warning
    // together with the event index.
    EXPECT_EQ(extend_pcr_with_tagged_event(0x2000, 30, c.index), c.status);
    EXPECT_EQ(fw.console_text(), c.warning);
    EXPECT_EQ(fw.calls(Service::allocate_pool), c.allocations);
    EXPECT_EQ(fw.calls(Service::free_pool), c.frees);
    EXPECT_EQ(fw.measurements.size(), c.measurements);
    EXPECT_TRUE(fw.pool_allocations().empty());
  }
}

// At level 4 the warning is suppressed, but the caller still receives the status. Hiding the text
// must not hide the failure.
TEST_F(ExtendPcr, WarningFollowsTheLogLevel) {
  TestFirmware fw;
  fw.install_tcg2();
  fw.fail_next_call(Service::tcg2_hash_log_extend_event, EFI_DEVICE_ERROR);
  stub_log_level = 4;
  EXPECT_EQ(extend_pcr_with_tagged_event(0x2000, 30, 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.console_text(), "");
  stub_log_level = 7;
}

}  // namespace
