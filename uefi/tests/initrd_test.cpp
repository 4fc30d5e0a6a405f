// The initial RAM disk: the firmware's RAM-disk device first (LoadFile2 on
// the vendor media path, measured), the "initrd=" files otherwise, and the
// record for the kernel.
#include "uefi/initrd.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "uefi/console.h"
#include "uefi/files.h"
#include "uefi/options.h"
#include "uefi/tests/byte_builders.h"
#include "uefi/tests/test_firmware.h"

namespace {

using Service = FirmwareService;

// The device path of the RAM-disk device, byte by byte: the vendor media
// node (type 4, subtype 3, length 20, the GUID in UEFI byte order) and the
// end node.
const std::vector<uint8_t> media_path = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                         0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};

// This is the highest address a 32-bit value can hold, so wherever it is passed the hard limit is
// the one that decides how high the pages may end.
constexpr uint32_t soft_limit = 0xFFFFFFFF;
// Pages below this are 0x80000000 to 0x83FFFFFF of the firmware's map.
constexpr uint32_t hard_limit = 0x84000000;

// The expected texts end in a plain "\n" because they are compared with console_messages();
// console_text(), used in measure_test.cpp, is compared with "\r\n" endings instead.
const char* const loaded_message = "EFI stub: Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path\n";
const char* const measured_message = "EFI stub: Measured initrd data into PCR 9\n";
const char* const files_message = "EFI stub: Loaded initrd from command line option\n";

// Builds the line expected last after a failure. The status appears as unpadded hex, and the cast
// gives %x the unsigned int it requires. The longest result takes 42 characters up to and
// including "0x", 8 digits, the newline and the NUL, 52 bytes in all, so the 64-byte buffer does
// not truncate it.
std::string failure_message(EFI_STATUS status) {
  char text[64];
  snprintf(text, sizeof text, "EFI stub: ERROR: Failed to load initrd: 0x%x\n", static_cast<unsigned>(status));
  return text;
}

// The address of the end node inside the stub's own constant path. LocateDevicePath moves the
// caller's pointer past the nodes it matched, so LoadFile must be handed this very pointer, and
// the tests compare addresses rather than bytes.
const void* end_of_media_path() {
  return reinterpret_cast<const uint8_t*>(&initrd_media_device_path) + offsetof(initrd_media_path, end);
}

class InitialRamdisk : public ::testing::Test {
 protected:
  // These globals outlive a single test, so each test starts from known values. Level 7 lets the
  // informational lines through, which the exact console comparisons need.
  void SetUp() override {
    stub_log_level = 7;
    option_noinitrd = 0;
    text_to_path_protocol = nullptr;
  }
  // Clears the globals again for tests outside this fixture, which do not run its SetUp. The log
  // level is not restored here, so a test that lowers it has to set it back itself.
  void TearDown() override {
    option_noinitrd = 0;
    text_to_path_protocol = nullptr;
  }
};

// The record installed under the GUID, checked against the expected RAM disk.
void expect_record(TestFirmware& fw, const initrd_record* out, uint32_t size) {
  auto* record = static_cast<initrd_record*>(fw.configuration_table(TAVIK_EFI_INITRD_MEDIA_GUID));
  // A fatal assertion in a helper returns from the helper alone. Callers therefore wrap the call
  // in ASSERT_NO_FATAL_FAILURE, which stops them before they read out->base through a null
  // pointer.
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(out, record);
  const PoolAllocation* pool = fw.pool_allocation(record);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->size, 8u);
  EXPECT_EQ(pool->type, EfiLoaderData);
  EXPECT_EQ(record->size, size);
}

// The vector takes its length from sizeof, so padding inside or after the nodes fails the
// comparison as well as a wrong byte: the whole structure has to be the 20-byte vendor node
// followed by the 4-byte end node.
TEST_F(InitialRamdisk, MediaDevicePathBytes) {
  std::vector<uint8_t> bytes(sizeof initrd_media_device_path);
  memcpy(bytes.data(), &initrd_media_device_path, bytes.size());
  EXPECT_EQ(bytes, media_path);
}

