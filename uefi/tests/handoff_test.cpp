// The hand-off device tree, the exit from boot services and the virtual map,
// against the test firmware; the start path is tests/head_entry_host.cpp.
#include "uefi/handoff.h"

#include <gtest/gtest.h>
#include <libfdt.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "uefi/console.h"
#include "uefi/cpu_check.h"
#include "uefi/memory.h"
#include "uefi/options.h"
#include "uefi/tests/cpu_registers_host.h"
#include "uefi/tests/head_entry_host.h"
#include "uefi/tests/test_firmware.h"

namespace {

using Service = FirmwareService;
using Bytes = std::vector<uint8_t>;

// Runs the device-tree hand-off and the exit from boot services against a simulated firmware and
// checks what the kernel would receive, or what is released when a step fails. Stage sets up one
// firmware and resets the global options; its run() ends either in the captured start-path
// arguments or in a returned status. Hook structs replace entries of the boot services table to
// observe or disturb a run, so they are armed after the Stage exists and before run(). They keep
// their data in static members, which arming resets. The remaining tests call the address planner
// and the small helpers directly.
constexpr uint32_t kernel_address = 0x80208000;
constexpr uint64_t runtime_wb = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
// 2 MiB in 4 KiB pages is 512. The helpers below recognise the hand-off tree's allocation by this
// page count alone, so a test must not cause another allocation of exactly 512 pages.
constexpr uint32_t tree_pages = handoff_tree_allocation / EFI_PAGE_SIZE;

// Conventional memory for the allocations; three runtime regions among
// other ranges.
const std::vector<MapEntry> base_map = {
    {EfiConventionalMemory, 0x80000000, 0x8000, EFI_MEMORY_WB},
    {EfiRuntimeServicesCode, 0x8FFF3000, 3, runtime_wb},
    {EfiReservedMemoryType, 0x8FFF6000, 10, EFI_MEMORY_WB},
    {EfiRuntimeServicesData, 0x90000000, 16, runtime_wb},
    {EfiMemoryMappedIO, 0x09010000, 1, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC},
};

// Their virtual addresses.
const std::vector<VirtualMapEntry> base_plan = {
    {EfiRuntimeServicesCode, 0x8FFF3000, 0x20003000, 3, runtime_wb},
    {EfiRuntimeServicesData, 0x90000000, 0x20010000, 16, runtime_wb},
    {EfiMemoryMappedIO, 0x09010000, 0x20020000, 1, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC},
};

// Printed before the tree's pages are allocated, not at the ExitBootServices call. That is why
// failures in building the tree also have this line in their expected console text.
const char exiting[] = "EFI stub: Exiting boot services...\n";
const char final_message[] = "EFI stub: ERROR: Failed to update FDT and exit boot services\n";
const char construct_failed[] = "EFI stub: ERROR: Unable to construct new device tree.\n";
const char exit_failed[] = "EFI stub: ERROR: Exit boot services failed.\n";
const char from_firmware[] = "EFI stub: Using DTB from configuration table\n";
const char from_files[] = "EFI stub: Using DTB from command line\n";

// Device tree cells are stored big-endian, so expected property values are built byte by byte,
// independent of the host's order: be32(288) gives 00 00 01 20.
Bytes be32(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value)};
}

// A 64-bit property value is two cells, the high one first.
Bytes be64(uint64_t value) {
  Bytes bytes = be32(static_cast<uint32_t>(value >> 32));
  const Bytes low = be32(static_cast<uint32_t>(value));
  bytes.insert(bytes.end(), low.begin(), low.end());
  return bytes;
}

// The terminating NUL is included because fdt_setprop_string stores it as part of the value;
// "quiet" is therefore six bytes.
Bytes text_bytes(const char* text) { return Bytes(text, text + strlen(text) + 1); }

// Keeps the low 32 bits only. Comparing the result with an address that the code under test
// reports is meaningful only when the object lies below 4 GiB.
uint32_t address_of(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

const void* pointer_of(uint64_t address) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(address)); }

// ---- device trees ------------------------------------------------------------------

std::optional<Bytes> property(const void* tree, const char* path, const char* name) {
  // libfdt reports a missing node as a negative offset. A missing node and a missing property both
  // come back as nullopt, while a property that exists with no value gives an empty vector, so the
  // tests can tell "absent" from "empty".
  const int node = fdt_path_offset(tree, path);
  if (node < 0) return std::nullopt;
  int length = 0;
  const void* value = fdt_getprop(tree, node, name, &length);
  if (value == nullptr) return std::nullopt;
  const uint8_t* bytes = static_cast<const uint8_t*>(value);
  return Bytes(bytes, bytes + length);
}

// A source tree: a "model" at the root, reservations, a /chosen node with
// properties of its own, and filler bytes to give it a size.
struct TreeShape {
  int reservations = 0;
  // bootargs and the stale properties are written only when this is set, because they live inside
  // the /chosen node.
  bool chosen = false;
  const char* bootargs = nullptr;
  bool stale_tavik_properties = false;  // other values under the hand-off's names
  // Size of the "filler" property's value. Zero leaves the property out altogether, including its
  // header and its name in the strings block.
  uint32_t filler = 0;
  const char* model = "tavik test board";
};

Bytes make_tree(const TreeShape& shape) {
  // The extra 4 KiB is working space for the header, reservations, names and nodes; fdt_pack below
  // drops what was not used.
  Bytes tree(shape.filler + 0x1000);
  EXPECT_EQ(fdt_create_empty_tree(tree.data(), static_cast<int>(tree.size())), 0);
  for (int i = 0; i < shape.reservations; ++i) {
    // Each entry covers one page, 1 MiB apart. The hand-off tree is expected to have none of them.
    EXPECT_EQ(fdt_add_mem_rsv(tree.data(), 0x81000000ull + i * 0x100000ull, 0x1000), 0);
  }
  EXPECT_EQ(fdt_setprop_string(tree.data(), 0, "model", shape.model), 0);
  if (shape.filler != 0) {
    const Bytes filler(shape.filler, 0x5a);
    EXPECT_EQ(fdt_setprop(tree.data(), 0, "filler", filler.data(), static_cast<int>(filler.size())), 0);
  }
  if (shape.chosen) {
    // The subnode is added after the root's properties. libfdt offsets move when something is
    // inserted ahead of them, so setting a root property after this line would make "chosen" point
    // to the wrong place.
    const int chosen = fdt_add_subnode(tree.data(), 0, "chosen");
    EXPECT_GE(chosen, 0);
    if (shape.bootargs != nullptr) {
      EXPECT_EQ(fdt_setprop_string(tree.data(), chosen, "bootargs", shape.bootargs), 0);
    }
    if (shape.stale_tavik_properties) {
      EXPECT_EQ(fdt_setprop_u32(tree.data(), chosen, "tavik,uefi-system-table", 0x1234), 0);
      // Deliberately eight bytes wide, whereas the hand-off writes this property with four.
      // Replacing it must change the length as well as the value.
      EXPECT_EQ(fdt_setprop_u64(tree.data(), chosen, "tavik,uefi-mmap-size", 0x5678), 0);
    }
  }
  // Packing lowers the total size in the header to what is used. The vector is then cut to that
  // size, so that size() and fdt_totalsize() agree for the tests that compare them.
  EXPECT_EQ(fdt_pack(tree.data()), 0);
  tree.resize(fdt_totalsize(tree.data()));
  return tree;
}

