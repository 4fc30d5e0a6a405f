// The stub's entry and start-up sequence, against the test firmware: every
// run goes from uefi_image_entry through the hand-off (the real one, with
// ExitBootServices and SetVirtualAddressMap) to the host's
// head_entry_from_uefi, which hands control back to the test.
#include <gtest/gtest.h>
#include <libfdt.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "boot/head/layout.h"
#include "uefi/console.h"
#include "uefi/cpu_check.h"
#include "uefi/entry.h"
#include "uefi/event_log.h"
#include "uefi/files.h"
#include "uefi/graphics.h"
#include "uefi/handoff.h"
#include "uefi/initrd.h"
#include "uefi/memory.h"
#include "uefi/options.h"
#include "uefi/random_seed.h"
#include "uefi/tests/cpu_registers_host.h"
#include "uefi/tests/event_log_builders.h"
#include "uefi/tests/head_entry_host.h"
#include "uefi/tests/option_globals.h"
#include "uefi/tests/test_firmware.h"
#include "uefi/video_option.h"

namespace {

using Service = FirmwareService;

constexpr uint32_t svc_cpsr = 0x600001d3;
constexpr uint32_t sctlr_mmu_on = 0x00c5187d;
constexpr uint32_t hsctlr = 0x30c50830;
constexpr uint32_t id_mmfr0_lpae = 0x10201105;     // VMSA support 5: long descriptors
constexpr uint32_t id_mmfr0_no_lpae = 0x10201103;  // VMSA support 3

constexpr uint64_t mib = 0x100000;
constexpr uint64_t reserve_pages = 32 * mib >> 12;
// The reserve begins 0x3000 above its 2 MiB-aligned base, the kernel 0x8000.
constexpr uint32_t kernel_in_reserve = KERNEL_OFFSET - 0x3000;

const char booting[] = "EFI stub: Booting Tavik Kernel...\n";

void reset_stub_state() {
  reset_option_globals();
  cpu_state_record_pointer = nullptr;
  text_to_path_protocol = nullptr;
  host_cpu = {svc_cpsr, sctlr_mmu_on, hsctlr, id_mmfr0_lpae};
}

class Entry : public ::testing::Test {
 protected:
  void SetUp() override { reset_stub_state(); }
  void TearDown() override { reset_stub_state(); }
};

// How a run ended: in head_entry_from_uefi (entered), or with the status
// that uefi_image_entry gave back to the firmware.
struct EntryRun {
  bool entered = false;
  head_entry_arguments handoff{};
  EFI_STATUS status = 0;
};

EntryRun run_entry(TestFirmware& fw) {
  EntryRun run;
  run.entered =
      run_to_head_entry([&] { run.status = uefi_image_entry(fw.image_handle, &fw.table); }, &run.handoff);
  return run;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The error and warning lines of the console, without the "EFI stub: "
// prefix, in order.
std::vector<std::string> problems(const TestFirmware& fw) {
  const std::string prefix = "EFI stub: ";
  std::vector<std::string> found;
  for (const std::string& line : lines_of(fw.console_messages())) {
    if (line.rfind(prefix + "ERROR: ", 0) == 0 || line.rfind(prefix + "WARNING: ", 0) == 0) {
      found.push_back(line.substr(prefix.size()));
    }
  }
  return found;
}

// ---- what stays allocated -------------------------------------------------------------
//
// Each live allocation by a name: the records by the configuration table
// they are installed under, the command line by its text, the runtime map by
// its first descriptor, the reserve and the hand-off tree by their page
// counts, the RAM disk by the record that names it; anything else as
// "pages:N" or "pool:TYPE:SIZE". The firmware's own final-events table is
// not the stub's and is left out.

const char kernel_reserve[] = "kernel reserve";
const char handoff_tree[] = "hand-off tree";
const char command_line[] = "command line";
const char cpu_record[] = "cpu state record";
const char memreserve[] = "memreserve record";
const char final_map[] = "final memory map";
const char runtime_map[] = "runtime map";
const char screen[] = "screen record";
const char event_log[] = "event log record";
const char initrd[] = "initrd record";
const char ramdisk[] = "RAM disk";
const char seed[] = "random seed record";

std::string pool_name(const TestFirmware& fw, const PoolAllocation& pool, const std::string& line) {
  if (pool.buffer == fw.configuration_table(cpu_state_table_guid)) return cpu_record;
  if (pool.buffer == fw.configuration_table(memreserve_table_guid)) return memreserve;
  if (pool.buffer == fw.configuration_table(boot_memory_map_table_guid)) return final_map;
  if (pool.buffer == fw.configuration_table(screen_record_table_guid)) return screen;
  if (pool.buffer == fw.configuration_table(event_log_table_guid)) return event_log;
  if (pool.buffer == fw.configuration_table(TAVIK_EFI_INITRD_MEDIA_GUID)) return initrd;
  if (pool.buffer == fw.configuration_table(random_seed_table_guid)) return seed;
  if (pool.type == EfiLoaderData && pool.size == line.size() + 1 &&
      memcmp(pool.buffer, line.c_str(), pool.size) == 0) {
    return command_line;
  }
  const auto* first = static_cast<const EFI_MEMORY_DESCRIPTOR*>(pool.buffer);
  if (pool.type == EfiLoaderData && pool.size >= sizeof(EFI_MEMORY_DESCRIPTOR) &&
      (first->Attribute & EFI_MEMORY_RUNTIME) != 0) {
    return runtime_map;
  }
  return "pool:" + std::to_string(pool.type) + ":" + std::to_string(pool.size);
}

// Sorted names of the live allocations; line is the command line that the
// load options give.
std::vector<std::string> holdings(const TestFirmware& fw, const std::string& line) {
  std::vector<std::string> held;
  const auto* record = static_cast<const initrd_record*>(fw.configuration_table(TAVIK_EFI_INITRD_MEDIA_GUID));
  for (const PageAllocation& pages : fw.page_allocations()) {
    if (pages.type != EfiLoaderData) {
      held.push_back("pages of type " + std::to_string(pages.type));
    } else if (record != nullptr && record->base == pages.address) {
      held.push_back(ramdisk);
    } else if (pages.pages == reserve_pages) {
      held.push_back(kernel_reserve);
    } else if (pages.pages == handoff_tree_allocation >> 12) {
      held.push_back(handoff_tree);
    } else {
      held.push_back("pages:" + std::to_string(pages.pages));
    }
  }
  for (const PoolAllocation& pool : fw.pool_allocations()) {
    if (pool.buffer != fw.configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID)) {
      held.push_back(pool_name(fw, pool, line));
    }
  }
  std::sort(held.begin(), held.end());
  return held;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Every configuration table that the stub installed points at a live pool
// allocation.
void expect_tables_live(const TestFirmware& fw) {
  for (const EFI_CONFIGURATION_TABLE& t : fw.configuration_tables()) {
    EXPECT_NE(fw.pool_allocation(t.VendorTable), nullptr) << "a configuration table points at freed memory";
  }
}

// Whether one live page allocation covers [start, start + bytes).
bool held_pages_cover(const TestFirmware& fw, uint64_t start, uint64_t bytes) {
  for (const PageAllocation& p : fw.page_allocations()) {
    if (p.address <= start && start + bytes <= p.address + (p.pages << 12)) return true;
  }
  return false;
}

const PageAllocation* reserve_of(const std::vector<PageAllocation>& pages) {
  for (const PageAllocation& p : pages) {
    if (p.pages == reserve_pages) return &p;
  }
  return nullptr;
}

// ---- the whole sequence ---------------------------------------------------------------

TEST_F(Entry, BootReachesTheStartPathWithTheRecordsInstalled) {
  TestFirmware fw;
  fw.set_load_options(u"hello");
  const EntryRun run = run_entry(fw);
  ASSERT_TRUE(run.entered);
  EXPECT_TRUE(fw.boot_services_ended());

  const std::vector<PageAllocation> pages = fw.page_allocations();
  const PageAllocation* reserve = reserve_of(pages);
  ASSERT_NE(reserve, nullptr);
  EXPECT_EQ(run.handoff.kernel_address, reserve->address + kernel_in_reserve);
  EXPECT_EQ(run.handoff.kernel_address % 0x200000, KERNEL_OFFSET);

  EXPECT_EQ(fw.console_messages(),
            std::string(booting) +
                "EFI stub: Entering in SVC mode with MMU enabled\n"
                "EFI stub: Generating empty DTB\n"
                "EFI stub: Exiting boot services...\n");

  // Installed in this order: processor state, memory reservations, and the
  // final memory map during the hand-off.
  const std::vector<EFI_CONFIGURATION_TABLE> tables = fw.configuration_tables();
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_TRUE(tables[0].VendorGuid == cpu_state_table_guid);
  EXPECT_TRUE(tables[1].VendorGuid == memreserve_table_guid);
  EXPECT_TRUE(tables[2].VendorGuid == boot_memory_map_table_guid);

  // The memory-reservation record: 16 zero bytes of EfiLoaderData.
  const PoolAllocation* record = fw.pool_allocation(tables[1].VendorTable);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->type, EfiLoaderData);
  ASSERT_EQ(record->size, 16u);
  const uint8_t zeros[16] = {};
  EXPECT_EQ(memcmp(record->buffer, zeros, 16), 0);

  // Nothing of the sequence is freed on success.
  EXPECT_EQ(holdings(fw, "hello"), sorted({kernel_reserve, handoff_tree, command_line, cpu_record, memreserve,
                                           runtime_map, final_map}));
  expect_tables_live(fw);
}

// Load options that claim a size behind a null pointer are an empty line:
// the "initrd=" files (without a RAM-disk device) and the "dtb=" files
// (Secure Boot off) find no name, and nothing reads from address 0.
TEST_F(Entry, NullLoadOptionsWithASizeBootAsAnEmptyLine) {
  struct Case {
    const char* name;
    bool ramdisk_device;  // the RAM disk comes from the device: only "dtb=" scans
    std::string initrd_messages;
    std::vector<std::string> ramdisk_holdings;
  };
  const Case cases[] = {
      {"both scans", false, "", {}},
      {"the dtb= scan alone", true, "EFI stub: Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path\n",
       {ramdisk, initrd}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_stub_state();
    TestFirmware fw;
    fw.add_image_volume();
    if (c.ramdisk_device) {
      const uint8_t* path = reinterpret_cast<const uint8_t*>(&initrd_media_device_path);
      fw.install_load_file2(std::vector<uint8_t>(path, path + sizeof initrd_media_device_path));
      fw.load_file2_contents = std::vector<uint8_t>(100, 0x3c);
    }
    fw.set_null_load_options(16);
    const EntryRun run = run_entry(fw);
    ASSERT_TRUE(run.entered);
    EXPECT_TRUE(fw.boot_services_ended());
    EXPECT_EQ(fw.console_messages(), std::string(booting) +
                                         "EFI stub: Entering in SVC mode with MMU enabled\n" + c.initrd_messages +
                                         "EFI stub: Generating empty DTB\n"
                                         "EFI stub: Exiting boot services...\n");
    EXPECT_TRUE(fw.file_opens.empty());
    std::vector<std::string> held = {kernel_reserve, handoff_tree, command_line, cpu_record, memreserve,
                                     runtime_map,    final_map};
    held.insert(held.end(), c.ramdisk_holdings.begin(), c.ramdisk_holdings.end());
    EXPECT_EQ(holdings(fw, ""), sorted(held));
  }
}

TEST_F(Entry, WrongSignatureReturnsAtOnceWithTheTableStored) {
  // Either half of "IBI SYST" differing is enough.
  const uint64_t signatures[] = {EFI_SYSTEM_TABLE_SIGNATURE ^ 1, EFI_SYSTEM_TABLE_SIGNATURE ^ (1ull << 63), 0};
  for (uint64_t signature : signatures) {
    TestFirmware fw;
    fw.table.Hdr.Signature = signature;
    system_table = nullptr;
    const EntryRun run = run_entry(fw);
    EXPECT_FALSE(run.entered);
    EXPECT_EQ(run.status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(system_table, &fw.table);
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_TRUE(fw.call_log.empty());
  }
}

// Failures before the hand-off, each from a firmware or processor that
// cannot boot (the injected failures of single calls are in the sweep
// below): the status goes back and nothing stays allocated but the
// records that stay installed.
TEST_F(Entry, FailuresBeforeTheHandOffReturnTheirStatus) {
  struct Case {
    const char* name;
    void (*arrange)(TestFirmware& fw);
    EFI_STATUS status;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"no loaded-image protocol on the handle",
       [](TestFirmware& fw) { fw.uninstall_protocol(fw.image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID); },
       EFI_UNSUPPORTED, {"ERROR: Failed to get loaded image protocol"}},
      {"loaded-image protocol without an interface",
       [](TestFirmware& fw) { fw.install_protocol(fw.image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr); },
       EFI_UNSUPPORTED, {"ERROR: Failed to get loaded image protocol"}},
      {"no pool for the command line",
       [](TestFirmware& fw) { fw.fail_calls_from(Service::allocate_pool, 1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, {"ERROR: getting command line via LOADED_IMAGE_PROTOCOL"}},
      {"no room for the kernel",
       [](TestFirmware& fw) {
         fw.set_memory_map({{EfiConventionalMemory, 0x80000000ull, 16 * mib >> 12, EFI_MEMORY_WB}});
       },
       EFI_NOT_FOUND,
       {"ERROR: Unable to allocate memory for uncompressed kernel.", "ERROR: Failed to relocate kernel"}},
      {"processor without long descriptors", [](TestFirmware&) { host_cpu.id_mmfr0 = id_mmfr0_no_lpae; },
       EFI_UNSUPPORTED, {"ERROR: This LPAE kernel is not supported by your CPU"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_stub_state();
    TestFirmware fw;
    fw.set_load_options(u"hello");
    c.arrange(fw);
    const EntryRun run = run_entry(fw);
    EXPECT_FALSE(run.entered);
    EXPECT_EQ(run.status, c.status);
    EXPECT_FALSE(fw.boot_services_ended());
    EXPECT_EQ(problems(fw), c.problems);
    EXPECT_TRUE(fw.page_allocations().empty());
    EXPECT_TRUE(fw.pool_allocations().empty());
    EXPECT_TRUE(fw.configuration_tables().empty());
  }
}

TEST_F(Entry, FailedHandOffIsFollowedByTheReleaseOfTheReserveAlone) {
  TestFirmware fw;
  fw.set_load_options(u"hello");
  // The first page allocation is the kernel's block, the second the
  // hand-off tree.
  fw.fail_call(Service::allocate_pages, 2, EFI_OUT_OF_RESOURCES);
  const EntryRun run = run_entry(fw);
  ASSERT_FALSE(run.entered);
  EXPECT_EQ(run.status, EFI_LOAD_ERROR);
  EXPECT_EQ(problems(fw), (std::vector<std::string>{"ERROR: Unable to allocate memory for new device tree.",
                                                    "ERROR: Failed to update FDT and exit boot services"}));

  // After the refused allocation: the hand-off frees its runtime map, then
  // the entry's two releases make one firmware call between them (the
  // image size is 0), the one that gives back the 32 MiB reserve; the
  // command line goes last.
  const auto refused = std::find(std::find(fw.call_log.begin(), fw.call_log.end(), Service::allocate_pages) + 1,
                                 fw.call_log.end(), Service::allocate_pages);
  ASSERT_NE(refused, fw.call_log.end());
  std::vector<Service> after;
  for (auto it = refused + 1; it != fw.call_log.end(); ++it) {
    if (*it != Service::con_out_output_string) after.push_back(*it);
  }
  EXPECT_EQ(after, (std::vector<Service>{Service::free_pool, Service::free_pages, Service::free_pool}));
  EXPECT_TRUE(fw.page_allocations().empty());
  EXPECT_EQ(holdings(fw, "hello"), sorted({cpu_record, memreserve}));
  expect_tables_live(fw);
}

TEST_F(Entry, QuietHidesTheAnnouncementButNotTheErrors) {
  struct Case {
    const char16_t* options;
    bool fail_memreserve;
    std::string console;
  };
  const std::string memreserve_error = "EFI stub: ERROR: Failed to allocate memreserve entry!\n";
  const Case cases[] = {
      {u"hello", false,
       std::string(booting) + "EFI stub: Entering in SVC mode with MMU enabled\n"
                              "EFI stub: Generating empty DTB\n"
                              "EFI stub: Exiting boot services...\n"},
      {u"quiet", false, ""},
      {u"quiet", true, memreserve_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fail_memreserve);
    reset_stub_state();
    TestFirmware fw;
    fw.set_load_options(c.options);
    // Pool allocations: the command line, the parser's copy, the placement's
    // snapshot, the processor record, then the memreserve record.
    if (c.fail_memreserve) fw.fail_call(Service::allocate_pool, 5, EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(run_entry(fw).entered);
    EXPECT_EQ(fw.console_messages(), c.console);
  }
}

TEST_F(Entry, RuntimePropertiesCanOnlyTurnTheVirtualMapOff) {
  struct Case {
    const char* name;
    const char16_t* options;
    bool table;
    uint32_t supported;
    uint8_t novamap;
  };
  const Case cases[] = {
      {"no table", u"hello", false, 0, 0},
      {"no table, novamap asked for", u"efi=novamap", false, 0, 1},
      {"SetVirtualAddressMap supported", u"hello", true, 0x3FFF, 0},
      {"supported, novamap asked for", u"efi=novamap", true, 0x80, 1},
      {"SetVirtualAddressMap not supported", u"hello", true, 0x3F7F, 1},
      {"only bits above the known services", u"hello", true, 0xFFFFC000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_stub_state();
    TestFirmware fw;
    fw.set_load_options(c.options);
    fw.set_memory_map({{EfiConventionalMemory, 0x80000000ull, 0x8000, EFI_MEMORY_WB},
                       {EfiRuntimeServicesCode, 0x90000000ull, 16, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME}});
    EFI_RT_PROPERTIES_TABLE properties = {1, sizeof(EFI_RT_PROPERTIES_TABLE), c.supported};
    if (c.table) fw.add_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID, &properties);
    ASSERT_TRUE(run_entry(fw).entered);
    EXPECT_EQ(option_novamap, c.novamap);
    EXPECT_EQ(fw.virtual_map_calls.size(), c.novamap != 0 ? 0u : 1u);
  }
}

// ---- the boot heap under UEFI ---------------------------------------------------------
//
// The host's stand-in for the image as the firmware loads it: the image's
// run address, SizeOfImage by the rule of boot/head/image.ld.S, and the boot
// heap's window at stack_end, with the sample image's layout figures.

constexpr uint32_t sample_data_start = 0x365000;
constexpr uint32_t sample_stack_end = 0x366618;

struct LoadedImage {
  uint32_t run_address;
  uint32_t size_of_image;
  uint32_t heap_start;
  uint32_t heap_end;
};

// heap_in_image: the layout of this build, whose .data virtual size reaches
// over the heap; otherwise it ends at stack_end (rounded up to 512), which
// leaves all but 488 bytes of the heap beyond SizeOfImage.
LoadedImage loaded_image_at(uint32_t run_address, bool heap_in_image) {
  const uint32_t end = sample_stack_end + (heap_in_image ? BOOT_HEAP_SIZE : 0);
  const uint32_t size = sample_data_start + ((end - sample_data_start + 511) & ~511u);
  return {run_address, size, run_address + sample_stack_end, run_address + sample_stack_end + BOOT_HEAP_SIZE};
}

uint64_t pages_for(uint64_t bytes) { return (bytes + 0xFFF) >> 12; }

TEST_F(Entry, TheKernelRegionNeverTakesTheBootHeap) {
  // The first free page follows the image's last page: the first fit starts
  // there, and its base is rounded down to 2 MiB (up to 0x3000 above a
  // boundary) or up (beyond).
  struct Case {
    uint32_t image_end;  // the end of the image's last page: the first free page
    bool heap_in_image;
    bool heap_taken;       // some of the heap is not the image's RAM at the hand-off
    bool reserve_on_heap;  // the kernel reserve overlaps the heap
  };
  const Case cases[] = {
      {0x80400000, true, false, false},  {0x80401000, true, false, false}, {0x80403000, true, false, false},
      {0x80404000, true, false, false},  {0x803F8000, true, false, false},
      // The layout without the heap in SizeOfImage: the heap is free memory
      // that the firmware may hand out, and the reserve may land on it.
      {0x80400000, false, true, true},   {0x80401000, false, true, true},  {0x80403000, false, true, true},
      {0x80404000, false, true, false},  {0x803F8000, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "first free page 0x" << c.image_end
                                    << (c.heap_in_image ? "" : ", heap beyond SizeOfImage"));
    reset_stub_state();
    TestFirmware fw;
    fw.set_load_options(u"hello");
    const uint64_t image_pages = pages_for(loaded_image_at(0, c.heap_in_image).size_of_image);
    const LoadedImage image =
        loaded_image_at(c.image_end - static_cast<uint32_t>(image_pages << 12), c.heap_in_image);
    fw.loaded_image.ImageBase = reinterpret_cast<void*>(static_cast<uintptr_t>(image.run_address));
    fw.loaded_image.ImageSize = image.size_of_image;
    fw.set_memory_map({{EfiLoaderCode, image.run_address, image_pages, EFI_MEMORY_WB},
                       {EfiConventionalMemory, c.image_end, 0x8000, EFI_MEMORY_WB}});

    const EntryRun run = run_entry(fw);
    ASSERT_TRUE(run.entered);
    const std::vector<PageAllocation> pages = fw.page_allocations();
    const PageAllocation* reserve = reserve_of(pages);
    ASSERT_NE(reserve, nullptr);
    const uint64_t reserve_end = reserve->address + (reserve_pages << 12);

    // The heap is the image's RAM when every page of it lies in the
    // image's EfiLoaderCode range of the final map.
    bool image_ram = true;
    for (uint64_t page = image.heap_start & ~0xFFFull; page < image.heap_end; page += 0x1000) {
      bool in_image = false;
      for (const MapEntry& e : fw.memory_map()) {
        in_image = in_image || (e.type == EfiLoaderCode && e.start == image.run_address && e.start <= page &&
                                page < e.start + (e.pages << 12));
      }
      image_ram = image_ram && in_image;
    }
    EXPECT_EQ(!image_ram, c.heap_taken);
    EXPECT_EQ(image.heap_end > reserve->address && reserve_end > image.heap_start, c.reserve_on_heap);
    if (c.heap_in_image) {
      EXPECT_LE(image.heap_end, image.run_address + image.size_of_image);
    }
  }
}

// ---- every firmware call of a boot failing in turn ------------------------------------
//
// The firmware has every feature that the sequence uses: a TCG2 protocol
// with a crypto-agile event log and a final-events table (the load options
// and the RAM disk are measured), a graphics output whose current mode is
// not the one that "video=" asks for, the RAM-disk device (LoadFile2 on the
// vendor media path), an RNG protocol, a bridge that masters the bus with a
// device behind it ("efi=disable_early_pci_dma"), a device tree in a "dtb="
// file on the image's volume and a runtime region in the map. The load
// options also name an "initrd=" file, which the device route leaves alone;
// a second firmware without the device loads it instead.
// One run records the calls of a successful boot; then each call in turn,
// named by its service and its occurrence among that service's calls, fails
// with EFI_DEVICE_ERROR in a run of its own.

const char16_t sweep_options[] =
    u"dtb=board.dtb initrd=ramdisk.img efi=disable_early_pci_dma video=efifb:800x600 hello";
const char sweep_line[] = "dtb=board.dtb initrd=ramdisk.img efi=disable_early_pci_dma video=efifb:800x600 hello";
const EFI_STATUS injected = EFI_DEVICE_ERROR;

// The device's RAM disk takes two pages, the file's one.
constexpr uint32_t device_ramdisk_size = 5000;
constexpr uint32_t file_ramdisk_size = 100;

// The firmware's crypto-agile log (SHA-256 only) and its final-events table
// of one event.
Log sweep_log() { return agile_log(agile_event(6, {sha256}, 20), {sha256}); }

Bytes sweep_final_events() { return final_events_table(1, agile_event(6, {sha256}, 8)); }

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION bgr_mode(uint32_t width, uint32_t height) {
  return {0, width, height, PixelBlueGreenRedReserved8BitPerColor, {}, width};
}

constexpr uint32_t requested_mode = 1;  // 800x600
constexpr uint16_t bus_master = 0x0004;

// The parts of the sweep's firmware whose state a run changes.
struct SweepFirmware {
  GraphicsOutput* gop;
  PciFunction* bridge;
  PciFunction* device;
};

SweepFirmware arrange_sweep_firmware(TestFirmware& fw, const std::vector<uint8_t>& dtb, bool ramdisk_device) {
  fw.set_load_options(sweep_options);
  fw.install_tcg2();
  const Log log = sweep_log();
  const uint64_t log_address = reinterpret_cast<uintptr_t>(fw.guarded_copy(log.bytes));
  fw.set_tcg2_event_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
                        {EFI_SUCCESS, log_address, log_address + log.last_offset, 0});
  const Bytes final_events = sweep_final_events();
  void* table = fw.make_pool(EfiACPIReclaimMemory, static_cast<uint32_t>(final_events.size()));
  memcpy(table, final_events.data(), final_events.size());
  fw.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, table);
  SweepFirmware parts{};
  parts.gop = &fw.add_graphics_output({bgr_mode(640, 480), bgr_mode(800, 600)}, 0, true);
  if (ramdisk_device) {
    const uint8_t* path = reinterpret_cast<const uint8_t*>(&initrd_media_device_path);
    fw.install_load_file2(std::vector<uint8_t>(path, path + sizeof initrd_media_device_path));
    fw.load_file2_contents = std::vector<uint8_t>(device_ramdisk_size, 0x3c);
  }
  fw.install_rng();
  parts.bridge = &fw.add_pci_function(0, 1, 0, 0x0604, 0x0007);
  parts.device = &fw.add_pci_function(1, 0, 0, 0x0100, 0x0007);  // a storage controller behind it
  const EFI_HANDLE volume = fw.add_image_volume();
  fw.add_file(volume, u"board.dtb", dtb);
  fw.add_file(volume, u"ramdisk.img", std::vector<uint8_t>(file_ramdisk_size, 0x5e));
  fw.set_memory_map({{EfiConventionalMemory, 0x80000000ull, 0x8000, EFI_MEMORY_WB},
                     {EfiRuntimeServicesData, 0x90000000ull, 16, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME}});
  return parts;
}

std::vector<uint8_t> small_device_tree() {
  std::vector<uint8_t> tree(4096);
  EXPECT_EQ(fdt_create_empty_tree(tree.data(), static_cast<int>(tree.size())), 0);
  EXPECT_EQ(fdt_pack(tree.data()), 0);
  tree.resize(fdt_totalsize(tree.data()));
  return tree;
}

struct CallSite {
  Service service;
  uint32_t occurrence;
};

std::string describe(const CallSite& site) {
  return std::string(firmware_service_name(site.service)) + " #" + std::to_string(site.occurrence);
}

// What a successful boot does to the firmware's devices, and which of it a
// failure leaves undone.
enum : uint32_t {
  mode_kept = 1u << 0,          // the graphics output stays in its mode 0
  bridge_masters = 1u << 1,     // the bridge's bus-master bit stays set
  device_connected = 1u << 2,   // the device behind the bridge keeps its driver
};
constexpr uint32_t no_pci_stop = bridge_masters | device_connected;
constexpr uint32_t before_sequence = mode_kept | no_pci_stop;

uint32_t undone(const SweepFirmware& parts) {
  uint32_t left = 0;
  if (parts.gop->mode.Mode != requested_mode) left |= mode_kept;
  if ((parts.bridge->config_word(4) & bus_master) != 0) left |= bridge_masters;
  if (parts.device->connected) left |= device_connected;
  return left;
}

// What a failure of the call leads to.
struct SweepExpectation {
  CallSite site;
  bool entered;       // the boot still reaches the start path
  EFI_STATUS status;  // otherwise, what the entry returns
  std::vector<std::string> problems;
  std::vector<std::string> held;
  uint32_t left_undone = 0;
};

// What a successful boot leaves: the sequence's records and the RAM disk,
// the kernel reserve, the hand-off's tree, runtime map and final map, and
// the "dtb=" file.
const char dtb_file[] = "pages:1";
const std::vector<std::string> booted = {kernel_reserve, handoff_tree, dtb_file,    command_line, cpu_record,
                                         screen,         event_log,    initrd,      ramdisk,      seed,
                                         memreserve,     runtime_map,  final_map};
// What a failed hand-off leaves: the records installed before it (but the
// screen record) and the RAM disk.
const std::vector<std::string> handoff_failed = {cpu_record, event_log, initrd, ramdisk, seed, memreserve};

std::vector<std::string> with(std::vector<std::string> names, const std::vector<std::string>& more) {
  names.insert(names.end(), more.begin(), more.end());
  return names;
}

std::vector<std::string> without(std::vector<std::string> names, const std::vector<std::string>& less) {
  for (const std::string& name : less) {
    auto it = std::find(names.begin(), names.end(), name);
    EXPECT_NE(it, names.end()) << name;
    if (it != names.end()) names.erase(it);
  }
  return names;
}

std::vector<std::string> then_final(std::vector<std::string> problems) {
  problems.push_back("ERROR: Failed to update FDT and exit boot services");
  return problems;
}

std::string initrd_failed(EFI_STATUS status) {
  char text[64];
  std::snprintf(text, sizeof text, "ERROR: Failed to load initrd: 0x%x", static_cast<unsigned>(status));
  return text;
}

std::vector<SweepExpectation> sweep_expectations() {
  using S = Service;
  const std::vector<std::string> none;
  const std::vector<std::string> no_kernel_region = {"ERROR: Unable to allocate memory for uncompressed kernel.",
                                                     "ERROR: Failed to relocate kernel"};
  const std::vector<std::string> measure_failed = {"WARNING: Failed to measure data for event 1: 0x80000007"};
  const std::vector<std::string> ramdisk_measure_failed = {"WARNING: Failed to measure data for event 0: 0x80000007"};
  const std::vector<std::string> exit_failed = then_final({"ERROR: Exit boot services failed."});
  auto dtb_failed = [](const char* step) {
    return then_final({step, "ERROR: Failed to load device tree!"});
  };
  const std::vector<std::string> no_screen = without(booted, {screen});
  const std::vector<std::string> no_event_log = without(booted, {event_log});
  const std::vector<std::string> no_ramdisk = without(booted, {initrd, ramdisk});
  const std::vector<std::string> no_seed = without(booted, {seed});
  const std::vector<std::string> no_seed_obtained = {
      "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable"};
  const std::vector<std::string> pci_not_located = {"ERROR: Failed to locate PCI I/O handles'"};
  const std::string parser_copy = "pool:2:" + std::to_string(sizeof sweep_line);
  return {
      // Loaded-image protocol.
      {{S::handle_protocol, 1}, false, injected, {"ERROR: Failed to get loaded image protocol"}, none,
       before_sequence},
      // Measurement of the load options: looked up again as the CC
      // protocol, or warned about; the boot goes on.
      {{S::locate_protocol, 1}, true, 0, none, booted},
      {{S::allocate_pool, 1}, true, 0, measure_failed, booted},
      {{S::tcg2_hash_log_extend_event, 1}, true, 0, measure_failed, booted},
      {{S::free_pool, 1}, true, 0, none, with(booted, {"pool:2:52"})},  // the event stays
      // Command line and its options.
      {{S::allocate_pool, 2}, false, EFI_OUT_OF_RESOURCES, {"ERROR: getting command line via LOADED_IMAGE_PROTOCOL"},
       none, before_sequence},
      {{S::allocate_pool, 3}, false, injected, {"ERROR: Failed to parse options"}, none, before_sequence},
      {{S::free_pool, 2}, true, 0, none, with(booted, {parser_copy})},  // the parser's copy stays
      // "Booting Tavik Kernel...": text and line end.
      {{S::con_out_output_string, 1}, true, 0, none, booted},
      {{S::con_out_output_string, 2}, true, 0, none, booted},
      // Kernel placement: its snapshot, the first-fit claim, the returns.
      {{S::get_memory_map, 1}, false, EFI_LOAD_ERROR, no_kernel_region, none, before_sequence},
      {{S::allocate_pool, 4}, false, injected, no_kernel_region, none, before_sequence},
      {{S::get_memory_map, 2}, false, injected, no_kernel_region, none, before_sequence},
      {{S::allocate_pages, 1}, false, EFI_NOT_FOUND, no_kernel_region, none, before_sequence},
      // The placement's snapshot (2 descriptors and 32 spare) stays.
      {{S::free_pool, 3}, true, 0, none, with(booted, {"pool:2:" + std::to_string(24 + (2 + 32) * 48)})},
      // The 3 pages below the reserve, or the 509 above it, stay with it.
      {{S::free_pages, 1}, true, 0, none, with(without(booted, {kernel_reserve}), {"pages:8195"})},
      {{S::free_pages, 2}, true, 0, none, with(without(booted, {kernel_reserve}), {"pages:8701"})},
      // "Entering in SVC mode with MMU enabled".
      {{S::con_out_output_string, 3}, true, 0, none, booted},
      {{S::con_out_output_string, 4}, true, 0, none, booted},
      // Processor record.
      {{S::allocate_pool, 5}, false, injected, {"ERROR: allocate_pool() failed"}, none, before_sequence},
      {{S::install_configuration_table, 1}, false, injected, {"ERROR: install_configuration_table() failed"}, none,
       before_sequence},
      // Graphics: no output found, no record made or installed, the handle
      // buffer or the output's protocol not had: no record and no mode set.
      {{S::locate_handle, 1}, true, 0, none, no_screen, mode_kept},
      {{S::allocate_pool, 6}, true, 0, none, no_screen, mode_kept},
      {{S::install_configuration_table, 2}, true, 0, none, no_screen, mode_kept},
      {{S::allocate_pool, 7}, true, 0, none, no_screen, mode_kept},
      {{S::locate_handle, 2}, true, 0, none, no_screen, mode_kept},
      {{S::handle_protocol, 2}, true, 0, none, no_screen, mode_kept},
      // Not tagged as the console: still the only usable output.
      {{S::handle_protocol, 3}, true, 0, none, booted},
      // The requested mode not found or not set: the record describes the
      // current one.
      {{S::gop_query_mode, 1}, true, 0, {"ERROR: Couldn't find requested mode"}, booted, mode_kept},
      {{S::free_pool, 4}, true, 0, none, with(booted, {"pool:4:36"})},  // the mode's information stays
      {{S::gop_set_mode, 1}, true, 0, {"ERROR: Failed to set requested mode"}, booted, mode_kept},
      {{S::free_pool, 5}, true, 0, none, with(booted, {"pool:2:4"})},  // the handle buffer stays
      // TPM event log: no protocol (nor the CC protocol), no log (nor a
      // TPM 1.2 log), no record.
      {{S::locate_protocol, 2}, true, 0, none, no_event_log},
      {{S::tcg2_get_event_log, 1}, true, 0, none, no_event_log},
      {{S::allocate_pool, 8}, true, 0, {"ERROR: Unable to allocate memory for event log"}, no_event_log},
      {{S::install_configuration_table, 3}, true, 0, none, no_event_log},
      // Initial RAM disk from the device: a failure other than EFI_NOT_FOUND
      // does not fall back to the "initrd=" file.
      {{S::locate_device_path, 1}, true, 0, {initrd_failed(injected)}, no_ramdisk},
      {{S::handle_protocol, 4}, true, 0, {initrd_failed(injected)}, no_ramdisk},
      {{S::load_file2_load_file, 1}, true, 0, {initrd_failed(EFI_LOAD_ERROR)}, no_ramdisk},
      {{S::allocate_pages, 2}, true, 0, {initrd_failed(injected)}, no_ramdisk},
      {{S::load_file2_load_file, 2}, true, 0, {initrd_failed(EFI_LOAD_ERROR)}, no_ramdisk},
      // "Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path".
      {{S::con_out_output_string, 5}, true, 0, none, booted},
      {{S::con_out_output_string, 6}, true, 0, none, booted},
      // Its measurement: without a protocol silently unmeasured, or warned
      // about; the RAM disk stays either way.
      {{S::locate_protocol, 3}, true, 0, none, booted},
      {{S::allocate_pool, 9}, true, 0, ramdisk_measure_failed, booted},
      {{S::tcg2_hash_log_extend_event, 2}, true, 0, ramdisk_measure_failed, booted},
      {{S::free_pool, 6}, true, 0, none, with(booted, {"pool:2:39"})},  // the event stays
      // "Measured initrd data into PCR 9".
      {{S::con_out_output_string, 7}, true, 0, none, booted},
      {{S::con_out_output_string, 8}, true, 0, none, booted},
      // Its record: the RAM disk given back with it.
      {{S::allocate_pool, 10}, true, 0, {initrd_failed(injected)}, no_ramdisk},
      {{S::install_configuration_table, 4}, true, 0, {initrd_failed(injected)}, no_ramdisk},
      // Random seed: without the RNG protocol (and no variable) nothing; the
      // variable's size query is not examined.
      {{S::locate_protocol, 4}, true, 0, none, no_seed},
      {{S::get_variable, 1}, true, 0, none, booted},
      {{S::allocate_pool, 11}, true, 0, {"WARNING: Failed to allocate memory for RNG seed."}, no_seed},
      {{S::rng_get_rng, 1}, true, 0, no_seed_obtained, no_seed},
      {{S::install_configuration_table, 5}, true, 0, no_seed_obtained, no_seed},
      // Memory-reservation record: the boot goes on without it.
      {{S::allocate_pool, 12}, true, 0, {"ERROR: Failed to allocate memreserve entry!"},
       without(booted, {memreserve})},
      {{S::install_configuration_table, 6}, true, 0, {"ERROR: Failed to install memreserve config table!"},
       without(booted, {memreserve})},
      // Hand-off: the runtime map.
      {{S::get_memory_map, 3}, false, EFI_LOAD_ERROR, then_final({"ERROR: Unable to retrieve UEFI memory map."}),
       handoff_failed, no_pci_stop},
      {{S::allocate_pool, 13}, false, injected, then_final({"ERROR: Unable to retrieve UEFI memory map."}),
       handoff_failed, no_pci_stop},
      // Secure-boot state unreadable: no files, the empty tree.
      {{S::get_variable, 2}, true, 0,
       {"ERROR: Could not determine UEFI Secure Boot status.", "ERROR: Ignoring DTB from command line."},
       without(booted, {dtb_file})},
      // The "dtb=" file: the text protocol's lookup, then the image's volume.
      {{S::locate_protocol, 5}, true, 0, none, booted},
      {{S::handle_protocol, 5}, false, EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to handle fs_proto"),
       handoff_failed, no_pci_stop},
      {{S::open_volume, 1}, false, EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to open volume"), handoff_failed,
       no_pci_stop},
      {{S::file_open, 1}, false, EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to open file: board.dtb"),
       handoff_failed, no_pci_stop},
      {{S::file_get_info, 1}, false, EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to get file info"), handoff_failed,
       no_pci_stop},
      {{S::allocate_pages, 3}, false, EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to allocate memory for files"),
       handoff_failed, no_pci_stop},
      {{S::file_read, 1}, false, EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to read file"), handoff_failed,
       no_pci_stop},
      {{S::file_close, 1}, true, 0, none, booted},
      {{S::file_close, 2}, true, 0, none, booted},
      // "Using DTB from command line", "Exiting boot services...".
      {{S::con_out_output_string, 9}, true, 0, none, booted},
      {{S::con_out_output_string, 10}, true, 0, none, booted},
      {{S::con_out_output_string, 11}, true, 0, none, booted},
      {{S::con_out_output_string, 12}, true, 0, none, booted},
      // The hand-off tree.
      {{S::allocate_pages, 4}, false, EFI_LOAD_ERROR,
       then_final({"ERROR: Unable to allocate memory for new device tree."}), handoff_failed, no_pci_stop},
      // Early PCI DMA stop: the handles not found or not held stop nothing.
      {{S::locate_handle, 3}, true, 0, pci_not_located, booted, no_pci_stop},
      {{S::allocate_pool, 14}, true, 0, {"ERROR: Failed to allocate memory for 'pci_handle'"}, booted, no_pci_stop},
      {{S::locate_handle, 4}, true, 0, pci_not_located, booted, no_pci_stop},
      // First pass: the bridge on bus 0 is never disconnected; the device
      // behind it is skipped when it cannot be read, or its disconnection
      // refused.
      {{S::handle_protocol, 6}, true, 0, none, booted},
      {{S::pci_io_get_location, 1}, true, 0, none, booted},
      {{S::pci_io_config_read, 1}, true, 0, none, booted},
      {{S::handle_protocol, 7}, true, 0, none, booted, device_connected},
      {{S::pci_io_get_location, 2}, true, 0, none, booted, device_connected},
      {{S::pci_io_config_read, 2}, true, 0, none, booted, device_connected},
      {{S::disconnect_controller, 1}, true, 0, none, booted, device_connected},
      // Second pass: the bridge's class word, command register and its
      // write; then the device, which is no bridge.
      {{S::handle_protocol, 8}, true, 0, none, booted, bridge_masters},
      {{S::pci_io_config_read, 3}, true, 0, none, booted, bridge_masters},
      {{S::pci_io_config_read, 4}, true, 0, none, booted, bridge_masters},
      {{S::pci_io_config_write, 1}, true, 0, {"ERROR: Failed to disable PCI busmastering"}, booted, bridge_masters},
      {{S::handle_protocol, 9}, true, 0, none, booted},
      {{S::pci_io_config_read, 5}, true, 0, none, booted},
      {{S::free_pool, 7}, true, 0, none, with(booted, {"pool:2:8"})},  // the two handles stay
      // Leaving boot services: the final snapshot (freed again unless the
      // exit itself failed), ExitBootServices.
      {{S::get_memory_map, 4}, false, EFI_LOAD_ERROR, exit_failed, handoff_failed},
      {{S::allocate_pool, 15}, false, EFI_LOAD_ERROR, exit_failed, handoff_failed},
      {{S::install_configuration_table, 7}, false, EFI_LOAD_ERROR, exit_failed, handoff_failed},
      {{S::get_memory_map, 5}, false, EFI_LOAD_ERROR, exit_failed, handoff_failed},
      {{S::exit_boot_services, 1}, false, EFI_LOAD_ERROR, exit_failed, with(handoff_failed, {final_map})},
      // The virtual map refused: the boot goes on.
      {{S::set_virtual_address_map, 1}, true, 0, none, booted},
  };
}

// The RAM disk from the "initrd=" file, on the firmware without the
// RAM-disk device: the call sites of that step, from its device lookup
// (which answers EFI_NOT_FOUND) to its record. The others are those of the
// first sweep.

std::vector<SweepExpectation> file_route_expectations() {
  using S = Service;
  const std::vector<std::string> none;
  const std::vector<std::string> no_ramdisk = without(booted, {initrd, ramdisk});
  auto file_failed = [](const char* step) { return std::vector<std::string>{step, initrd_failed(injected)}; };
  return {
      // The device lookup failing otherwise than with EFI_NOT_FOUND: no
      // files either.
      {{S::locate_device_path, 1}, true, 0, {initrd_failed(injected)}, no_ramdisk},
      // The text protocol's lookup (it is not there), then the image's
      // volume.
      {{S::locate_protocol, 3}, true, 0, none, booted},
      {{S::handle_protocol, 4}, true, 0, file_failed("ERROR: Failed to handle fs_proto"), no_ramdisk},
      {{S::open_volume, 1}, true, 0, file_failed("ERROR: Failed to open volume"), no_ramdisk},
      {{S::file_open, 1}, true, 0, file_failed("ERROR: Failed to open file: ramdisk.img"), no_ramdisk},
      {{S::file_get_info, 1}, true, 0, file_failed("ERROR: Failed to get file info"), no_ramdisk},
      {{S::allocate_pages, 2}, true, 0, file_failed("ERROR: Failed to allocate memory for files"), no_ramdisk},
      {{S::file_read, 1}, true, 0, file_failed("ERROR: Failed to read file"), no_ramdisk},
      {{S::file_close, 1}, true, 0, none, booted},
      {{S::file_close, 2}, true, 0, none, booted},
      // "Loaded initrd from command line option"; no measurement.
      {{S::con_out_output_string, 5}, true, 0, none, booted},
      {{S::con_out_output_string, 6}, true, 0, none, booted},
      // Its record: the file's pages given back with it.
      {{S::allocate_pool, 9}, true, 0, {initrd_failed(injected)}, no_ramdisk},
      {{S::install_configuration_table, 4}, true, 0, {initrd_failed(injected)}, no_ramdisk},
  };
}

std::vector<CallSite> sites_of(const std::vector<Service>& calls) {
  std::vector<CallSite> sites;
  uint32_t counts[static_cast<size_t>(Service::count)] = {};
  for (Service s : calls) sites.push_back({s, ++counts[static_cast<size_t>(s)]});
  return sites;
}

// ---- the optional features in a successful boot ---------------------------------------

// The sweep's firmware with memory up to 0xB0000000, so that the RAM disk's
// pages can lie above its hard limit; with and without the early PCI DMA
// stop.
TEST_F(Entry, OptionalFeaturesLeaveTheirRecordsInOrder) {
  const std::vector<uint8_t> dtb = small_device_tree();
  for (bool pci_stop : {true, false}) {
    SCOPED_TRACE(pci_stop ? "efi=disable_early_pci_dma" : "no PCI option");
    reset_stub_state();
    TestFirmware fw;
    const SweepFirmware parts = arrange_sweep_firmware(fw, dtb, true);
    if (!pci_stop) fw.set_load_options(u"dtb=board.dtb video=efifb:800x600");
    fw.set_memory_map({{EfiConventionalMemory, 0x80000000ull, 0x30000, EFI_MEMORY_WB},
                       {EfiRuntimeServicesData, 0xB0000000ull, 16, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME}});
    const EntryRun run = run_entry(fw);
    ASSERT_TRUE(run.entered);
    EXPECT_EQ(fw.console_messages(), std::string(booting) +
                                         "EFI stub: Entering in SVC mode with MMU enabled\n"
                                         "EFI stub: Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path\n"
                                         "EFI stub: Measured initrd data into PCR 9\n"
                                         "EFI stub: Using DTB from command line\n"
                                         "EFI stub: Exiting boot services...\n");

    // The firmware's final-events table, then the records in the order of
    // the steps, the final memory map last.
    const std::vector<EFI_CONFIGURATION_TABLE> tables = fw.configuration_tables();
    const EFI_GUID order[] = {EFI_TCG2_FINAL_EVENTS_TABLE_GUID, cpu_state_table_guid,   screen_record_table_guid,
                              event_log_table_guid,             TAVIK_EFI_INITRD_MEDIA_GUID, random_seed_table_guid,
                              memreserve_table_guid,            boot_memory_map_table_guid};
    ASSERT_EQ(tables.size(), std::size(order));
    for (size_t i = 0; i < tables.size(); ++i) EXPECT_TRUE(tables[i].VendorGuid == order[i]) << "table " << i;

    // The screen record describes the mode that "video=" asked for.
    const auto* screen_table = static_cast<const screen_record*>(tables[2].VendorTable);
    EXPECT_EQ(parts.gop->mode.Mode, requested_mode);
    EXPECT_EQ(screen_table->width, 800);
    EXPECT_EQ(screen_table->height, 600);
    EXPECT_EQ(screen_table->line_length, 3200);
    EXPECT_EQ(screen_table->flags, screen_flag_filled);

    // The event log: the whole crypto-agile log, and the one event of the
    // final-events table (12 bytes of header, a SHA-256 digest with its id,
    // the size word and 8 bytes of data).
    const auto* log_record = static_cast<const event_log_record*>(tables[3].VendorTable);
    EXPECT_EQ(log_record->version, 2);
    EXPECT_EQ(log_record->log_size, sweep_log().bytes.size());
    EXPECT_EQ(log_record->final_events_bytes, 12u + 2 + 32 + 4 + 8);
    EXPECT_EQ(memcmp(log_record->log, sweep_log().bytes.data(), log_record->log_size), 0);

    // The RAM disk lies in the highest pages below its hard limit: the
    // kernel's 4 MiB boundary plus 512 MiB. It was measured where it lies.
    const auto* initrd_table = static_cast<const initrd_record*>(tables[4].VendorTable);
    const uint32_t hard_limit = (run.handoff.kernel_address & 0xFFC00000u) + 0x20000000u;
    EXPECT_EQ(initrd_table->base, hard_limit - 0x2000);
    EXPECT_EQ(initrd_table->size, device_ramdisk_size);
    EXPECT_EQ(bytes_at(initrd_table->base, device_ramdisk_size), fw.load_file2_contents);
    ASSERT_EQ(fw.measurements.size(), 2u);
    EXPECT_EQ(fw.measurements[1].data_address, initrd_table->base);
    EXPECT_EQ(fw.measurements[1].data_length, device_ramdisk_size);
    EXPECT_EQ(fw.measurements[1].event.size(), 39u);

    // 32 bytes of the RNG protocol.
    const auto* seed_table = static_cast<const random_seed_record*>(tables[5].VendorTable);
    ASSERT_EQ(seed_table->seed_size, 32u);
    for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(seed_table->seed[i], i + 1);

    // With the option the bridge stops mastering and the device behind it
    // loses its driver before the final memory map is read; without it no
    // PCI function is touched.
    if (pci_stop) {
      EXPECT_EQ(parts.bridge->config_word(4), 0x0003);
      EXPECT_FALSE(parts.device->connected);
      const auto write = std::find(fw.call_log.begin(), fw.call_log.end(), Service::pci_io_config_write);
      const auto exit = std::find(fw.call_log.begin(), fw.call_log.end(), Service::exit_boot_services);
      ASSERT_NE(write, fw.call_log.end());
      // The final snapshot's size query and read come after the write.
      EXPECT_EQ(std::count(write, exit, Service::get_memory_map), 2);
    } else {
      EXPECT_EQ(parts.bridge->config_word(4), 0x0007);
      EXPECT_TRUE(parts.device->connected);
      EXPECT_TRUE(fw.pci_config_accesses.empty());
      EXPECT_EQ(fw.calls(Service::pci_io_get_location), 0u);
    }
  }
}

// Fails each row's call in a run of its own on the sweep's firmware.
void sweep(const std::vector<SweepExpectation>& table, const std::vector<uint8_t>& dtb, bool ramdisk_device) {
  for (const SweepExpectation& e : table) {
    SCOPED_TRACE(describe(e.site));
    reset_stub_state();
    TestFirmware fw;
    const SweepFirmware parts = arrange_sweep_firmware(fw, dtb, ramdisk_device);
    fw.fail_call(e.site.service, e.site.occurrence, injected);
    const EntryRun run = run_entry(fw);
    EXPECT_EQ(run.entered, e.entered);
    EXPECT_EQ(fw.boot_services_ended(), e.entered);
    if (!e.entered) {
      EXPECT_EQ(run.status, e.status);
    }
    EXPECT_EQ(problems(fw), e.problems);
    EXPECT_EQ(holdings(fw, sweep_line), sorted(e.held));
    EXPECT_EQ(undone(parts), e.left_undone);
    expect_tables_live(fw);
    if (e.entered) {
      // The kernel 0x8000 above a 2 MiB boundary, its reserve (from 0x3000
      // above it) inside pages held.
      EXPECT_EQ(run.handoff.kernel_address % 0x200000, KERNEL_OFFSET);
      EXPECT_TRUE(held_pages_cover(fw, run.handoff.kernel_address - kernel_in_reserve, reserve_pages << 12));
    }
  }
}

// The calls of a successful boot on the sweep's firmware.
std::vector<Service> successful_boot_calls(const std::vector<uint8_t>& dtb, bool ramdisk_device) {
  TestFirmware fw;
  const SweepFirmware parts = arrange_sweep_firmware(fw, dtb, ramdisk_device);
  const EntryRun run = run_entry(fw);
  EXPECT_TRUE(run.entered);
  EXPECT_TRUE(problems(fw).empty());
  EXPECT_EQ(holdings(fw, sweep_line), sorted(booted));
  EXPECT_EQ(undone(parts), 0u);
  return fw.call_log;
}

TEST_F(Entry, EveryFirmwareCallOfABootFailingInTurn) {
  const std::vector<uint8_t> dtb = small_device_tree();
  const std::vector<CallSite> sites = sites_of(successful_boot_calls(dtb, true));
  ASSERT_FALSE(HasFailure());

  // The table names every call site of the boot, in order.
  const std::vector<SweepExpectation> table = sweep_expectations();
  ASSERT_EQ(table.size(), sites.size());
  for (size_t i = 0; i < sites.size(); ++i) {
    ASSERT_EQ(describe(table[i].site), describe(sites[i])) << "call " << i;
  }
  sweep(table, dtb, true);
  std::printf("[ sweep    ] %zu call sites failed in turn\n", table.size());
}

TEST_F(Entry, EveryFirmwareCallOfTheRamDiskFromAFileFailingInTurn) {
  const std::vector<uint8_t> dtb = small_device_tree();
  const std::vector<CallSite> sites = sites_of(successful_boot_calls(dtb, false));
  ASSERT_FALSE(HasFailure());

  // The table's call sites follow each other in the boot, and the rest of
  // the boot makes the calls that the first sweep makes around the device's
  // step (from its device lookup to its record's installation).
  const std::vector<SweepExpectation> table = file_route_expectations();
  std::vector<std::string> names;
  for (const CallSite& site : sites) names.push_back(describe(site));
  const auto first = std::find(names.begin(), names.end(), describe(table.front().site));
  ASSERT_NE(first, names.end());
  ASSERT_GE(static_cast<size_t>(names.end() - first), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    ASSERT_EQ(describe(table[i].site), first[i]) << "row " << i;
  }
  const std::vector<SweepExpectation> device_table = sweep_expectations();
  std::vector<Service> outside;
  for (auto it = names.begin(); it != names.end(); ++it) {
    if (it < first || it >= first + table.size()) outside.push_back(sites[it - names.begin()].service);
  }
  std::vector<Service> device_outside;
  bool in_step = false;
  for (const SweepExpectation& e : device_table) {
    if (e.site.service == Service::locate_device_path) in_step = true;
    if (!in_step) device_outside.push_back(e.site.service);
    if (in_step && e.site.service == Service::install_configuration_table && e.site.occurrence == 4) in_step = false;
  }
  EXPECT_EQ(outside, device_outside);

  sweep(table, dtb, false);
  std::printf("[ sweep    ] %zu call sites of the file route failed in turn\n", table.size());
}

}  // namespace
