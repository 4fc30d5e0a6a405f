// The stub's entry and start-up sequence, against the test firmware: every
// run goes from uefi_image_entry through the hand-off (the real one, with
// ExitBootServices and SetVirtualAddressMap) to the host's
// head_entry_from_uefi, which hands control back to the test.
#include <gtest/gtest.h>
#include <libfdt.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "boot/head/layout.h"
#include "uefi/console.h"
#include "uefi/cpu_check.h"
#include "uefi/entry.h"
#include "uefi/files.h"
#include "uefi/handoff.h"
#include "uefi/memory.h"
#include "uefi/options.h"
#include "uefi/tests/cpu_registers_host.h"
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
constexpr uint32_t midr = 0x414fc0f0;

constexpr uint64_t mib = 0x100000;
constexpr uint64_t reserve_pages = 32 * mib >> 12;
// The reserve begins 0x3000 above its 2 MiB-aligned base, the kernel 0x8000.
constexpr uint32_t kernel_in_reserve = KERNEL_OFFSET - 0x3000;

const char booting[] = "EFI stub: Booting Tavik Kernel...\n";

void reset_stub_state() {
  reset_option_globals();
  cpu_state_record_pointer = nullptr;
  text_to_path_protocol = nullptr;
  host_cpu = {svc_cpsr, sctlr_mmu_on, hsctlr, id_mmfr0_lpae, midr};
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
// counts; anything else as "pages:N" or "pool:TYPE:SIZE".

const char kernel_reserve[] = "kernel reserve";
const char handoff_tree[] = "hand-off tree";
const char command_line[] = "command line";
const char cpu_record[] = "cpu state record";
const char memreserve[] = "memreserve record";
const char final_map[] = "final memory map";
const char runtime_map[] = "runtime map";

std::string pool_name(const TestFirmware& fw, const PoolAllocation& pool, const std::string& line) {
  if (pool.buffer == fw.configuration_table(cpu_state_table_guid)) return cpu_record;
  if (pool.buffer == fw.configuration_table(memreserve_table_guid)) return memreserve;
  if (pool.buffer == fw.configuration_table(boot_memory_map_table_guid)) return final_map;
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
  for (const PageAllocation& pages : fw.page_allocations()) {
    if (pages.type != EfiLoaderData) {
      held.push_back("pages of type " + std::to_string(pages.type));
    } else if (pages.pages == reserve_pages) {
      held.push_back(kernel_reserve);
    } else if (pages.pages == handoff_tree_allocation >> 12) {
      held.push_back(handoff_tree);
    } else {
      held.push_back("pages:" + std::to_string(pages.pages));
    }
  }
  for (const PoolAllocation& pool : fw.pool_allocations()) held.push_back(pool_name(fw, pool, line));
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
// The firmware: a TCG2 protocol (the load options are measured), a device
// tree in a "dtb=" file on the image's volume, a runtime region in the map.
// One run records the calls of a successful boot; then each call in turn,
// named by its service and its occurrence among that service's calls, fails
// with EFI_DEVICE_ERROR in a run of its own.

const char16_t sweep_options[] = u"dtb=board.dtb hello";
const char sweep_line[] = "dtb=board.dtb hello";
const EFI_STATUS injected = EFI_DEVICE_ERROR;

void arrange_sweep_firmware(TestFirmware& fw, const std::vector<uint8_t>& dtb) {
  fw.set_load_options(sweep_options);
  fw.install_tcg2();
  fw.add_file(fw.add_image_volume(), u"board.dtb", dtb);
  fw.set_memory_map({{EfiConventionalMemory, 0x80000000ull, 0x8000, EFI_MEMORY_WB},
                     {EfiRuntimeServicesData, 0x90000000ull, 16, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME}});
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

// What a failure of the call leads to.
struct SweepExpectation {
  CallSite site;
  bool entered;       // the boot still reaches the start path
  EFI_STATUS status;  // otherwise, what the entry returns
  std::vector<std::string> problems;
  std::vector<std::string> held;
};

// What a successful boot leaves: the sequence's records, the kernel reserve,
// the hand-off's tree, runtime map and final map, and the "dtb=" file.
const char dtb_file[] = "pages:1";
const std::vector<std::string> booted = {kernel_reserve, handoff_tree, dtb_file, command_line, cpu_record,
                                         memreserve,     runtime_map,  final_map};
// What a failed hand-off leaves: the records installed before it.
const std::vector<std::string> handoff_failed = {cpu_record, memreserve};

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

std::vector<SweepExpectation> sweep_expectations() {
  using S = Service;
  const std::vector<std::string> none;
  const std::vector<std::string> no_kernel_region = {"ERROR: Unable to allocate memory for uncompressed kernel.",
                                                     "ERROR: Failed to relocate kernel"};
  const std::vector<std::string> measure_failed = {"WARNING: Failed to measure data for event 1: 0x80000007"};
  const std::vector<std::string> exit_failed = then_final({"ERROR: Exit boot services failed."});
  auto dtb_failed = [](const char* step) {
    return then_final({step, "ERROR: Failed to load device tree!"});
  };
  return {
      // Loaded-image protocol.
      {{S::handle_protocol, 1}, false, injected, {"ERROR: Failed to get loaded image protocol"}, none},
      // Measurement of the load options: looked up again as the CC
      // protocol, or warned about; the boot goes on.
      {{S::locate_protocol, 1}, true, 0, none, booted},
      {{S::allocate_pool, 1}, true, 0, measure_failed, booted},
      {{S::tcg2_hash_log_extend_event, 1}, true, 0, measure_failed, booted},
      {{S::free_pool, 1}, true, 0, none, with(booted, {"pool:2:52"})},  // the event stays
      // Command line and its options.
      {{S::allocate_pool, 2}, false, EFI_OUT_OF_RESOURCES, {"ERROR: getting command line via LOADED_IMAGE_PROTOCOL"},
       none},
      {{S::allocate_pool, 3}, false, injected, {"ERROR: Failed to parse options"}, none},
      {{S::free_pool, 2}, true, 0, none, with(booted, {"pool:2:20"})},  // the parser's copy stays
      // "Booting Tavik Kernel...": text and line end.
      {{S::con_out_output_string, 1}, true, 0, none, booted},
      {{S::con_out_output_string, 2}, true, 0, none, booted},
      // Kernel placement: its snapshot, the first-fit claim, the returns.
      {{S::get_memory_map, 1}, false, EFI_LOAD_ERROR, no_kernel_region, none},
      {{S::allocate_pool, 4}, false, injected, no_kernel_region, none},
      {{S::get_memory_map, 2}, false, injected, no_kernel_region, none},
      {{S::allocate_pages, 1}, false, EFI_NOT_FOUND, no_kernel_region, none},
      // The placement's snapshot (2 descriptors and 32 spare) stays.
      {{S::free_pool, 3}, true, 0, none, with(booted, {"pool:2:" + std::to_string(24 + (2 + 32) * 48)})},
      // The 3 pages below the reserve, or the 509 above it, stay with it.
      {{S::free_pages, 1}, true, 0, none, with(without(booted, {kernel_reserve}), {"pages:8195"})},
      {{S::free_pages, 2}, true, 0, none, with(without(booted, {kernel_reserve}), {"pages:8701"})},
      // "Entering in SVC mode with MMU enabled".
      {{S::con_out_output_string, 3}, true, 0, none, booted},
      {{S::con_out_output_string, 4}, true, 0, none, booted},
      // Processor record.
      {{S::allocate_pool, 5}, false, injected, {"ERROR: allocate_pool() failed"}, none},
      {{S::install_configuration_table, 1}, false, injected, {"ERROR: install_configuration_table() failed"}, none},
      // Memory-reservation record: the boot goes on without it.
      {{S::allocate_pool, 6}, true, 0, {"ERROR: Failed to allocate memreserve entry!"}, without(booted, {memreserve})},
      {{S::install_configuration_table, 2}, true, 0, {"ERROR: Failed to install memreserve config table!"},
       without(booted, {memreserve})},
      // Hand-off: the runtime map.
      {{S::get_memory_map, 3}, false, EFI_LOAD_ERROR, then_final({"ERROR: Unable to retrieve UEFI memory map."}),
       handoff_failed},
      {{S::allocate_pool, 7}, false, injected, then_final({"ERROR: Unable to retrieve UEFI memory map."}),
       handoff_failed},
      // Secure-boot state unreadable: no files, the empty tree.
      {{S::get_variable, 1}, true, 0,
       {"ERROR: Could not determine UEFI Secure Boot status.", "ERROR: Ignoring DTB from command line."},
       without(booted, {dtb_file})},
      // The "dtb=" file: the text protocol's lookup, then the image's volume.
      {{S::locate_protocol, 2}, true, 0, none, booted},
      {{S::handle_protocol, 2}, false, EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to handle fs_proto"),
       handoff_failed},
      {{S::open_volume, 1}, false, EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to open volume"), handoff_failed},
      {{S::file_open, 1}, false, EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to open file: board.dtb"),
       handoff_failed},
      {{S::file_get_info, 1}, false, EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to get file info"), handoff_failed},
      {{S::allocate_pages, 2}, false, EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to allocate memory for files"),
       handoff_failed},
      {{S::file_read, 1}, false, EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to read file"), handoff_failed},
      {{S::file_close, 1}, true, 0, none, booted},
      {{S::file_close, 2}, true, 0, none, booted},
      // "Using DTB from command line", "Exiting boot services...".
      {{S::con_out_output_string, 5}, true, 0, none, booted},
      {{S::con_out_output_string, 6}, true, 0, none, booted},
      {{S::con_out_output_string, 7}, true, 0, none, booted},
      {{S::con_out_output_string, 8}, true, 0, none, booted},
      // The hand-off tree.
      {{S::allocate_pages, 3}, false, EFI_LOAD_ERROR,
       then_final({"ERROR: Unable to allocate memory for new device tree."}), handoff_failed},
      // Leaving boot services: the final snapshot (freed again unless the
      // exit itself failed), ExitBootServices.
      {{S::get_memory_map, 4}, false, EFI_LOAD_ERROR, exit_failed, handoff_failed},
      {{S::allocate_pool, 8}, false, EFI_LOAD_ERROR, exit_failed, handoff_failed},
      {{S::install_configuration_table, 3}, false, EFI_LOAD_ERROR, exit_failed, handoff_failed},
      {{S::get_memory_map, 5}, false, EFI_LOAD_ERROR, exit_failed, handoff_failed},
      {{S::exit_boot_services, 1}, false, EFI_LOAD_ERROR, exit_failed, with(handoff_failed, {final_map})},
      // The virtual map refused: the boot goes on.
      {{S::set_virtual_address_map, 1}, true, 0, none, booted},
  };
}

TEST_F(Entry, EveryFirmwareCallOfABootFailingInTurn) {
  const std::vector<uint8_t> dtb = small_device_tree();

  std::vector<CallSite> sites;
  {
    TestFirmware fw;
    arrange_sweep_firmware(fw, dtb);
    const EntryRun run = run_entry(fw);
    ASSERT_TRUE(run.entered);
    ASSERT_TRUE(problems(fw).empty());
    ASSERT_EQ(holdings(fw, sweep_line), sorted(booted));
    uint32_t counts[static_cast<size_t>(Service::count)] = {};
    for (Service s : fw.call_log) sites.push_back({s, ++counts[static_cast<size_t>(s)]});
  }

  // The table names every call site of the boot, in order.
  const std::vector<SweepExpectation> table = sweep_expectations();
  std::vector<CallSite> table_sites;
  for (const SweepExpectation& e : table) table_sites.push_back(e.site);
  ASSERT_EQ(table_sites.size(), sites.size());
  for (size_t i = 0; i < sites.size(); ++i) {
    ASSERT_EQ(describe(table_sites[i]), describe(sites[i])) << "call " << i;
  }

  for (const SweepExpectation& e : table) {
    SCOPED_TRACE(describe(e.site));
    reset_stub_state();
    TestFirmware fw;
    arrange_sweep_firmware(fw, dtb);
    fw.fail_call(e.site.service, e.site.occurrence, injected);
    const EntryRun run = run_entry(fw);
    EXPECT_EQ(run.entered, e.entered);
    EXPECT_EQ(fw.boot_services_ended(), e.entered);
    if (!e.entered) {
      EXPECT_EQ(run.status, e.status);
    }
    EXPECT_EQ(problems(fw), e.problems);
    EXPECT_EQ(holdings(fw, sweep_line), sorted(e.held));
    expect_tables_live(fw);
    if (e.entered) {
      // The kernel 0x8000 above a 2 MiB boundary, its reserve (from 0x3000
      // above it) inside pages held.
      EXPECT_EQ(run.handoff.kernel_address % 0x200000, KERNEL_OFFSET);
      EXPECT_TRUE(held_pages_cover(fw, run.handoff.kernel_address - kernel_in_reserve, reserve_pages << 12));
    }
  }
  std::printf("[ sweep    ] %zu call sites failed in turn\n", table.size());
}

}  // namespace