// A source tree that leaves room to room + 3 bytes of the hand-off tree's
// 2 MiB free.
Bytes tree_leaving_room(uint32_t room) {
  // Measures everything except the filler's value. A filler of 4 is used and subtracted again
  // because a filler of 0 would omit the property, and with it the property header and name that
  // the final tree also carries.
  const uint32_t bare = static_cast<uint32_t>(make_tree({.filler = 4}).size()) - 4;
  // Property values are padded to four bytes, so the filler is rounded down to a multiple of four.
  // The rounding can leave up to three bytes more than asked: room = 8 leaves 8 to 11 bytes, which
  // the two checks below confirm.
  Bytes tree = make_tree({.filler = (handoff_tree_allocation - room - bare) & ~3u});
  EXPECT_LE(tree.size(), handoff_tree_allocation - room);
  EXPECT_GT(tree.size(), handoff_tree_allocation - room - 4);
  return tree;
}

// ---- the stage ---------------------------------------------------------------------------

// What a run of build_device_tree_and_leave_firmware came to.
struct Outcome {
  bool entered;  // it went on into the start path
  // Means something only when entered is false. Otherwise the call never returned, and the field
  // keeps the marker value that run() put there.
  EFI_STATUS status;
  // Filled in only when entered is true.
  head_entry_arguments entry;
};

// The firmware with base_map, a volume on the image's device, the processor
// record, and the option globals as at load.
struct Stage {
  TestFirmware fw;
  // The run records the processor state here through the global pointer that the constructor sets.
  cpu_state_record cpu_record{};
  EFI_HANDLE image_volume;

  Stage() {
    // The options are process-wide globals, so every Stage starts by resetting them. A test that
    // wants another value has to set it after constructing its Stage.
    option_novamap = 0;
    option_disable_early_pci_dma = 0;
    stub_log_level = 7;
    host_cpu = {};
    // Distinct values for the status and control registers, so that a test can recognise them
    // again in the record made at the exit.
    host_cpu.cpsr = 0x600001d3;
    host_cpu.sctlr = 0x00c5187d;
    cpu_state_record_pointer = &cpu_record;
    fw.set_memory_map(base_map);
    image_volume = fw.add_image_volume();
  }

  // cpu_state_record_pointer refers to a member of this object and would dangle after it, so it is
  // cleared here.
  ~Stage() {
    option_novamap = 0;
    stub_log_level = 7;
    cpu_state_record_pointer = nullptr;
  }

  // A "dtb=" file, named in the load options.
  void add_dtb_file(const std::u16string& name, const Bytes& data) {
    // The loader takes the file name from the image's load options, not from the command line
    // passed to run(). Several failure cases therefore load a file while passing an empty command
    // line.
    fw.add_file(image_volume, name, data);
    fw.set_load_options(u"dtb=" + name);
  }

  // The names that the file loader opened.
  std::vector<std::u16string> opened() const {
    std::vector<std::u16string> names;
    for (const FileOpenCall& call : fw.file_opens) names.push_back(call.name);
    return names;
  }

  // The table entry points straight at the vector's bytes. The vector must stay alive and must not
  // be resized while the firmware can still be asked for the tree.
  void publish_firmware_tree(Bytes* tree) { fw.add_configuration_table(EFI_DTB_TABLE_GUID, tree->data()); }

