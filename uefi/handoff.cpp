// The hand-off device tree, the exit from boot services and the virtual map
// of the runtime services.
//
// Between the last memory-map read and ExitBootServices only
// on_final_memory_map runs: it allocates nothing and calls no firmware
// service (the runtime map and the placeholder properties exist beforehand,
// and the placeholders are rewritten with values of the same length), so the
// map key stays the one that ExitBootServices needs. After a successful
// ExitBootServices only SetVirtualAddressMap is called; nothing is printed or
// freed.
//
// The runtime map is sized by a memory-map size query before anything else
// is allocated; the final map is read later and could hold more runtime
// descriptors than the first map held descriptors in all. Such a map is
// refused by on_final_memory_map, which ends the exit as a failed exit.
#include "uefi/handoff.h"

#include <libfdt.h>

#include "boot/string_routines.h"
#include "uefi/console.h"
#include "uefi/cpu_check.h"
#include "uefi/entry.h"
#include "uefi/files.h"
#include "uefi/options.h"
#include "uefi/pci.h"
#include "uefi/secure_boot.h"

#ifndef TAVIK_HOST
// Debian's device-tree library is built with stack protection and reads
// __stack_chk_guard through its word of the global address table. Until the
// start path adjusts that table (after the stub), the word holds the guard's
// link address, so around the stub's library calls the word is pointed at
// the running guard and given its link value back before the start path
// runs. These displacements find the word and the guard from here, as the
// start path's entry does for its own library call: the table's origin, the
// guard's word within the table, and the guard itself.
asm(".section .rodata.stack_guard_words, \"a\", %progbits\n"
    "	.balign	4\n"
    "	.type	stack_guard_words, %object\n"
    "stack_guard_words:\n"
    "	.word	_GLOBAL_OFFSET_TABLE_ - stack_guard_words\n"
    "	.word	__stack_chk_guard(GOT)\n"
    "	.word	__stack_chk_guard - stack_guard_words\n"
    "	.size	stack_guard_words, 12\n"
    "	.text\n");
extern "C" const uint32_t stack_guard_words[3];
#endif

namespace {

constexpr uint32_t no_limit = 0xFFFFFFFF;

// The option word of device-tree files, UTF-16 without terminator.
constexpr CHAR16 dtb_option[] = u"dtb=";
constexpr uint32_t dtb_option_length = 8;
static_assert(sizeof(dtb_option) == dtb_option_length + sizeof(CHAR16));

// Rounding units of the virtual-address plan.
constexpr uint64_t large_unit = 0x200000;
constexpr uint64_t small_unit = 0x10000;

// Offset of an fdt_header's totalsize field.
constexpr uint32_t totalsize_offset = 4;

const char chosen_node[] = "chosen";
const char chosen_path[] = "/chosen";
const char system_table_property[] = "tavik,uefi-system-table";
const char mmap_start_property[] = "tavik,uefi-mmap-start";
const char mmap_size_property[] = "tavik,uefi-mmap-size";
const char mmap_desc_size_property[] = "tavik,uefi-mmap-desc-size";
const char mmap_desc_ver_property[] = "tavik,uefi-mmap-desc-ver";

// What the memory-map properties hold until the final map is known.
const uint8_t placeholder[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Big-endian 2, the cell counts of a tree built from nothing.
const uint8_t two_cells[4] = {0, 0, 0, 2};

void store_be32(uint8_t* to, uint32_t value) {
  to[0] = static_cast<uint8_t>(value >> 24);
  to[1] = static_cast<uint8_t>(value >> 16);
  to[2] = static_cast<uint8_t>(value >> 8);
  to[3] = static_cast<uint8_t>(value);
}

// A 32-bit value as a big-endian u64: four zero bytes, then the value.
void store_be64_of_32(uint8_t* to, uint32_t value) {
  store_be32(to, 0);
  store_be32(to + 4, value);
}

void* pointer_of(uint32_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

uint32_t address_of(const void* pointer) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)); }