TEST_F(InitialRamdisk, FromTheDevice) {
  struct Case {
    const char* name;
    bool tcg2;
    uint32_t contents;     // bytes of the RAM disk
    uint32_t loaded_size;  // what the load reports (0: the contents' size)
    uint32_t record_size;
    uint64_t pages;
  };
  // Pages follow the answer to the size query and are rounded up: 5000 bytes take 2 pages, 4096
  // take exactly 1. In the last case the query says 9000, so 3 pages are allocated and kept, while
  // the record and the measurement use the 3000 bytes that the load reported.
  const Case cases[] = {
      {"measured", true, 5000, 0, 5000, 2},
      {"without a TPM", false, 5000, 0, 5000, 2},
      {"one page exactly", true, 4096, 0, 4096, 1},
      {"load reports fewer bytes", true, 9000, 3000, 3000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    if (c.tcg2) fw.install_tcg2();
    fw.install_load_file2(media_path);
    fw.load_file2_contents = pattern(c.contents, 3);
    fw.load_file2_loaded_size = c.loaded_size;
    // Present but ignored: the device comes first.
    fw.add_file(fw.add_image_volume(), u"other.img", pattern(100, 9));
    fw.set_load_options(u"initrd=other.img");

    initrd_record* out = nullptr;
    EXPECT_EQ(load_initial_ramdisk(&fw.loaded_image, soft_limit, hard_limit, &out), EFI_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(expect_record(fw, out, c.record_size));

    ASSERT_EQ(fw.page_allocations().size(), 1u);
    const PageAllocation pages = fw.page_allocations()[0];
    EXPECT_EQ(pages.address, out->base);
    EXPECT_EQ(pages.pages, c.pages);
    EXPECT_EQ(pages.type, EfiLoaderData);
    EXPECT_LE(pages.address + pages.pages * 4096, uint64_t{hard_limit});
    // The record is the one pool buffer left. With a TPM present, the buffer built for the
    // measured event must have been freed by now.
    EXPECT_EQ(fw.pool_allocations().size(), 1u);
    // For the case that loads 3000 of 9000 bytes, this relies on pattern() giving the same leading
    // bytes for both lengths.
    EXPECT_EQ(bytes_at(out->base, c.record_size), pattern(c.record_size, 3));

    // A size query without buffer, then the load into the pages; both get
    // the rest of the path that LocateDevicePath left: its end node.
    ASSERT_EQ(fw.load_file_calls.size(), 2u);
    EXPECT_EQ(fw.load_file_calls[0].file_path, end_of_media_path());
    EXPECT_EQ(fw.load_file_calls[0].boot_policy, 0);
    EXPECT_EQ(fw.load_file_calls[0].buffer_size, 0u);
    EXPECT_EQ(fw.load_file_calls[0].buffer, 0u);
    EXPECT_EQ(fw.load_file_calls[1].file_path, end_of_media_path());
    EXPECT_EQ(fw.load_file_calls[1].boot_policy, 0);
    // The load is offered the size from the query, not the page-rounded room: 5000 for the first
    // case, not 8192.
    EXPECT_EQ(fw.load_file_calls[1].buffer_size, c.contents);
    EXPECT_EQ(fw.load_file_calls[1].buffer, out->base);

    // The measurement covers the final bytes in place, so its length is the record's size, 3000
    // and not 9000 in the last case. The "Loaded" line comes before the "Measured" one because
    // measuring needs the data in memory.
    if (c.tcg2) {
      ASSERT_EQ(fw.measurements.size(), 1u);
      EXPECT_EQ(fw.measurements[0].data_address, out->base);
      EXPECT_EQ(fw.measurements[0].data_length, c.record_size);
      EXPECT_EQ(fw.console_messages(), std::string(loaded_message) + measured_message);
    } else {
      // Without a measurement protocol the load still succeeds and prints no warning:
      // extend_pcr_with_tagged_event answers EFI_UNSUPPORTED silently, as measure_test.cpp checks.
      EXPECT_TRUE(fw.measurements.empty());
      EXPECT_EQ(fw.console_messages(), loaded_message);
    }
    EXPECT_TRUE(fw.file_opens.empty());
  }
}

// Measuring is best effort. The device error from the TPM turns into a warning in place of the
// "Measured" line, while the status stays EFI_SUCCESS and the record is installed as usual. Event
// 0 in the warning is the index of the initrd event.
TEST_F(InitialRamdisk, FailedMeasurementChangesNothingElse) {
  TestFirmware fw;
  fw.install_tcg2();
  fw.fail_next_call(Service::tcg2_hash_log_extend_event, EFI_DEVICE_ERROR);
  fw.install_load_file2(media_path);
  fw.load_file2_contents = pattern(300, 1);
  initrd_record* out = nullptr;
  EXPECT_EQ(load_initial_ramdisk(&fw.loaded_image, soft_limit, hard_limit, &out), EFI_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(expect_record(fw, out, 300));
  EXPECT_EQ(fw.console_messages(),
            std::string(loaded_message) + "EFI stub: WARNING: Failed to measure data for event 0: 0x80000007\n");
}

// The device is present and has contents, so an empty call log proves that the option is tested
// before any firmware service is called. The result is success with a null record, which a caller
// must be ready to accept.
TEST_F(InitialRamdisk, NoinitrdLooksNothingUp) {
  TestFirmware fw;
  fw.install_load_file2(media_path);
  fw.load_file2_contents = pattern(100, 1);
  option_noinitrd = 1;
  initrd_record* out = nullptr;
  EXPECT_EQ(load_initial_ramdisk(&fw.loaded_image, soft_limit, hard_limit, &out), EFI_SUCCESS);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(fw.call_log.empty());
  EXPECT_EQ(fw.console_messages(), "");
}

// The files named with "initrd=" when the device or its pages are not
// found: a.img and b.img on the image's volume, one RAM disk, not measured.
TEST_F(InitialRamdisk, FromTheFiles) {
  struct Case {
    const char* name;
    bool device;          // a RAM-disk device exists
    bool null_interface;  // its LoadFile2 is installed with a null interface
    // EFI_NOT_FOUND is what opens the way to the files. The same services failing with another
    // status end the load with that status, as the Failures test shows for LocateDevicePath and
    // HandleProtocol.
    Service failing;      // fails once with EFI_NOT_FOUND
    uint32_t soft, hard;  // the limits given
    uint64_t highest;     // the pages end at or below this
  };
  // In the last case both limits have free memory below them, since the map starts at 0x80000000.
  // Pages taken from the top under the hard limit would end near 0x84000000, so ending at or below
  // 0x82000000 shows that the soft limit was tried first.
  const Case cases[] = {
      {"no device", false, false, Service::count, soft_limit, hard_limit, hard_limit},
      {"device path not found", true, false, Service::locate_device_path, soft_limit, hard_limit, hard_limit},
      {"no LoadFile2 on the handle", true, false, Service::handle_protocol, soft_limit, hard_limit, hard_limit},
      {"LoadFile2 without an interface", true, true, Service::count, soft_limit, hard_limit, hard_limit},
      {"no pages for the device", true, false, Service::allocate_pages, soft_limit, hard_limit, hard_limit},
      {"soft limit below the hard one", false, false, Service::count, 0x82000000, hard_limit, 0x82000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    // The TPM is installed on purpose: the empty measurement list below then means that files are
    // not measured, not that there was nothing to measure with.
    fw.install_tcg2();
    if (c.device) {
      const EFI_HANDLE device = fw.install_load_file2(media_path);
      if (c.null_interface) fw.install_protocol(device, EFI_LOAD_FILE2_PROTOCOL_GUID, nullptr);
      // The 700 bytes differ from the 5000 of the files, so a record filled from the device would
      // fail the size check.
      fw.load_file2_contents = pattern(700, 5);
    }
    // Service::count stands for no injected failure. Just the first call fails, so in the case
    // without pages for the device the later allocation for the files succeeds.
    if (c.failing != Service::count) fw.fail_call(c.failing, 1, EFI_NOT_FOUND);
    EFI_HANDLE volume = fw.add_image_volume();
    fw.add_file(volume, u"a.img", pattern(3000, 1));
    fw.add_file(volume, u"b.img", pattern(2000, 2));
    fw.set_load_options(u"console=ttyAMA0 initrd=a.img initrd=b.img");

    initrd_record* out = nullptr;
    EXPECT_EQ(load_initial_ramdisk(&fw.loaded_image, c.soft, c.hard, &out), EFI_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(expect_record(fw, out, 5000));
    // The files are joined in option order without padding between them: b.img starts at offset
    // 3000, not at the next page boundary. Together they are 5000 bytes, hence one allocation of 2
    // pages.
    EXPECT_EQ(bytes_at(out->base, 5000), joined({pattern(3000, 1), pattern(2000, 2)}));

    ASSERT_EQ(fw.page_allocations().size(), 1u);
    const PageAllocation pages = fw.page_allocations()[0];
    EXPECT_EQ(pages.address, out->base);
    EXPECT_EQ(pages.pages, 2u);
    EXPECT_LE(pages.address + pages.pages * 4096, c.highest);
    EXPECT_EQ(fw.pool_allocations().size(), 1u);

    EXPECT_TRUE(fw.measurements.empty());
    EXPECT_EQ(fw.console_messages(), files_message);
  }
}

// Having nothing to load counts as success: no record, no table, no allocation and no message.
// Files whose total is 0 bytes belong here, unlike a device of 0 bytes, which the Failures test
// expects to end with EFI_INVALID_PARAMETER.
TEST_F(InitialRamdisk, NothingToLoad) {
  struct Case {
    const char* name;
    bool loaded_image;
    const char16_t* options;
  };
  const Case cases[] = {
      {"no initrd= option", true, u"console=ttyAMA0 quiet"},
      {"no loaded image", false, u"initrd=a.img"},
      {"only an empty file", true, u"initrd=empty.img"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    EFI_HANDLE volume = fw.add_image_volume();
    fw.add_file(volume, u"a.img", pattern(10, 1));
    fw.add_file(volume, u"empty.img", {});
    fw.set_load_options(c.options);
    initrd_record* out = nullptr;
    // Load options are set in every case, but with a null image there is no way to reach them, so
    // even a valid "initrd=a.img" has no effect.
    EXPECT_EQ(load_initial_ramdisk(c.loaded_image ? &fw.loaded_image : nullptr, soft_limit, hard_limit, &out),
              EFI_SUCCESS);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(fw.configuration_table(TAVIK_EFI_INITRD_MEDIA_GUID), nullptr);
    EXPECT_TRUE(fw.page_allocations().empty());
    EXPECT_TRUE(fw.pool_allocations().empty());
    EXPECT_EQ(fw.console_messages(), "");
    // The check is limited to this case because the one with an empty file has to open that file
    // to learn its size.
    if (!c.loaded_image) {
      EXPECT_TRUE(fw.file_opens.empty());
    }
  }
}

// Every failure: its status, the messages, nothing left allocated or
// installed, and no fall-back to the files once the device was taken.
TEST_F(InitialRamdisk, Failures) {
  struct Case {
    const char* name;
    bool device;
    Service failing;  // Service::count: none injected
    uint32_t n;       // its n-th call
    EFI_STATUS injected;
    uint32_t contents;     // the device's bytes
    // Setting this apart from the contents lets a case announce a size that the device could not
    // really deliver, such as 0xFFFFFFFF.
    uint32_t query_size;   // the device's size query answer (0: the contents' size)
    uint32_t loaded_size;  // the device's load answer (0: the contents' size)
    uint32_t hard;
    const char* options;  // "initrd=" files a.img (3000 bytes) and b.img present
    EFI_STATUS status;
    std::string messages;  // before the failure message
    // Tells how far the device path got: 0 when the lookup failed, 1 when the size query or the
    // page allocation failed, 2 once the load itself was attempted.
    uint32_t load_files;   // LoadFile calls
  };
  const std::string loaded = loaded_message;
  // A size query has to answer EFI_BUFFER_TOO_SMALL, so success and other errors both become
  // EFI_LOAD_ERROR. The limit 0x80000FFF leaves one page, but 5000 bytes need two. A size of
  // 0xFFFFFFFF must round up to 0x100000 pages; adding 4095 in 32 bits would wrap to 0xFFE and
  // give none. A load that reports 0xFFFFF000 after 4096 were requested is rejected. No TPM is
  // installed, so no event buffer is allocated and the first AllocatePool call is the one for the
  // record.
  const Case cases[] = {
      {"LocateDevicePath", true, Service::locate_device_path, 1, EFI_DEVICE_ERROR, 5000, 0, 0, hard_limit, "a",
       EFI_DEVICE_ERROR, "", 0},
      {"HandleProtocol", true, Service::handle_protocol, 1, EFI_OUT_OF_RESOURCES, 5000, 0, 0, hard_limit, "a",
       EFI_OUT_OF_RESOURCES, "", 0},
      {"size query answers success", true, Service::load_file2_load_file, 1, EFI_SUCCESS, 5000, 0, 0, hard_limit, "a",
       EFI_LOAD_ERROR, "", 1},
      {"size query fails", true, Service::load_file2_load_file, 1, EFI_DEVICE_ERROR, 5000, 0, 0, hard_limit, "a",
       EFI_LOAD_ERROR, "", 1},
      {"no room below the hard limit", true, Service::count, 0, 0, 5000, 0, 0, 0x80000FFF, "a", EFI_OUT_OF_RESOURCES,
       "", 1},
      {"size query reports 4 GiB - 1", true, Service::count, 0, 0, 5000, 0xFFFFFFFF, 0, hard_limit, "a",
       EFI_OUT_OF_RESOURCES, "", 1},
      {"device of 0 bytes", true, Service::count, 0, 0, 0, 0, 0, hard_limit, "", EFI_INVALID_PARAMETER, "", 1},
      {"load fails", true, Service::load_file2_load_file, 2, EFI_DEVICE_ERROR, 5000, 0, 0, hard_limit, "a",
       EFI_LOAD_ERROR, "", 2},
      {"load reports more than was asked for", true, Service::count, 0, 0, 5000, 4096, 0xFFFFF000, hard_limit, "a",
       EFI_LOAD_ERROR, "", 2},
      {"record allocation", true, Service::allocate_pool, 1, EFI_OUT_OF_RESOURCES, 5000, 0, 0, hard_limit, "a",
       EFI_OUT_OF_RESOURCES, loaded, 2},
      {"record allocation, load reported fewer bytes", true, Service::allocate_pool, 1, EFI_OUT_OF_RESOURCES, 5000, 0,
       10, hard_limit, "a", EFI_OUT_OF_RESOURCES, loaded, 2},
      {"record installation", true, Service::install_configuration_table, 1, EFI_OUT_OF_RESOURCES, 5000, 0, 0,
       hard_limit, "a", EFI_OUT_OF_RESOURCES, loaded, 2},
      {"file not found", false, Service::count, 0, 0, 5000, 0, 0, hard_limit, "missing", EFI_NOT_FOUND,
       "EFI stub: ERROR: Failed to open file: missing.img\n", 0},
      {"file read fails", false, Service::file_read, 1, EFI_DEVICE_ERROR, 5000, 0, 0, hard_limit, "a", EFI_DEVICE_ERROR,
       "EFI stub: ERROR: Failed to read file\n", 0},
      {"record allocation after the files", false, Service::allocate_pool, 1, EFI_OUT_OF_RESOURCES, 5000, 0, 0,
       hard_limit, "a", EFI_OUT_OF_RESOURCES, files_message, 0},
      {"record installation after the files", false, Service::install_configuration_table, 1, EFI_INVALID_PARAMETER,
       5000, 0, 0, hard_limit, "a", EFI_INVALID_PARAMETER, files_message, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    if (c.device) {
      fw.install_load_file2(media_path);
      fw.load_file2_contents = pattern(c.contents, 1);
      fw.load_file2_query_size = c.query_size;
      fw.load_file2_loaded_size = c.loaded_size;
    }
    if (c.failing != Service::count) fw.fail_call(c.failing, c.n, c.injected);
    EFI_HANDLE volume = fw.add_image_volume();
    fw.add_file(volume, u"a.img", pattern(3000, 1));
    std::u16string options = u"initrd=";
    // Widens the name one character at a time, which suits plain ASCII. "a" becomes
    // "initrd=a.img", "missing" becomes "initrd=missing.img", and the empty name becomes
    // "initrd=.img".
    for (const char* p = c.options; *p != 0; ++p) options += static_cast<char16_t>(*p);
    options += u".img";
    fw.set_load_options(options);

    initrd_record* out = nullptr;
    EXPECT_EQ(load_initial_ramdisk(&fw.loaded_image, soft_limit, c.hard, &out), c.status);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(fw.configuration_table(TAVIK_EFI_INITRD_MEDIA_GUID), nullptr);
    // Pages must be released by the size they were allocated for. Where the load reported 10 of
    // 5000 bytes, freeing by the reported size would return one page and leave the second
    // allocated.
    EXPECT_TRUE(fw.page_allocations().empty());
    EXPECT_TRUE(fw.pool_allocations().empty());
    // When the record fails, the "Loaded" line is already out, so it precedes the error.
    EXPECT_EQ(fw.console_messages(), c.messages + failure_message(c.status));
    EXPECT_EQ(fw.load_file_calls.size(), c.load_files);
    // The device, once found with pages, rules out the files.
    if (c.device) {
      EXPECT_TRUE(fw.file_opens.empty());
    }
  }
}

// At level 4 the "Loaded" line disappears but the error is still printed. The call also passes a
// null record pointer, so the failure path must cope without one.
TEST_F(InitialRamdisk, ErrorShownAfterQuietInfoHidden) {
  TestFirmware fw;
  fw.install_load_file2(media_path);
  fw.load_file2_contents = pattern(100, 1);
  fw.fail_next_call(Service::install_configuration_table, EFI_OUT_OF_RESOURCES);
  stub_log_level = 4;
  EXPECT_EQ(load_initial_ramdisk(&fw.loaded_image, soft_limit, hard_limit, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.console_messages(), failure_message(EFI_OUT_OF_RESOURCES));
  // TearDown leaves the level alone, so it is put back here.
  stub_log_level = 7;
}

// The out pointer is optional. Without it the record can still be found in the configuration
// table, which is where the test reads it.
TEST_F(InitialRamdisk, NullRecordPointerStillInstalls) {
  TestFirmware fw;
  fw.install_load_file2(media_path);
  fw.load_file2_contents = pattern(100, 1);
  EXPECT_EQ(load_initial_ramdisk(&fw.loaded_image, soft_limit, hard_limit, nullptr), EFI_SUCCESS);
  auto* record = static_cast<initrd_record*>(fw.configuration_table(TAVIK_EFI_INITRD_MEDIA_GUID));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->size, 100u);
  EXPECT_EQ(record->base, fw.page_allocations()[0].address);
}

}  // namespace