  // Secure Boot counts as enforced only with SecureBoot at 1 and SetupMode at 0, so both variables
  // are needed.
  void enable_secure_boot() {
    const uint32_t attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, attributes, {1});
    fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, attributes, {0});
  }

  Outcome run(const char* command_line) {
    // The marker status shows that build_device_tree_and_leave_firmware did not return: it is
    // overwritten only if the assignment in the lambda below completes.
    Outcome outcome{false, 0x5a5a5a5a, {}};
    outcome.entered = run_to_head_entry(
        [&] {
          outcome.status =
              build_device_tree_and_leave_firmware(fw.image_handle, &fw.loaded_image, kernel_address, command_line);
        },
        &outcome.entry);
    return outcome;
  }

  // The installed snapshot: the kernel's memory map.
  const memory_map_snapshot* kernel_map() const {
    // Null when no snapshot is installed; the failure tests rely on this to see that it was taken
    // back.
    return static_cast<const memory_map_snapshot*>(fw.configuration_table(boot_memory_map_table_guid));
  }

  // The kernel's map with its virtual addresses: the runtime descriptors, or
  // all.
  std::vector<VirtualMapEntry> kernel_regions(bool runtime_only = true) const {
    std::vector<VirtualMapEntry> regions;
    const memory_map_snapshot* map = kernel_map();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(map->descriptors);
    // Steps by the descriptor size the firmware reported, not by sizeof. The firmware's records
    // are 48 bytes apart while the structure takes 40, so ordinary array indexing would misread
    // everything after the first record. A snapshot must be installed, since the map pointer is
    // used unchecked.
    for (UINTN at = 0; at + map->descriptor_size <= map->map_size; at += map->descriptor_size) {
      const EFI_MEMORY_DESCRIPTOR* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(bytes + at);
      if (runtime_only && (d->Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
      regions.push_back(
          {static_cast<EFI_MEMORY_TYPE>(d->Type), d->PhysicalStart, d->VirtualStart, d->NumberOfPages, d->Attribute});
    }
    return regions;
  }

  // Page allocations other than the hand-off tree's.
  std::vector<PageAllocation> other_pages() const {
    std::vector<PageAllocation> list;
    for (const PageAllocation& p : fw.page_allocations()) {
      // Told apart by page count only, which works because the files in these tests need far fewer
      // than 512 pages.
      if (p.pages != tree_pages) list.push_back(p);
    }
    return list;
  }
};

// Copies the hand-off tree (the live 2 MiB page allocation) when the final
// map's snapshot is installed, that is after the tree is built and before
// the final map is written into it.
struct TreeAtSnapshot {
  static inline Bytes copy;
  // The table's previous entry, to which watch() forwards so that the installation still takes
  // place.
  static inline EFI_STATUS(EFIAPI* install)(EFI_GUID*, VOID*) = nullptr;

  static EFI_STATUS EFIAPI watch(EFI_GUID* guid, VOID* table) {
    // A null table is a removal under the UEFI rules and carries no new snapshot, so it must not
    // overwrite the copy.
    if (*guid == boot_memory_map_table_guid && table != nullptr) {
      for (const PageAllocation& p : TestFirmware::active().page_allocations()) {
        if (p.pages != tree_pages) continue;
        const uint8_t* tree = static_cast<const uint8_t*>(pointer_of(p.address));
        // Copies as many bytes as the tree's own header gives, not the whole 2 MiB. A copy is
        // needed because the run goes on to change the tree in place.
        copy.assign(tree, tree + fdt_totalsize(tree));
      }
    }
    return install(guid, table);
  }

  // Arm once per firmware. A second call on the same one would save watch() as the original, and
  // watch() would then call itself without end.
  static void arm(TestFirmware& fw) {
    copy.clear();
    install = fw.boot_services.InstallConfigurationTable;
    fw.boot_services.InstallConfigurationTable = watch;
  }
};

// ---- the source tree and what the hand-off tree holds --------------------------------

enum class Source { none, firmware, bad_firmware, file };
enum class SecureBoot { off, on, unknown };

// One source of the tree, one Secure Boot state and one command line, with the console text and
// the tree that must result.
struct SourceCase {
  const char* name;
  Source source;
  SecureBoot secure_boot;
  const char* command_line;
  const char* console;  // before "Exiting boot services..."
  const char* model;    // the hand-off tree's "model", or null for a tree built from nothing
  bool file_loaded;
};

// Covers the order of preference: a "dtb=" file, then the firmware's tree, then an empty tree.
// When Secure Boot is on or its state cannot be read, a "dtb=" in the command line is ignored with
// a message. The last case shows that the command line is searched for the bare text, so
// "root=/dev/xdtb=1" sets off the same message.
TEST(HandoffTree, SourceChoiceAndContents) {
  const SourceCase cases[] = {
      {"no tree anywhere", Source::none, SecureBoot::off, "console=ttyAMA0", "EFI stub: Generating empty DTB\n", nullptr,
       false},
      {"firmware tree", Source::firmware, SecureBoot::off, "console=ttyAMA0", from_firmware, "firmware board", false},
      {"firmware tree with a bad header", Source::bad_firmware, SecureBoot::off, "console=ttyAMA0",
       "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n"
       "EFI stub: Generating empty DTB\n",
       nullptr, false},
      {"dtb= file before the firmware tree", Source::file, SecureBoot::off, "dtb=board.dtb console=ttyAMA0", from_files,
       "file board", true},
      {"dtb= file with Secure Boot on", Source::file, SecureBoot::on, "dtb=board.dtb console=ttyAMA0",
       "EFI stub: UEFI Secure Boot is enabled.\n"
       "EFI stub: ERROR: Ignoring DTB from command line.\n"
       "EFI stub: Using DTB from configuration table\n",
       "firmware board", false},
      {"dtb= file with the Secure Boot state unknown", Source::file, SecureBoot::unknown, "dtb=board.dtb",
       "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n"
       "EFI stub: ERROR: Ignoring DTB from command line.\n"
       "EFI stub: Using DTB from configuration table\n",
       "firmware board", false},
      {"dtb= inside another argument, Secure Boot on", Source::none, SecureBoot::on, "root=/dev/xdtb=1",
       "EFI stub: UEFI Secure Boot is enabled.\n"
       "EFI stub: ERROR: Ignoring DTB from command line.\n"
       "EFI stub: Generating empty DTB\n",
       nullptr, false},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    Bytes firmware_tree = make_tree({.reservations = 2, .chosen = true, .bootargs = "old", .model = "firmware board"});
    // Spoils the first byte of the header's magic number, 0xd0, so the tree is found in the table
    // but rejected.
    if (c.source == Source::bad_firmware) firmware_tree[0] ^= 0xFF;
    // Published for the file cases as well. This shows that an accepted file wins over the
    // firmware's tree, and that an ignored file falls back to it.
    if (c.source != Source::none) s.publish_firmware_tree(&firmware_tree);
    // The model string tells which tree was used. Both sources carry reservations, two and three,
    // so the check for zero below proves that they were removed and not merely absent.
    if (c.source == Source::file) s.add_dtb_file(u"board.dtb", make_tree({.reservations = 3, .model = "file board"}));
    if (c.secure_boot == SecureBoot::on) s.enable_secure_boot();
    // An error other than "not found" on the first variable read leaves the Secure Boot state
    // undetermined, which must be treated like "on" as far as the file is concerned.
    if (c.secure_boot == SecureBoot::unknown) s.fw.fail_call(Service::get_variable, 1, EFI_DEVICE_ERROR);

    const Outcome outcome = s.run(c.command_line);
    ASSERT_TRUE(outcome.entered);
    EXPECT_EQ(s.fw.console_messages(), std::string(c.console) + exiting);
    EXPECT_EQ(s.opened(), c.file_loaded ? std::vector<std::u16string>{u"board.dtb"} : std::vector<std::u16string>{});
    EXPECT_EQ(s.fw.open_file_handles(), 0u);

    const void* tree = outcome.entry.tree;
    EXPECT_EQ(fdt_check_header(tree), 0);
    EXPECT_EQ(outcome.entry.tree_size, fdt_totalsize(tree));
    // While it is being edited, the tree can use the whole 2 MiB. A size below 4 KiB shows that it
    // was packed before its size was passed on.
    EXPECT_LT(outcome.entry.tree_size, 0x1000u) << "packed";
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
    EXPECT_EQ(property(tree, "/chosen", "bootargs"), text_bytes(c.command_line));
    if (c.model != nullptr) {
      EXPECT_EQ(property(tree, "/", "model"), text_bytes(c.model));
      // The cell-size properties are added only to a tree built from nothing. A copied tree must
      // not gain them when its source had none.
      EXPECT_EQ(property(tree, "/", "#address-cells"), std::nullopt);
    } else {
      EXPECT_EQ(property(tree, "/", "model"), std::nullopt);
      EXPECT_EQ(property(tree, "/", "#address-cells"), be32(2));
      EXPECT_EQ(property(tree, "/", "#size-cells"), be32(2));
    }

    // The hand-off tree and a file's pages stay for the kernel.
    std::vector<PageAllocation> expected = {{address_of(tree), tree_pages, EfiLoaderData}};
    if (c.file_loaded) {
      const std::vector<PageAllocation> file_pages = s.other_pages();
      ASSERT_EQ(file_pages.size(), 1u);
      // The address is the firmware's choice, so it is taken from the result; only the count and
      // type are checked. The small file fits in one page.
      EXPECT_EQ(file_pages[0], (PageAllocation{file_pages[0].address, 1, EfiLoaderData}));
      expected.push_back(file_pages[0]);
    }
    std::vector<PageAllocation> pages = s.fw.page_allocations();
    // The comparison is by position, and which of the two allocations lies lower is not fixed, so
    // the expected ones are put in address order.
    std::sort(expected.begin(), expected.end(),
              [](const PageAllocation& a, const PageAllocation& b) { return a.address < b.address; });
    EXPECT_EQ(pages, expected);
  }
}

// The bootargs field holds the value expected both before and after the exit; nullopt means the
// property must not exist at all.
struct ChosenCase {
  const char* name;
  bool firmware_tree;  // with "bootargs" = "old" and stale hand-off properties
  const char* command_line;
  std::optional<Bytes> bootargs;
};

// Looks at the tree twice: in the copy taken when the snapshot is installed, and as the kernel
// gets it. Before the exit the map properties hold all-ones placeholders of the same widths as the
// final values, so filling them in later needs no additional room in the tree.
TEST(HandoffTree, ChosenPropertiesBeforeAndAfterTheExit) {
  const ChosenCase cases[] = {
      {"command line replaces bootargs", true, "quiet", text_bytes("quiet")},
      {"empty command line keeps bootargs", true, "", text_bytes("old")},
      {"empty command line, tree from nothing", false, "", std::nullopt},
  };
  for (const ChosenCase& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    Bytes firmware_tree = make_tree({.chosen = true, .bootargs = "old", .stale_tavik_properties = true});
    if (c.firmware_tree) s.publish_firmware_tree(&firmware_tree);
    TreeAtSnapshot::arm(s.fw);

    const Outcome outcome = s.run(c.command_line);
    ASSERT_TRUE(outcome.entered);

    const Bytes ones8(8, 0xFF);
    const Bytes ones4(4, 0xFF);
    const Bytes system_table_value = be64(address_of(&s.fw.table));
    // An empty copy would mean that the hook never saw the tree, and the reads below would have no
    // header to work on.
    ASSERT_FALSE(TreeAtSnapshot::copy.empty());
    const void* before = TreeAtSnapshot::copy.data();
    EXPECT_EQ(property(before, "/chosen", "bootargs"), c.bootargs);
    EXPECT_EQ(property(before, "/chosen", "tavik,uefi-system-table"), system_table_value);
    EXPECT_EQ(property(before, "/chosen", "tavik,uefi-mmap-start"), ones8);
    // Four bytes, although the firmware tree in the first two cases carried an eight-byte value
    // under this name. This shows that the old property was replaced and not just overwritten at
    // its start.
    EXPECT_EQ(property(before, "/chosen", "tavik,uefi-mmap-size"), ones4);
    EXPECT_EQ(property(before, "/chosen", "tavik,uefi-mmap-desc-size"), ones4);
    EXPECT_EQ(property(before, "/chosen", "tavik,uefi-mmap-desc-ver"), ones4);

    const void* after = outcome.entry.tree;
    const memory_map_snapshot* map = s.kernel_map();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(property(after, "/chosen", "bootargs"), c.bootargs);
    EXPECT_EQ(property(after, "/chosen", "tavik,uefi-system-table"), system_table_value);
    // The kernel is pointed at the descriptors inside the installed snapshot, past the snapshot's
    // own header fields.
    EXPECT_EQ(property(after, "/chosen", "tavik,uefi-mmap-start"), be64(address_of(map->descriptors)));
    EXPECT_EQ(property(after, "/chosen", "tavik,uefi-mmap-size"), be32(map->map_size));
    EXPECT_EQ(property(after, "/chosen", "tavik,uefi-mmap-desc-size"), be32(48));
    EXPECT_EQ(property(after, "/chosen", "tavik,uefi-mmap-desc-ver"), be32(EFI_MEMORY_DESCRIPTOR_VERSION));
    // The map as the kernel gets it: base_map with the tree's pages cut out
    // of the conventional memory.
    EXPECT_EQ(map->map_size, 6u * 48u);
  }
}

// ---- the virtual-address plan --------------------------------------------------------

// A map of descriptors descriptor_size bytes apart, the bytes past the
// record 0xEE, VirtualStart 0.
Bytes map_of(const std::vector<MapEntry>& entries, uint32_t descriptor_size) {
  // The 0xEE fill makes the gap between records visible. With 48-byte spacing, eight such bytes
  // follow each 40-byte record, and a copy that took only the structure would fail the comparison.
  // With 40-byte spacing there is no gap.
  Bytes bytes(entries.size() * descriptor_size, 0xEE);
  for (size_t i = 0; i < entries.size(); ++i) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = entries[i].type;
    d.PhysicalStart = entries[i].start;
    d.NumberOfPages = entries[i].pages;
    d.Attribute = entries[i].attribute;
    memcpy(bytes.data() + i * descriptor_size, &d, sizeof d);
  }
  return bytes;
}