bool is_runtime(const EFI_MEMORY_DESCRIPTOR* descriptor) {
  return (descriptor->Attribute & EFI_MEMORY_RUNTIME) != 0;
}

uint32_t count_runtime_descriptors(EFI_MEMORY_DESCRIPTOR* descriptors, uint32_t map_size, uint32_t descriptor_size) {
  uint32_t count = 0;
  for (uint32_t offset = 0; map_holds_descriptor(offset, map_size, descriptor_size); offset += descriptor_size) {
    if (is_runtime(map_descriptor_at(descriptors, offset))) ++count;
  }
  return count;
}

uint64_t round_up(uint64_t value, uint64_t unit) { return (value + unit - 1) & ~(unit - 1); }

#ifndef TAVIK_HOST
// The device-tree library's stack-guard word of the global address table.
uint32_t* guard_word() {
  const uintptr_t here = reinterpret_cast<uintptr_t>(stack_guard_words);
  return reinterpret_cast<uint32_t*>(here + stack_guard_words[0] + stack_guard_words[1]);
}
#endif

// Points the library's stack-guard word at the running guard; returns the
// word's link value for restore_guard_word. Nothing to do on the host, where
// the library finds its guard by itself.
uint32_t point_guard_word_at_guard() {
#ifndef TAVIK_HOST
  uint32_t* const word = guard_word();
  const uint32_t link_value = *word;
  *word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stack_guard_words) + stack_guard_words[2]);
  return link_value;
#else
  return 0;
#endif
}

void restore_guard_word([[maybe_unused]] uint32_t link_value) {
#ifndef TAVIK_HOST
  *guard_word() = link_value;
#endif
}

// What the failure path gives back.
struct held_resources {
  bool from_files;  // the source tree was loaded from "dtb=" files
  uint32_t file_tree;
  uint32_t file_tree_size;
  EFI_MEMORY_DESCRIPTOR* runtime_map;  // null with option_novamap
  uint32_t guard_link_value;
};

// The failure path after the runtime map exists: the files' tree, the
// runtime map, the final message.
EFI_STATUS fail_exit(const held_resources& held) {
  restore_guard_word(held.guard_link_value);
  if (held.from_files) release_pages(held.file_tree_size, held.file_tree);
  if (option_novamap == 0) system_table->BootServices->FreePool(held.runtime_map);
  stub_log("\x01" "3ERROR: Failed to update FDT and exit boot services\n");
  return EFI_LOAD_ERROR;
}

// Builds the hand-off tree in the 2 MiB at tree from source (null: from
// nothing). False when it cannot be built, after the step's own message.
bool construct_tree(void* tree, const void* source, uint32_t source_size, const char* command_line) {
  if (source != nullptr) {
    if (fdt_check_header(source) != 0) {
      stub_log("\x01" "3ERROR: Device Tree header not valid!\n");
      return false;
    }
    const uint32_t total = read_be32_word(static_cast<const uint8_t*>(source) + totalsize_offset);
    if (source_size != 0 && source_size < total) {
      stub_log("\x01" "3ERROR: Truncated device tree! foo!\n");
      return false;
    }
    if (fdt_open_into(source, tree, handoff_tree_allocation) != 0) return false;
  } else {
    if (fdt_create_empty_tree(tree, handoff_tree_allocation) != 0) return false;
    const int root = fdt_path_offset(tree, "/");
    fdt_setprop(tree, root, "#address-cells", two_cells, sizeof two_cells);
    fdt_setprop(tree, root, "#size-cells", two_cells, sizeof two_cells);
  }

  // The kernel gets no memory reservations from here.
  for (int i = fdt_num_mem_rsv(tree) - 1; i >= 0; --i) {
    fdt_del_mem_rsv(tree, i);
  }

  int node = fdt_subnode_offset(tree, 0, chosen_node);
  if (node < 0) {
    node = fdt_add_subnode(tree, 0, chosen_node);
    if (node < 0) return false;
  }

  // An empty command line keeps the source's "bootargs".
  if (command_line[0] != '\0' &&
      fdt_setprop(tree, node, "bootargs", command_line, static_cast<int>(boot_strlen(command_line) + 1)) != 0) {
    return false;
  }

  // The insertion may have moved the node.
  node = fdt_subnode_offset(tree, 0, chosen_node);
  uint8_t table[8];
  store_be64_of_32(table, address_of(system_table));
  if (fdt_setprop(tree, node, system_table_property, table, sizeof table) != 0 ||
      fdt_setprop(tree, node, mmap_start_property, placeholder, 8) != 0 ||
      fdt_setprop(tree, node, mmap_size_property, placeholder, 4) != 0 ||
      fdt_setprop(tree, node, mmap_desc_size_property, placeholder, 4) != 0 ||
      fdt_setprop(tree, node, mmap_desc_ver_property, placeholder, 4) != 0) {
    return false;
  }

  fdt_pack(tree);
  return true;
}

