// Kernel placement, against the test firmware.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "uefi/console.h"
#include "uefi/placement.h"
#include "uefi/tests/test_firmware.h"

// The image's record of its kernel, for every host test that reserves the
// kernel region: the sample kernel's figures unless a test sets others.
uint32_t host_unpacked_size = 15304232;
uint32_t host_kernel_bss_size = 372392;

// The code under test gets the kernel's figures from this and the next function by their C names;
// here they return plain globals, so a test can set sizes of its own before it calls.
extern "C" uint32_t image_unpacked_size() {
  return host_unpacked_size;
}

extern "C" uint32_t image_kernel_bss_size() {
  return host_kernel_bss_size;
}

namespace {

using Service = FirmwareService;

// Outputs start with this value, so one that a failed call has written to shows.
constexpr uint32_t untouched = 0x5a5a5a5a;
constexpr uint64_t mib = 0x100000;
// From the kernel address to the end of the reserve.
constexpr uint32_t kernel_room = 0x2000000 - 0x5000;

const char no_kernel_memory[] = "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n";

// Takes a size in bytes and stores it in 4 KiB pages, so 64 MiB becomes 0x4000; a part of a page
// would be dropped. Passing an attribute replaces write-back rather than adding to it.
MapEntry conventional(uint64_t start, uint64_t bytes, uint64_t attribute = EFI_MEMORY_WB) {
  return {EfiConventionalMemory, start, bytes >> 12, attribute};
}

class Placement : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_log_level = 7;
    host_unpacked_size = 15304232;
    host_kernel_bss_size = 372392;
  }
  // The kernel figures serve other host tests too, whose fixtures need not reset them, so they are
  // put back here as well as in SetUp().
  void TearDown() override {
    stub_log_level = 7;
    host_unpacked_size = 15304232;
    host_kernel_bss_size = 372392;
  }
};

struct Region {
  uint32_t image_address = untouched;
  uint32_t image_size = untouched;
  uint32_t reserve_address = untouched;
  uint32_t reserve_size = untouched;
};

EFI_STATUS reserve(Region& r) {
  return reserve_kernel_region(&r.image_address, &r.image_size, &r.reserve_address, &r.reserve_size);
}

// ---- reserve_kernel_region -------------------------------------------------------------