const EFI_MEMORY_DESCRIPTOR& descriptor(const Bytes& map, size_t i, uint32_t descriptor_size) {
  return *reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map.data() + i * descriptor_size);
}

// The addresses in virtual_starts are by position in the map, including the ranges that are not
// for runtime use.
struct PlanCase {
  const char* name;
  std::vector<MapEntry> map;
  std::vector<uint64_t> virtual_starts;  // of every descriptor; 0 for those left alone
};

// Planning starts at 0x20000000 and goes in map order. Each region keeps its offset within a 64
// KiB block: after the first region ends at 0x20200000, 0x8FFF3000 goes to 0x20203000, and the
// next block starts at 0x20210000. Regions of 2 MiB or more on a 2 MiB physical boundary also
// start on such a boundary, so 0xA0000000 moves up from 0x20220000 to 0x20400000. In the second
// case 0x40101000 is large but off the boundary, so it gets 0x20001000.
TEST(RuntimeVirtualAddresses, PlanKeepsBlockOffsetsAndLargeAlignment) {
  const uint64_t ebs = EFI_MEMORY_WB;
  const PlanCase cases[] = {
      {"four runtime regions",
       {{EfiRuntimeServicesCode, 0x80200000, 512, runtime_wb},
        {EfiRuntimeServicesData, 0x8FFF3000, 3, runtime_wb},
        {EfiRuntimeServicesData, 0x90000000, 16, runtime_wb},
        {EfiRuntimeServicesCode, 0xA0000000, 1024, runtime_wb}},
       {0x20000000, 0x20203000, 0x20210000, 0x20400000}},
      {"among other ranges, large but off a 2 MiB boundary",
       {{EfiConventionalMemory, 0x40000000, 0x100, ebs},
        {EfiRuntimeServicesData, 0x40101000, 1024, runtime_wb},
        {EfiBootServicesData, 0x40501000, 4, ebs},
        {EfiRuntimeServicesCode, 0x40600000, 512, runtime_wb},
        {EfiMemoryMappedIO, 0x09000000, 1, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC}},
       {0, 0x20001000, 0, 0x20600000, 0x20800000}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    // 40 is the structure's own size and 48 has bytes beyond it. Code that stepped by sizeof would
    // pass the first and fail the second.
    for (uint32_t descriptor_size : {40u, 48u}) {
      SCOPED_TRACE(descriptor_size);
      Bytes map = map_of(c.map, descriptor_size);
      const uint32_t runtime = static_cast<uint32_t>(
          std::count_if(c.map.begin(), c.map.end(), [](const MapEntry& e) { return (e.attribute & EFI_MEMORY_RUNTIME) != 0; }));
      // Exactly enough space for the runtime descriptors, followed by 16 guard bytes that show a
      // write past the last copy.
      Bytes runtime_map(runtime * descriptor_size + 16, 0xAB);
      // Starts as a marker, so the function has to set the count itself and cannot rely on the
      // caller having zeroed it.
      uint32_t count = 0x5a5a5a5a;

      option_novamap = 0;
      // Twice: each call plans afresh.
      for (int pass = 0; pass < 2; ++pass) {
        assign_runtime_virtual_addresses(reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()),
                                         static_cast<uint32_t>(map.size()), descriptor_size,
                                         reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(runtime_map.data()), &count);
      }
      // Equal to the number of runtime regions even after two passes, so the count restarts on
      // each call and does not add up.
      ASSERT_EQ(count, runtime);
      uint32_t copied = 0;
      for (size_t i = 0; i < c.map.size(); ++i) {
        EXPECT_EQ(descriptor(map, i, descriptor_size).VirtualStart, c.virtual_starts[i]) << i;
        if ((c.map[i].attribute & EFI_MEMORY_RUNTIME) == 0) continue;
        // Compares the full spacing, including VirtualStart and the filler bytes. A descriptor
        // must therefore have its address assigned before it is copied.
        EXPECT_EQ(memcmp(runtime_map.data() + copied * descriptor_size, map.data() + i * descriptor_size,
                         descriptor_size),
                  0)
            << "copy " << copied;
        ++copied;
      }
      EXPECT_EQ(Bytes(runtime_map.end() - 16, runtime_map.end()), Bytes(16, 0xAB)) << "past the copies";

      // novamap: the physical address, nothing copied.
      map = map_of(c.map, descriptor_size);
      Bytes untouched(runtime_map.size(), 0xAB);
      // The earlier copies are wiped and the map is rebuilt above, so nothing left from the first
      // part can satisfy the novamap checks.
      runtime_map = untouched;
      option_novamap = 1;
      assign_runtime_virtual_addresses(reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()),
                                       static_cast<uint32_t>(map.size()), descriptor_size,
                                       reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(runtime_map.data()), &count);
      option_novamap = 0;
      // A count of zero is what tells the caller that there is no map to hand to
      // SetVirtualAddressMap.
      EXPECT_EQ(count, 0u);
      EXPECT_EQ(runtime_map, untouched);
      for (size_t i = 0; i < c.map.size(); ++i) {
        const bool is_runtime = (c.map[i].attribute & EFI_MEMORY_RUNTIME) != 0;
        EXPECT_EQ(descriptor(map, i, descriptor_size).VirtualStart, is_runtime ? c.map[i].start : 0) << i;
      }
    }
  }
}