// Marks every runtime region of the kernel's map as left without a virtual
// address.
void mark_runtime_regions_unmapped(memory_map_snapshot* snapshot) {
  for (uint32_t offset = 0; map_holds_descriptor(offset, snapshot->map_size, snapshot->descriptor_size);
       offset += snapshot->descriptor_size) {
    EFI_MEMORY_DESCRIPTOR* descriptor = map_descriptor_at(snapshot->descriptors, offset);
    if (is_runtime(descriptor)) descriptor->VirtualStart = no_virtual_address;
  }
}

}  // namespace

extern "C" {

EFI_STATUS build_device_tree_and_leave_firmware(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                                uint32_t kernel_address, const char* command_line) {
  EFI_MEMORY_DESCRIPTOR* runtime_map = nullptr;
  uint32_t descriptor_size = 0;
  uint32_t descriptor_version = 0;
  uint32_t runtime_map_size = 0;
  if (option_novamap == 0) {
    const EFI_STATUS status =
        allocate_runtime_map_buffer(&runtime_map, &descriptor_size, &descriptor_version, &runtime_map_size);
    if (status != EFI_SUCCESS) {
      stub_log("\x01" "3ERROR: Unable to retrieve UEFI memory map.\n");
      stub_log("\x01" "3ERROR: Failed to update FDT and exit boot services\n");
      return status;
    }
  }

  // Every device-tree library call of the stub happens from here until the
  // exit from boot services.
  held_resources held = {false, 0, 0, runtime_map, point_guard_word_at_guard()};

  // Device-tree files only while Secure Boot is off.
  const void* source = nullptr;
  uint32_t source_size = 0;
  if (query_secure_boot_state() == secure_boot_disabled) {
    uint32_t address = 0;
    uint32_t size = 0;
    const EFI_STATUS status =
        load_files_named_by_option(loaded_image, dtb_option, dtb_option_length, no_limit, no_limit, &address, &size);
    if (status == EFI_SUCCESS) {
      held.from_files = true;
      held.file_tree = address;
      held.file_tree_size = size;
      source = pointer_of(address);
      source_size = size;
    } else if (status != EFI_NOT_READY) {
      stub_log("\x01" "3ERROR: Failed to load device tree!\n");
      return fail_exit(held);
    }
  } else if (find_substring(command_line, "dtb=") != nullptr) {
    stub_log("\x01" "3ERROR: Ignoring DTB from command line.\n");
  }

  if (source != nullptr) {
    stub_log("\x01" "6Using DTB from command line\n");
  } else {
    source = find_firmware_device_tree(&source_size);
    if (source != nullptr) stub_log("\x01" "6Using DTB from configuration table\n");
  }
  if (source == nullptr) stub_log("\x01" "6Generating empty DTB\n");

  stub_log("\x01" "6Exiting boot services...\n");

  uint32_t tree_address = 0;
  if (allocate_pages_below(handoff_tree_allocation, &tree_address, no_limit) != EFI_SUCCESS) {
    stub_log("\x01" "3ERROR: Unable to allocate memory for new device tree.\n");
    return fail_exit(held);
  }
  void* const tree = pointer_of(tree_address);

  if (!construct_tree(tree, source, source_size, command_line)) {
    stub_log("\x01" "3ERROR: Unable to construct new device tree.\n");
    release_pages(handoff_tree_allocation, tree_address);
    return fail_exit(held);
  }

  exit_context context = {nullptr, runtime_map, 0, tree, runtime_map_size};
  if (leave_boot_services(image, &context, on_final_memory_map) != EFI_SUCCESS) {
    stub_log("\x01" "3ERROR: Exit boot services failed.\n");
    release_pages(handoff_tree_allocation, tree_address);
    return fail_exit(held);
  }

  // Boot services have ended: the library is done with, and the start path
  // adjusts the global address table as it was linked.
  restore_guard_word(held.guard_link_value);

  if (option_novamap == 0) {
    const EFI_STATUS status = system_table->RuntimeServices->SetVirtualAddressMap(
        context.runtime_count * descriptor_size, descriptor_size, descriptor_version, runtime_map);
    if (status != EFI_SUCCESS) mark_runtime_regions_unmapped(context.snapshot);
  }

  record_exit_cpu_state();
  head_entry_from_uefi(kernel_address, tree,
                       read_be32_word(static_cast<const uint8_t*>(tree) + totalsize_offset));
}

EFI_STATUS allocate_runtime_map_buffer(EFI_MEMORY_DESCRIPTOR** runtime_map, uint32_t* descriptor_size,
                                       uint32_t* descriptor_version, uint32_t* runtime_map_size) {
  EFI_BOOT_SERVICES* boot = system_table->BootServices;
  UINTN map_size = 0;
  UINTN map_key = 0;
  UINTN size_of_descriptor = 0;
  UINT32 version = 0;
  if (boot->GetMemoryMap(&map_size, nullptr, &map_key, &size_of_descriptor, &version) != EFI_BUFFER_TOO_SMALL) {
    return EFI_LOAD_ERROR;
  }
  void* buffer = nullptr;
  const EFI_STATUS status = boot->AllocatePool(EfiLoaderData, map_size, &buffer);
  if (status == EFI_SUCCESS) {
    *runtime_map = static_cast<EFI_MEMORY_DESCRIPTOR*>(buffer);
    *descriptor_size = size_of_descriptor;
    *descriptor_version = version;
    *runtime_map_size = map_size;
  }
  return status;
}

void assign_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR* descriptors, uint32_t map_size,
                                      uint32_t descriptor_size, EFI_MEMORY_DESCRIPTOR* runtime_map,
                                      uint32_t* count) {
  *count = 0;
  uint64_t cursor = runtime_virtual_base;
  for (uint32_t offset = 0; map_holds_descriptor(offset, map_size, descriptor_size); offset += descriptor_size) {
    EFI_MEMORY_DESCRIPTOR* descriptor = map_descriptor_at(descriptors, offset);
    if (!is_runtime(descriptor)) continue;
    descriptor->VirtualStart = descriptor->PhysicalStart;
    if (option_novamap != 0) continue;

    // The virtual address keeps the offset within the 64 KiB block; a
    // region of 2 MiB or more on a 2 MiB boundary stays on one.
    const uint64_t offset_in_block = descriptor->PhysicalStart & (small_unit - 1);
    const uint64_t region_size = descriptor->NumberOfPages * EFI_PAGE_SIZE + offset_in_block;
    if ((descriptor->PhysicalStart & (large_unit - 1)) == 0 && region_size >= large_unit) {
      cursor = round_up(cursor, large_unit);
    } else {
      cursor = round_up(cursor, small_unit);
    }
    descriptor->VirtualStart = cursor + offset_in_block;
    cursor += region_size;

    boot_memcpy(map_descriptor_at(runtime_map, *count * descriptor_size), descriptor, descriptor_size);
    *count += 1;
  }
}