TEST_F(Placement, ReserveCutOutOfTheFirstFitBlock) {
  struct Case {
    uint32_t block;  // where the first fit lands
    uint32_t reserve;
    uint32_t kernel;
    uint32_t frees;  // FreePages calls
    const char* console;
  };
  // The claim is 0x2200 pages, 2 MiB more than the reserve, so that a fitting start can be found
  // in it. The reserve begins 0x3000 past a 2 MiB boundary and the kernel 0x5000 further on. A
  // block at 0x80001000 gives back 2 pages in front and 0x1FE behind; at 0x80003000 nothing is in
  // front, so one free is enough; at 0x80004000 that offset is already passed, so the next
  // boundary, 0x80200000, is used and the console says so.
  const Case cases[] = {
      {0x80001000, 0x80003000, 0x80008000, 2, ""},
      {0x80003000, 0x80003000, 0x80008000, 1, ""},
      {0x80004000, 0x80203000, 0x80208000, 2,
       "EFI stub: Free memory starts at 0x80004000, setting kernel_base to 0x80200000\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    TestFirmware fw;
    fw.back_page_allocations = false;
    fw.set_memory_map({conventional(c.block, 64 * mib)});

    Region r;
    ASSERT_EQ(reserve(r), EFI_SUCCESS);
    EXPECT_EQ(r.image_address, c.kernel);
    // On success the image size is set to 0, not to the size of the unpacked kernel.
    EXPECT_EQ(r.image_size, 0u);
    EXPECT_EQ(r.reserve_address, c.reserve);
    EXPECT_EQ(r.reserve_size, 0x2000000u);
    // Only the reserve stays claimed: the parts in front and behind went back.
    EXPECT_EQ(fw.page_allocations(), (std::vector<PageAllocation>{{c.reserve, 0x2000, EfiLoaderData}}));
    EXPECT_EQ(fw.calls(Service::allocate_pages), 1u);
    EXPECT_EQ(fw.calls(Service::free_pages), c.frees);
    EXPECT_TRUE(fw.pool_allocations().empty());
    EXPECT_EQ(fw.console_text(), c.console);
  }
}

TEST_F(Placement, DebugMessageNamesKernelAndReserve) {
  TestFirmware fw;
  fw.back_page_allocations = false;
  fw.set_memory_map({conventional(0x80001000, 64 * mib)});
  // The same block as in the first case above, which prints nothing at level 7; at level 10 the
  // debug line comes out.
  stub_log_level = 10;
  Region r;
  ASSERT_EQ(reserve(r), EFI_SUCCESS);
  EXPECT_EQ(fw.console_text(), "EFI stub: DEBUG: image addr == 0x80008000, reserve_addr == 0x80003000\r\n");
}

TEST_F(Placement, RefusedFreesAreIgnored) {
  TestFirmware fw;
  fw.back_page_allocations = false;
  fw.set_memory_map({conventional(0x80001000, 64 * mib)});
  // Both frees are refused, yet the call succeeds with the same addresses. The claim then stays
  // whole, 0x2200 pages from 0x80001000, instead of shrinking to the 0x2000 of the reserve.
  fw.fail_calls_from(Service::free_pages, 1, EFI_INVALID_PARAMETER);
  Region r;
  ASSERT_EQ(reserve(r), EFI_SUCCESS);
  EXPECT_EQ(r.reserve_address, 0x80003000u);
  EXPECT_EQ(fw.calls(Service::free_pages), 2u);
  EXPECT_EQ(fw.page_allocations(), (std::vector<PageAllocation>{{0x80001000, 0x2200, EfiLoaderData}}));
}

TEST_F(Placement, ReserveFailuresClaimNothing) {
  struct Case {
    const char* name;
    std::vector<MapEntry> map;
    Service service;  // count == no injected failure
    uint32_t call;
    EFI_STATUS injected;
    EFI_STATUS status;
  };
  const std::vector<MapEntry> room = {conventional(0x80000000, 64 * mib)};
  // The claim needs 34 MiB in one descriptor: 34 MiB less a page is too small, and so are the 32
  // MiB beside the hot-pluggable range. A failing size query is turned into EFI_LOAD_ERROR, while
  // a failing pool allocation or map read comes through with its own status.
  const Case cases[] = {
      {"no descriptor large enough", {conventional(0x80000000, 34 * mib - 0x1000)}, Service::count, 0, 0,
       EFI_NOT_FOUND},
      {"only room is hot-pluggable",
       {conventional(0x80000000, 32 * mib), conventional(0x90000000, 64 * mib, EFI_MEMORY_HOT_PLUGGABLE)},
       Service::count, 0, 0, EFI_NOT_FOUND},
      {"every claim refused", room, Service::allocate_pages, 1, EFI_NOT_FOUND, EFI_NOT_FOUND},
      {"size query fails", room, Service::get_memory_map, 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
      {"snapshot pool refused", room, Service::allocate_pool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
      {"map read fails", room, Service::get_memory_map, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    fw.back_page_allocations = false;
    fw.set_memory_map(c.map);
    if (c.service != Service::count) {
      fw.fail_call(c.service, c.call, c.injected);
    }
    Region r;
    EXPECT_EQ(reserve(r), c.status);
    // On failure none of the four outputs is written, and neither the claim nor the snapshot of
    // the map is left behind; every row ends in the same console line.
    EXPECT_EQ(r.image_address, untouched);
    EXPECT_EQ(r.image_size, untouched);
    EXPECT_EQ(r.reserve_address, untouched);
    EXPECT_EQ(r.reserve_size, untouched);
    EXPECT_TRUE(fw.page_allocations().empty());
    EXPECT_TRUE(fw.pool_allocations().empty());
    EXPECT_EQ(fw.console_text(), no_kernel_memory);
  }
}

TEST_F(Placement, KernelLargerThanTheReserveIsRefusedBeforeAnyClaim) {
  struct Case {
    const char* name;
    uint32_t unpacked;
    uint32_t bss;
    bool fits;
  };
  // The room is 0x2000000 - 0x5000 = 0x1FFB000 bytes, and an exact fit is accepted. In the last
  // row 0x1000 + 0xFFFFF000 is 2^32, which is 0 in 32 bits and would pass as a kernel of no size,
  // so the check has to hold without that wrap.
  const Case cases[] = {
      {"image fills the room", kernel_room, 0, true},
      {"image and zero-initialised data fill it", kernel_room - 0x1000, 0x1000, true},
      {"image one byte too large", kernel_room + 1, 0, false},
      {"zero-initialised data one byte too large", kernel_room - 0x1000, 0x1001, false},
      {"sum wraps in 32 bits", 0x1000, 0xFFFFF000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    fw.back_page_allocations = false;
    host_unpacked_size = c.unpacked;
    host_kernel_bss_size = c.bss;
    Region r;
    if (c.fits) {
      EXPECT_EQ(reserve(r), EFI_SUCCESS);
      // Ties kernel_room to the real result: from the kernel address to the end of the reserve
      // there are exactly as many bytes as the two sizes add up to.
      EXPECT_EQ(r.reserve_address + r.reserve_size - r.image_address, c.unpacked + c.bss);
      continue;
    }
    // The size check comes before the memory map is read, so a kernel that cannot fit costs no
    // firmware memory.
    EXPECT_EQ(reserve(r), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(r.image_address, untouched);
    EXPECT_EQ(r.reserve_size, untouched);
    // Only the console was called.
    EXPECT_EQ(fw.calls_among({Service::get_memory_map, Service::allocate_pool, Service::allocate_pages}),
              std::vector<Service>{});
    EXPECT_EQ(fw.console_text(), no_kernel_memory);
  }
}

// ---- allocate_first_fit_above ----------------------------------------------------------

TEST_F(Placement, FirstFitWalk) {
  struct Case {
    const char* name;
    std::vector<MapEntry> map;
    uint32_t size;
    uint32_t alignment;
    uint32_t minimum;
    EFI_STATUS status;
    uint32_t address;
    uint64_t pages;
  };
  // The walk takes the first descriptor in map order that fits, after raising its start to the
  // minimum and then to the alignment, which is at least a page. A minimum of 0x80000800 gives
  // 0x80001000; 0x80100001 becomes 0x80101000 and leaves 0xFF000 bytes, too few for 0x100000. A
  // size of 0x1001 takes two pages. The claim must end at or below 4 GiB: 0xFDE00000 + 0x2200000
  // is exactly 0x100000000 and passes, while 0xFF000000 has just 16 MiB below the limit.
  const Case cases[] = {
      {"first in map order, not the lowest",
       {conventional(0x90000000, 64 * mib), conventional(0x80000000, 64 * mib)}, 0x2200000, 0x1000, 0,
       EFI_SUCCESS, 0x90000000, 0x2200},
      {"only conventional memory",
       {{EfiBootServicesData, 0x80000000, 0x4000, EFI_MEMORY_WB}, conventional(0x90000000, 64 * mib)},
       0x100000, 0x1000, 0, EFI_SUCCESS, 0x90000000, 0x100},
      {"hot-pluggable memory is never used",
       {conventional(0x80000000, 64 * mib, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE)}, 0x100000, 0x1000, 0,
       EFI_NOT_FOUND, 0, 0},
      {"too few pages", {conventional(0x80000000, 0x1000), conventional(0x90000000, 0x2000)}, 0x1001, 0x1000, 0,
       EFI_SUCCESS, 0x90000000, 2},
      {"used from the minimum on", {conventional(0x80000000, 64 * mib)}, 0x100000, 0x1000, 0x80123000,
       EFI_SUCCESS, 0x80123000, 0x100},
      {"start rounded up to the alignment", {conventional(0x80001000, 64 * mib)}, 0x100000, 0x200000, 0,
       EFI_SUCCESS, 0x80200000, 0x100},
      {"alignment raised to a page", {conventional(0x80000000, 64 * mib)}, 0x1000, 0x10, 0x80000800,
       EFI_SUCCESS, 0x80001000, 1},
      {"aligned start leaves too little",
       {conventional(0x80001000, 2 * mib), conventional(0x90000000, 2 * mib)}, 0x200000, 0x200000, 0,
       EFI_SUCCESS, 0x90000000, 0x200},
      {"minimum leaves too little", {conventional(0x80000000, 2 * mib)}, 0x100000, 0x1000, 0x80100001,
       EFI_NOT_FOUND, 0, 0},
      {"above 4 GiB is passed over",
       {conventional(0x100000000ull, 64 * mib), conventional(0x80000000, 64 * mib)}, 0x2200000, 0x1000, 0,
       EFI_SUCCESS, 0x80000000, 0x2200},
      {"straddling 4 GiB with too little below",
       {conventional(0xFF000000, 64 * mib), conventional(0x80000000, 64 * mib)}, 0x2200000, 0x1000, 0,
       EFI_SUCCESS, 0x80000000, 0x2200},
      {"straddling 4 GiB with room below", {conventional(0xF0000000, 512 * mib)}, 0x2200000, 0x1000, 0,
       EFI_SUCCESS, 0xF0000000, 0x2200},
      {"ending at 4 GiB exactly", {conventional(0xFDE00000, 34 * mib)}, 0x2200000, 0x1000, 0, EFI_SUCCESS,
       0xFDE00000, 0x2200},
      {"nothing below 4 GiB", {conventional(0x100000000ull, 64 * mib)}, 0x1000, 0x1000, 0, EFI_NOT_FOUND, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    fw.back_page_allocations = false;
    fw.set_memory_map(c.map);

    uint32_t address = untouched;
    EXPECT_EQ(allocate_first_fit_above(c.size, c.alignment, &address, c.minimum), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(address, c.address);
      EXPECT_EQ(fw.page_allocations(), (std::vector<PageAllocation>{{c.address, c.pages, EfiLoaderData}}));
    } else {
      EXPECT_EQ(address, untouched);
      EXPECT_TRUE(fw.page_allocations().empty());
    }
    // The snapshot of the walk is gone.
    EXPECT_TRUE(fw.pool_allocations().empty());
    EXPECT_EQ(fw.console_text(), "");
  }
}

TEST_F(Placement, RefusedDescriptorIsPassedOver) {
  TestFirmware fw;
  fw.back_page_allocations = false;
  fw.set_memory_map({conventional(0x80000000, 64 * mib), conventional(0x90000000, 64 * mib)});
  // The first descriptor fits but the firmware refuses the claim; this must move the walk on to
  // the next one instead of ending it with that status.
  fw.fail_call(Service::allocate_pages, 1, EFI_NOT_FOUND);
  uint32_t address = untouched;
  EXPECT_EQ(allocate_first_fit_above(0x2200000, 0x1000, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0x90000000u);
  EXPECT_EQ(fw.calls(Service::allocate_pages), 2u);
  EXPECT_EQ(fw.page_allocations(), (std::vector<PageAllocation>{{0x90000000, 0x2200, EfiLoaderData}}));
  EXPECT_TRUE(fw.pool_allocations().empty());
}

// ---- move_image_to_allocation ----------------------------------------------------------

class MoveImage : public Placement {
 protected:
  // The image to move: host memory, so the copy can be checked.
  std::vector<uint8_t> image = std::vector<uint8_t>(0x1800);
  // The code under test takes 32-bit addresses, so the vector's memory has to lie below 4 GiB;
  // otherwise the cast would cut the address short.
  uint32_t image_address() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image.data())); }
  void SetUp() override {
    Placement::SetUp();
    for (size_t i = 0; i < image.size(); ++i) {
      // Seven is odd, so the pattern runs through 256 different bytes before it repeats, and a
      // copy shifted by a few bytes does not compare equal.
      image[i] = static_cast<uint8_t>(i * 7 + 1);
    }
  }
  bool copied_to(uint32_t address) const {
    return std::equal(image.begin(), image.end(), reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address)));
  }
};

TEST_F(MoveImage, InvalidArgumentsCallNothing) {
  TestFirmware fw;
  uint32_t address = image_address();
  // A null pointer, an empty image and an image one byte larger than its allocation are turned
  // away before a single firmware call.
  EXPECT_EQ(move_image_to_allocation(nullptr, 0x1800, 0x2000, 0x80000000, 0x1000, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(move_image_to_allocation(&address, 0, 0x2000, 0x80000000, 0x1000, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(move_image_to_allocation(&address, 0x2001, 0x2000, 0x80000000, 0x1000, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(address, image_address());
  EXPECT_TRUE(fw.call_log.empty());
}

TEST_F(MoveImage, CopiedToThePreferredAddressOrAFirstFitOne) {
  struct Case {
    const char* name;
    uint32_t preferred;
    uint32_t moved_to;
  };
  // The default map: 128 MiB of conventional memory at 0x80000000.
  const Case cases[] = {
      {"preferred address given", 0x80100000, 0x80100000},
      {"preferred address refused", 0x70000000, 0x80200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    uint32_t address = image_address();
    // The allocation size of 0x2001 takes 3 pages. The preferred address is used as given, though
    // 0x80100000 is neither a multiple of the 0x200000 alignment nor at or above the minimum; both
    // apply to the first fit alone. There 0x80100001 rounds up to 0x80200000. 0x70000000 lies
    // outside the map and is refused.
    EXPECT_EQ(move_image_to_allocation(&address, 0x1800, 0x2001, c.preferred, 0x200000, 0x80100001), EFI_SUCCESS);
    EXPECT_EQ(address, c.moved_to);
    EXPECT_TRUE(copied_to(c.moved_to));
    EXPECT_EQ(fw.page_allocations(), (std::vector<PageAllocation>{{c.moved_to, 3, EfiLoaderData}}));
    EXPECT_TRUE(fw.pool_allocations().empty());
  }
}

TEST_F(MoveImage, NoMemoryLeavesTheImageWhereItIs) {
  struct Case {
    const char* name;
    Service service;
    uint32_t call;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"no first fit", Service::count, 0, EFI_NOT_FOUND},
      {"snapshot fails", Service::allocate_pool, 1, EFI_OUT_OF_RESOURCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    // One page of memory is too little for the two that 0x2000 bytes need, and the preferred
    // address lies outside it, so both ways of finding room fail. In the second row the fallback
    // ends sooner, at the map snapshot, and its status is returned.
    fw.set_memory_map({conventional(0x80000000, 0x1000)});
    if (c.service != Service::count) {
      fw.fail_call(c.service, c.call, c.status);
    }
    uint32_t address = image_address();
    EXPECT_EQ(move_image_to_allocation(&address, 0x1800, 0x2000, 0x70000000, 0x1000, 0), c.status);
    EXPECT_EQ(address, image_address());
    EXPECT_TRUE(fw.page_allocations().empty());
    EXPECT_TRUE(fw.pool_allocations().empty());
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
  }
}

// ---- protect_image_region --------------------------------------------------------------

TEST_F(Placement, ProtectWithoutTheProtocolDoesNothing) {
  TestFirmware fw;
  protect_image_region(0x80000000, 0x10000, 0x6000);
  // The lookup is made once and its failure is not reported, so a missing protocol is not treated
  // as an error.
  EXPECT_EQ(fw.calls(Service::locate_protocol), 1u);
  EXPECT_TRUE(fw.memory_attribute_calls.empty());
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(Placement, ProtectCodeReadOnlyAndExecutableDataNonExecutable) {
  struct Case {
    const char* name;
    uint64_t attributes;  // what GetMemoryAttributes reports
    MemoryAttributeCall last;
  };
  // The code part is the first 0x6000 bytes, the data the 0xA000 behind it. Code is made read-only
  // in both cases; what follows depends on the state reported for the whole region and changes
  // just the part that is not yet right: with XP set the code loses it, without it the data from
  // 0x80006000 gets it.
  const Case cases[] = {
      {"region non-executable: code made executable", EFI_MEMORY_XP | EFI_MEMORY_WB,
       {Service::clear_memory_attributes, 0x80000000, 0x6000, EFI_MEMORY_XP}},
      {"region executable: data made non-executable", EFI_MEMORY_WB,
       {Service::set_memory_attributes, 0x80006000, 0xA000, EFI_MEMORY_XP}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    fw.install_memory_attribute_protocol();
    fw.memory_attributes = c.attributes;
    protect_image_region(0x80000000, 0x10000, 0x6000);
    ASSERT_EQ(fw.memory_attribute_calls.size(), 3u);
    const MemoryAttributeCall& get = fw.memory_attribute_calls[0];
    EXPECT_EQ(get.service, Service::get_memory_attributes);
    EXPECT_EQ(get.base, 0x80000000u);
    EXPECT_EQ(get.length, 0x10000u);
    const MemoryAttributeCall& read_only = fw.memory_attribute_calls[1];
    EXPECT_EQ(read_only.service, Service::set_memory_attributes);
    EXPECT_EQ(read_only.base, 0x80000000u);
    EXPECT_EQ(read_only.length, 0x6000u);
    EXPECT_EQ(read_only.attributes, EFI_MEMORY_RO);
    const MemoryAttributeCall& last = fw.memory_attribute_calls[2];
    EXPECT_EQ(last.service, c.last.service);
    EXPECT_EQ(last.base, c.last.base);
    EXPECT_EQ(last.length, c.last.length);
    EXPECT_EQ(last.attributes, c.last.attributes);
    EXPECT_EQ(fw.console_text(), "");
  }
}

TEST_F(Placement, ProtectFailuresWarnAndStop) {
  struct Case {
    const char* name;
    uint64_t attributes;
    Service service;
    uint32_t call;
    std::vector<Service> calls;
    const char* console;
  };
  // Each row fails one call and the list of calls ends with it, so nothing is tried after a
  // failure. The first set call makes the code read-only and the second the data non-executable.
  // The first message alone carries the status: 0x80000003 is EFI_UNSUPPORTED, the error bit plus
  // 3, in 32 bits.
  const Case cases[] = {
      {"attributes not read", 0, Service::get_memory_attributes, 1, {Service::get_memory_attributes},
       "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x80000003\r\n"},
      {"code not made read-only", 0, Service::set_memory_attributes, 1,
       {Service::get_memory_attributes, Service::set_memory_attributes},
       "EFI stub: WARNING: Failed to remap code region read-only\r\n"},
      {"code not made executable", EFI_MEMORY_XP, Service::clear_memory_attributes, 1,
       {Service::get_memory_attributes, Service::set_memory_attributes, Service::clear_memory_attributes},
       "EFI stub: WARNING: Failed to remap code region executable\r\n"},
      {"data not made non-executable", 0, Service::set_memory_attributes, 2,
       {Service::get_memory_attributes, Service::set_memory_attributes, Service::set_memory_attributes},
       "EFI stub: WARNING: Failed to remap data region non-executable\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    fw.install_memory_attribute_protocol();
    fw.memory_attributes = c.attributes;
    fw.fail_call(c.service, c.call, EFI_UNSUPPORTED);
    protect_image_region(0x80000000, 0x10000, 0x6000);
    EXPECT_EQ(fw.calls_among({Service::get_memory_attributes, Service::set_memory_attributes,
                              Service::clear_memory_attributes}),
              c.calls);
    EXPECT_EQ(fw.console_text(), c.console);
  }
}

}  // namespace