// The normal path from start to end: one virtual map call directly after the exit, the same
// addresses in the kernel's map, and only the memory meant for the kernel still allocated.
TEST(Handoff, RuntimeServicesGetTheirVirtualMap) {
  Stage s;
  // Set to an unusual value so that the version in the later call can be traced to what the
  // firmware reported and not to a constant.
  s.fw.descriptor_version = 3;
  const Outcome outcome = s.run("console=ttyAMA0");
  ASSERT_TRUE(outcome.entered);
  EXPECT_TRUE(s.fw.boot_services_ended());
  EXPECT_EQ(s.fw.console_messages(), std::string("EFI stub: Generating empty DTB\n") + exiting);

  // The runtime regions in map order, with the first size query's
  // descriptor size and version, as the only call after the exit.
  ASSERT_EQ(s.fw.virtual_map_calls.size(), 1u);
  const VirtualMapCall& call = s.fw.virtual_map_calls[0];
  EXPECT_EQ(call.status, EFI_SUCCESS);
  // Only the three runtime regions are passed, although the buffer has room for five descriptors:
  // 144 of 240 bytes.
  EXPECT_EQ(call.map_size, 3u * 48u);
  EXPECT_EQ(call.descriptor_size, 48u);
  EXPECT_EQ(call.descriptor_version, 3u);
  // Works out as 0x8FFF3000 to 0x20003000; then 0x90000000 starts the next 64 KiB block at
  // 0x20010000 and fills it with its 16 pages; the device page follows at 0x20020000.
  EXPECT_EQ(call.entries, base_plan);
  EXPECT_EQ(s.fw.call_log.back(), Service::set_virtual_address_map);
  EXPECT_EQ(s.fw.call_log[s.fw.call_log.size() - 2], Service::exit_boot_services);

  // The kernel's map shows the same addresses.
  EXPECT_EQ(s.kernel_regions(), base_plan);

  // The start path gets the kernel address and the tree; the exit state is
  // recorded.
  EXPECT_EQ(outcome.entry.kernel_address, kernel_address);
  EXPECT_EQ(outcome.entry.tree_size, fdt_totalsize(outcome.entry.tree));
  // The run must store the registers as they were set for this Stage; the record starts out
  // zeroed.
  EXPECT_EQ(s.cpu_record.exit_cpsr, host_cpu.cpsr);
  EXPECT_EQ(s.cpu_record.exit_control, host_cpu.sctlr);

  // Left for the kernel: the runtime map (exactly the first map's size), the
  // installed snapshot and the tree.
  ASSERT_EQ(s.fw.pool_allocations().size(), 2u);
  EXPECT_EQ(s.fw.pool_allocations()[0].type, EfiLoaderData);
  EXPECT_EQ(s.fw.pool_allocations()[0].size, base_map.size() * 48u);
  EXPECT_EQ(s.fw.pool_allocations()[1].buffer, s.kernel_map());
  // A different type from the runtime map's: the snapshot stays published as a configuration
  // table, and its type marks it as memory to keep until the kernel has read it.
  EXPECT_EQ(s.fw.pool_allocations()[1].type, EfiACPIReclaimMemory);
  EXPECT_EQ(s.fw.page_allocations(),
            (std::vector<PageAllocation>{{address_of(outcome.entry.tree), tree_pages, EfiLoaderData}}));
}