EFI_STATUS on_final_memory_map(memory_map_snapshot* snapshot, exit_context* context) {
  context->snapshot = snapshot;
  if (option_novamap == 0) {
    const uint64_t runtime_bytes =
        static_cast<uint64_t>(count_runtime_descriptors(snapshot->descriptors, snapshot->map_size,
                                                        snapshot->descriptor_size)) *
        snapshot->descriptor_size;
    if (runtime_bytes > context->runtime_map_size) return EFI_LOAD_ERROR;
  }
  assign_runtime_virtual_addresses(snapshot->descriptors, snapshot->map_size, snapshot->descriptor_size,
                                   context->runtime_map, &context->runtime_count);

  void* const tree = context->tree;
  const int node = fdt_path_offset(tree, chosen_path);
  if (node < 0) return EFI_LOAD_ERROR;
  uint8_t start[8];
  uint8_t size[4];
  uint8_t desc_size[4];
  uint8_t desc_ver[4];
  store_be64_of_32(start, address_of(snapshot->descriptors));
  store_be32(size, snapshot->map_size);
  store_be32(desc_size, snapshot->descriptor_size);
  store_be32(desc_ver, snapshot->descriptor_version);
  if (fdt_setprop_inplace(tree, node, mmap_start_property, start, sizeof start) != 0 ||
      fdt_setprop_inplace(tree, node, mmap_size_property, size, sizeof size) != 0 ||
      fdt_setprop_inplace(tree, node, mmap_desc_size_property, desc_size, sizeof desc_size) != 0 ||
      fdt_setprop_inplace(tree, node, mmap_desc_ver_property, desc_ver, sizeof desc_ver) != 0) {
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}

void* find_firmware_device_tree(uint32_t* size) {
  void* const table = find_configuration_table(EFI_DTB_TABLE_GUID);
  if (table == nullptr) return nullptr;
  if (fdt_check_header(table) != 0) {
    stub_log("\x01" "3ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *size = read_be32_word(static_cast<const uint8_t*>(table) + totalsize_offset);
  return table;
}

uint32_t read_be32_word(const void* address) {
  const uint8_t* bytes = static_cast<const uint8_t*>(address);
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

EFI_STATUS leave_boot_services(EFI_HANDLE image, exit_context* context,
                               EFI_STATUS (*callback)(memory_map_snapshot* snapshot, exit_context* context)) {
  // Devices stop their DMA while the firmware's drivers can still be
  // disconnected from them; the step reports its own problems.
  if (option_disable_early_pci_dma != 0) stop_pci_bus_mastering();

  memory_map_snapshot* snapshot = nullptr;
  EFI_STATUS status = snapshot_memory_map(&snapshot, true);
  if (status != EFI_SUCCESS) return status;

  EFI_BOOT_SERVICES* boot = system_table->BootServices;
  status = callback(snapshot, context);
  if (status != EFI_SUCCESS) {
    EFI_GUID guid = boot_memory_map_table_guid;
    boot->InstallConfigurationTable(&guid, nullptr);
    boot->FreePool(snapshot);
    return status;
  }

  status = boot->ExitBootServices(image, snapshot->map_key);
  if (status != EFI_INVALID_PARAMETER) return status;

  // The map key went stale: once more with the map read into the same
  // snapshot, which stays installed.
  snapshot->map_size = snapshot->buffer_size;
  status = boot->GetMemoryMap(&snapshot->map_size, snapshot->descriptors, &snapshot->map_key,
                              &snapshot->descriptor_size, &snapshot->descriptor_version);
  if (status != EFI_SUCCESS) return status;
  status = callback(snapshot, context);
  if (status != EFI_SUCCESS) return status;
  return boot->ExitBootServices(image, snapshot->map_key);
}

}  // extern "C"