TEST(Handoff, NovamapKeepsPhysicalAddresses) {
  Stage s;
  // Set after the Stage, whose constructor clears the option. The text passed to run() below
  // serves only as a command line.
  option_novamap = 1;
  const Outcome outcome = s.run("efi=novamap");
  ASSERT_TRUE(outcome.entered);
  EXPECT_TRUE(s.fw.virtual_map_calls.empty());
  std::vector<VirtualMapEntry> expected = base_plan;
  // Under novamap each runtime region's virtual address equals its physical one, so the plan is
  // rewritten to match.
  for (VirtualMapEntry& e : expected) e.virtual_start = e.physical_start;
  EXPECT_EQ(s.kernel_regions(), expected);
  // No runtime map: the snapshot is the only pool allocation.
  ASSERT_EQ(s.fw.pool_allocations().size(), 1u);
  EXPECT_EQ(s.fw.pool_allocations()[0].buffer, s.kernel_map());
}

// By the time the virtual map call fails, boot services have ended and there is no firmware to
// return to. The run therefore goes on, prints nothing more, and tells the kernel through the map
// itself that the runtime regions have no usable address.
TEST(Handoff, FailedVirtualMapMarksRuntimeRegionsAndBootsOn) {
  Stage s;
  s.fw.fail_next_call(Service::set_virtual_address_map, EFI_NO_MAPPING);
  const Outcome outcome = s.run("console=ttyAMA0");
  ASSERT_TRUE(outcome.entered);
  EXPECT_EQ(s.fw.console_messages(), std::string("EFI stub: Generating empty DTB\n") + exiting);
  // Asks for all descriptors, to show that the mark goes on the runtime regions only and the
  // others keep zero.
  for (const VirtualMapEntry& e : s.kernel_regions(false)) {
    const bool is_runtime = (e.attribute & EFI_MEMORY_RUNTIME) != 0;
    EXPECT_EQ(e.virtual_start, is_runtime ? no_virtual_address : 0) << std::hex << e.physical_start;
  }
  // The runtime attribute is still set on the regions; only their addresses have changed.
  EXPECT_EQ(s.kernel_regions().size(), base_plan.size());
}

// The first ExitBootServices finds that the firmware has allocated a page in
// the meantime: the map key is stale.
struct AllocatingExit {
  static inline EFI_STATUS(EFIAPI* exit)(EFI_HANDLE, UINTN) = nullptr;
  static inline uint32_t calls = 0;

  static EFI_STATUS EFIAPI first_call_allocates(EFI_HANDLE image, UINTN key) {
    // Allocating changes the memory map, so the key that the caller read a moment ago no longer
    // matches and the real call refuses it. Later calls pass straight through, which lets the
    // second attempt succeed.
    if (++calls == 1) {
      EFI_PHYSICAL_ADDRESS page = 0;
      EXPECT_EQ(TestFirmware::active().boot_services.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &page),
                EFI_SUCCESS);
    }
    return exit(image, key);
  }

  static void arm(TestFirmware& fw) {
    calls = 0;
    // Saves the firmware's own entry before replacing it. As with the other hooks, arm it once per
    // firmware.
    exit = fw.boot_services.ExitBootServices;
    fw.boot_services.ExitBootServices = first_call_allocates;
  }
};

// A refused exit for a stale key must be answered by reading the map again and trying once more,
// without allocating anything, since a new allocation would change the map again.
TEST(Handoff, StaleMapKeyReadsTheMapAgainIntoTheSameSnapshot) {
  Stage s;
  AllocatingExit::arm(s.fw);
  const Outcome outcome = s.run("console=ttyAMA0");
  ASSERT_TRUE(outcome.entered);
  EXPECT_TRUE(s.fw.boot_services_ended());
  EXPECT_EQ(s.fw.calls(Service::exit_boot_services), 2u);
  EXPECT_EQ(s.fw.calls(Service::get_memory_map), 4u);  // runtime map, snapshot query and read, retry
  // The re-read map has one descriptor more than the first snapshot, so that it fits without a new
  // pool call shows that the snapshot buffer has spare capacity.
  EXPECT_EQ(s.fw.calls(Service::allocate_pool), 2u);   // runtime map and snapshot only
  EXPECT_EQ(s.fw.calls(Service::install_configuration_table), 1u);

  // The properties and the plan come from the map read again, which holds
  // the firmware's page as one descriptor more.
  const memory_map_snapshot* map = s.kernel_map();
  EXPECT_EQ(map->map_size, 7u * 48u);
  // 336 bytes, not the 288 of the first read: the tree's properties must be filled in from the map
  // that the successful exit used.
  EXPECT_EQ(property(outcome.entry.tree, "/chosen", "tavik,uefi-mmap-size"), be32(7 * 48));
  EXPECT_EQ(property(outcome.entry.tree, "/chosen", "tavik,uefi-mmap-start"), be64(address_of(map->descriptors)));
  EXPECT_EQ(s.kernel_regions(), base_plan);
  ASSERT_EQ(s.fw.virtual_map_calls.size(), 1u);
  EXPECT_EQ(s.fw.virtual_map_calls[0].entries, base_plan);
}

TEST(Handoff, FinalMapWithMoreRuntimeDescriptorsThatStillFit) {
  // The runtime map holds as many descriptors as the whole first map (5);
  // the final map has two runtime descriptors more (5 in all).
  Stage s;
  // The growth comes after the first size query, so the runtime map buffer is already fixed at 5 *
  // 48 = 240 bytes, which is just what the 3 + 2 runtime descriptors need.
  s.fw.grow_map_after_size_query(2, EfiRuntimeServicesData, runtime_wb);
  const Outcome outcome = s.run("");
  ASSERT_TRUE(outcome.entered);
  ASSERT_EQ(s.fw.virtual_map_calls.size(), 1u);
  EXPECT_EQ(s.fw.virtual_map_calls[0].status, EFI_SUCCESS);
  EXPECT_EQ(s.fw.virtual_map_calls[0].entries.size(), 5u);
  EXPECT_EQ(s.kernel_regions().size(), 5u);
}

// ---- failures ----------------------------------------------------------------------

struct FailureCase {
  const char* name;
  // A plain function pointer, so the lambdas cannot capture. Whatever data they use must have
  // static storage or be made inside them.
  void (*arrange)(Stage& s);
  const char* command_line;
  EFI_STATUS status;
  std::string console;
  std::vector<std::string> releases;  // as ReleaseLog names them, in order
  bool snapshot_left;                 // the snapshot stays allocated and installed
};

// The FreePages and FreePool calls of a run in order: "tree" for the
// hand-off tree's pages, "pages" for other pages (a "dtb=" file's), "pool".
struct ReleaseLog {
  // Shared by all runs and cleared by arm(), which also saves the real FreePages and FreePool for
  // forwarding.
  static inline std::vector<std::string> names;
  static inline EFI_STATUS(EFIAPI* free_pages)(EFI_PHYSICAL_ADDRESS, UINTN) = nullptr;
  static inline EFI_STATUS(EFIAPI* free_pool)(VOID*) = nullptr;

  static EFI_STATUS EFIAPI pages(EFI_PHYSICAL_ADDRESS memory, UINTN count) {
    names.push_back(count == tree_pages ? "tree" : "pages");
    return free_pages(memory, count);
  }

  static EFI_STATUS EFIAPI pool(VOID* buffer) {
    names.push_back("pool");
    return free_pool(buffer);
  }

  static void arm(TestFirmware& fw) {
    names.clear();
    free_pages = fw.boot_services.FreePages;
    free_pool = fw.boot_services.FreePool;
    fw.boot_services.FreePages = pages;
    fw.boot_services.FreePool = pool;
  }
};

// Firmware trees outlive their Stage: the firmware keeps pointing at them.
Bytes big_firmware_tree;
// Leaves 8 to 11 free bytes. An empty /chosen node needs 16: a start tag of 4, the name padded to
// 8 and an end tag of 4.
Bytes tight_firmware_tree;
// Leaves 100 to 103 bytes, enough for the 16 of /chosen but not for its properties. With their
// headers and names, bootargs "quiet" takes 29, the system table 44 and the map start 42, which is
// 115 against at most 87 remaining.
Bytes roomier_firmware_tree;

const std::string empty_tree = "EFI stub: Generating empty DTB\n";
const std::string empty_tree_exit = empty_tree + exiting;

// Makes each step of the run fail in turn. The run must return to its caller with boot services
// still active, no pages left and pool released in a fixed order. After a failed ExitBootServices
// the snapshot remains allocated and installed; in the earlier failures nothing does.
TEST(Handoff, EveryFailureEndsWithItsMessagesAndReleasesWhatItHeld) {
  using S = Service;
  // The filler alone exceeds the 2 MiB, so copying the tree into the hand-off buffer has to fail.
  big_firmware_tree = make_tree({.filler = handoff_tree_allocation + 0x1000});
  tight_firmware_tree = tree_leaving_room(8);
  roomier_firmware_tree = tree_leaving_room(100);
  const Bytes board = make_tree({.chosen = true});
  static Bytes truncated;
  // Eight bytes are cut off while the header still gives the full size, so the mismatch shows only
  // when the file's length is compared with the header.
  truncated.assign(board.begin(), board.begin() + board.size() - 8);
  static Bytes garbage;
  garbage.assign(200, 0x42);

  const FailureCase cases[] = {
      {"size query of the runtime map",
       [](Stage& s) { s.fw.fail_call(S::get_memory_map, 1, EFI_DEVICE_ERROR); }, "", EFI_LOAD_ERROR,
       std::string("EFI stub: ERROR: Unable to retrieve UEFI memory map.\n") + final_message, {}, false},
      {"pool of the runtime map",
       [](Stage& s) { s.fw.fail_call(S::allocate_pool, 1, EFI_OUT_OF_RESOURCES); }, "", EFI_OUT_OF_RESOURCES,
       std::string("EFI stub: ERROR: Unable to retrieve UEFI memory map.\n") + final_message, {}, false},
      {"dtb= file missing", [](Stage& s) { s.fw.set_load_options(u"dtb=missing.dtb"); }, "dtb=missing.dtb",
       EFI_LOAD_ERROR,
       std::string("EFI stub: ERROR: Failed to open file: missing.dtb\n") +
           "EFI stub: ERROR: Failed to load device tree!\n" + final_message,
       {"pool"}, false},
      {"2 MiB for the tree",
       [](Stage& s) {
         s.add_dtb_file(u"board.dtb", make_tree({}));
         // The first page allocation is for the file, the second for the tree. The file is loaded
         // so that its pages are seen to be released even though the tree never existed.
         s.fw.fail_call(S::allocate_pages, 2, EFI_OUT_OF_RESOURCES);
       },
       "", EFI_LOAD_ERROR,
       std::string(from_files) + exiting + "EFI stub: ERROR: Unable to allocate memory for new device tree.\n" +
           final_message,
       {"pages", "pool"}, false},
      {"dtb= file that is no tree", [](Stage& s) { s.add_dtb_file(u"board.dtb", garbage); }, "", EFI_LOAD_ERROR,
       std::string(from_files) + exiting + "EFI stub: ERROR: Device Tree header not valid!\n" + construct_failed +
           final_message,
       {"tree", "pages", "pool"}, false},
      {"dtb= file shorter than its tree", [](Stage& s) { s.add_dtb_file(u"board.dtb", truncated); }, "",
       EFI_LOAD_ERROR,
       std::string(from_files) + exiting + "EFI stub: ERROR: Truncated device tree! foo!\n" + construct_failed +
           final_message,
       {"tree", "pages", "pool"}, false},
      {"firmware tree larger than 2 MiB", [](Stage& s) { s.publish_firmware_tree(&big_firmware_tree); }, "quiet",
       EFI_LOAD_ERROR, std::string(from_firmware) + exiting + construct_failed + final_message,
       {"tree", "pool"}, false},
      {"no room for /chosen", [](Stage& s) { s.publish_firmware_tree(&tight_firmware_tree); }, "", EFI_LOAD_ERROR,
       std::string(from_firmware) + exiting + construct_failed + final_message, {"tree", "pool"},
       false},
      {"no room for the properties", [](Stage& s) { s.publish_firmware_tree(&roomier_firmware_tree); }, "quiet",
       EFI_LOAD_ERROR, std::string(from_firmware) + exiting + construct_failed + final_message,
       {"tree", "pool"}, false},
      {"snapshot of the final map",
       [](Stage& s) { s.fw.fail_call(S::allocate_pool, 2, EFI_OUT_OF_RESOURCES); }, "", EFI_LOAD_ERROR,
       empty_tree_exit + exit_failed + final_message, {"tree", "pool"}, false},
      {"final map with more runtime descriptors than the runtime map holds",
       [](Stage& s) {
         // Only one runtime and one conventional range in the first map, so the runtime buffer
         // holds two descriptors. The growth below makes three runtime descriptors, one too many.
         // The additional "pool" at the front of the releases is the snapshot, given back before
         // the tree.
         s.fw.set_memory_map({base_map[0], base_map[1]});
         s.fw.grow_map_after_size_query(2, EfiRuntimeServicesData, runtime_wb);
       },
       "", EFI_LOAD_ERROR, empty_tree_exit + exit_failed + final_message,
       {"pool", "tree", "pool"}, false},
      {"ExitBootServices refused twice",
       [](Stage& s) { s.fw.fail_calls_from(S::exit_boot_services, 1, EFI_INVALID_PARAMETER); }, "", EFI_LOAD_ERROR,
       empty_tree_exit + exit_failed + final_message, {"tree", "pool"}, true},
      {"ExitBootServices failing otherwise",
       [](Stage& s) { s.fw.fail_call(S::exit_boot_services, 1, EFI_DEVICE_ERROR); }, "", EFI_LOAD_ERROR,
       empty_tree_exit + exit_failed + final_message, {"tree", "pool"}, true},
      {"map not read again after a stale key",
       [](Stage& s) {
         s.fw.fail_call(S::exit_boot_services, 1, EFI_INVALID_PARAMETER);
         // Counting as in the stale-key test, the runtime map query is the first call, the
         // snapshot's query and read are the second and third, and the re-read after the refusal
         // is the fourth.
         s.fw.fail_call(S::get_memory_map, 4, EFI_DEVICE_ERROR);
       },
       "", EFI_LOAD_ERROR, empty_tree_exit + exit_failed + final_message, {"tree", "pool"}, true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    c.arrange(s);
    // Armed after arrange, so that the log holds only the run's own releases.
    ReleaseLog::arm(s.fw);
    const Outcome outcome = s.run(c.command_line);
    ASSERT_FALSE(outcome.entered);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(s.fw.console_messages(), c.console);
    EXPECT_EQ(ReleaseLog::names, c.releases);
    EXPECT_FALSE(s.fw.boot_services_ended());
    EXPECT_TRUE(s.fw.page_allocations().empty());
    if (c.snapshot_left) {
      // Checked before the comparison below, which reads buffer_size through this pointer.
      ASSERT_NE(s.kernel_map(), nullptr);
      ASSERT_EQ(s.fw.pool_allocations().size(), 1u);
      // The expected size is built from buffer_size, the snapshot's capacity, and not from
      // map_size, which covers only the part in use.
      EXPECT_EQ(s.fw.pool_allocations()[0], (PoolAllocation{const_cast<memory_map_snapshot*>(s.kernel_map()),
                                                             24 + s.kernel_map()->buffer_size, EfiACPIReclaimMemory}));
    } else {
      EXPECT_EQ(s.kernel_map(), nullptr);
      EXPECT_TRUE(s.fw.pool_allocations().empty());
    }
  }
}

// ---- the smaller routines --------------------------------------------------------------

TEST(FindFirmwareDeviceTree, TableHeaderAndSize) {
  constexpr uint32_t untouched = 0x5a5a5a5a;
  Bytes bad = make_tree({});
  // Changes one bit in the last byte of the magic number, so a check that read only part of it
  // would miss the damage.
  bad[3] ^= 1;
  Bytes good = make_tree({.filler = 100});
  {
    Stage s;
    uint32_t size = untouched;
    EXPECT_EQ(find_firmware_device_tree(&size), nullptr);
    // On failure the caller's size must be left as it was, both with no table and with a bad one.
    EXPECT_EQ(size, untouched);

    // Only the first table under the GUID is looked at.
    s.fw.add_configuration_table(EFI_DTB_TABLE_GUID, bad.data());
    s.fw.add_configuration_table(EFI_DTB_TABLE_GUID, good.data());
    EXPECT_EQ(find_firmware_device_tree(&size), nullptr);
    EXPECT_EQ(size, untouched);
    EXPECT_EQ(s.fw.console_messages(), "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
  }
  {
    Stage s;
    s.fw.add_configuration_table(EFI_DTB_TABLE_GUID, good.data());
    uint32_t size = untouched;
    // The result is the firmware's own copy, not a duplicate. The size comes from the header and
    // equals the vector's because make_tree packs.
    EXPECT_EQ(find_firmware_device_tree(&size), good.data());
    EXPECT_EQ(size, good.size());
    EXPECT_EQ(s.fw.console_messages(), "");
  }
}

TEST(ReadBe32Word, BigEndianAtAnyAddress) {
  // Three reads at consecutive addresses, of which at most one can be a multiple of four, so at
  // least two are unaligned. The middle one is the device tree magic number.
  const uint8_t bytes[] = {0x11, 0xd0, 0x0d, 0xfe, 0xed, 0x42};
  EXPECT_EQ(read_be32_word(bytes), 0x11d00dfeu);
  EXPECT_EQ(read_be32_word(bytes + 1), 0xd00dfeedu);
  EXPECT_EQ(read_be32_word(bytes + 2), 0x0dfeed42u);
}

// The size is the firmware's descriptor spacing times the number of descriptors, 5 * 56 = 280
// bytes, with no slack. The limit in the test of a final map that grew depends on this exact size.
TEST(AllocateRuntimeMapBuffer, ExactlyTheReportedSize) {
  Stage s;
  s.fw.descriptor_size = 56;
  s.fw.descriptor_version = 2;
  EFI_MEMORY_DESCRIPTOR* map = nullptr;
  uint32_t descriptor_size = 0;
  uint32_t descriptor_version = 0;
  uint32_t size = 0;
  ASSERT_EQ(allocate_runtime_map_buffer(&map, &descriptor_size, &descriptor_version, &size), EFI_SUCCESS);
  EXPECT_EQ(descriptor_size, 56u);
  EXPECT_EQ(descriptor_version, 2u);
  EXPECT_EQ(size, base_map.size() * 56u);
  EXPECT_EQ(s.fw.pool_allocations(), (std::vector<PoolAllocation>{{map, size, EfiLoaderData}}));
}

}  // namespace
