// The hand-off device tree, the exit from boot services and the virtual
// map of the runtime services: the last step of the stub before the start
// path.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "uefi/efi.h"
#include "uefi/memory.h"

// Size of the hand-off tree's page allocation and of the room it is built in.
inline constexpr uint32_t handoff_tree_allocation = 0x200000;

// Where the virtual addresses of the runtime regions begin.
inline constexpr uint64_t runtime_virtual_base = 0x20000000;

// A runtime region without a virtual address.
inline constexpr uint64_t no_virtual_address = 0xFFFFFFFFFFFFFFFFull;

// What the exit from boot services works on, on the stack of
// build_device_tree_and_leave_firmware; the callback of leave_boot_services
// gets it with the final snapshot.
struct exit_context {
  // The final memory map (written by on_final_memory_map).
  memory_map_snapshot* snapshot;
  // Copies of the runtime descriptors with their virtual addresses; null
  // when option_novamap is set.
  EFI_MEMORY_DESCRIPTOR* runtime_map;
  // Descriptors in runtime_map (written by assign_runtime_virtual_addresses).
  UINT32 runtime_count;
  // The hand-off device tree.
  void* tree;
  // Bytes that runtime_map holds; on_final_memory_map refuses a map whose
  // runtime descriptors do not fit.
  UINT32 runtime_map_size;
};
static_assert(offsetof(exit_context, snapshot) == 0);
static_assert(offsetof(exit_context, runtime_map) == 4);
static_assert(offsetof(exit_context, runtime_count) == 8);
static_assert(offsetof(exit_context, tree) == 12);
static_assert(offsetof(exit_context, runtime_map_size) == 16);

extern "C" {
// Builds the hand-off device tree (from "dtb=" files while Secure Boot is
// off, else from the firmware's tree, else from nothing), leaves boot
// services, gives the runtime regions their virtual addresses and enters the
// start path with kernel_address and the tree. Returns only on failure:
// the status of allocate_runtime_map_buffer when that fails, otherwise
// EFI_LOAD_ERROR, with everything it allocated released.
EFI_STATUS build_device_tree_and_leave_firmware(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                                uint32_t kernel_address, const char* command_line);

// A pool buffer (EfiLoaderData) of exactly the size that a memory-map size
// query reports, for the runtime map; with that query's descriptor size and
// version and the buffer's size in bytes. EFI_LOAD_ERROR when the query does
// not answer EFI_BUFFER_TOO_SMALL, else the status of AllocatePool; the out
// values are written on success.
EFI_STATUS allocate_runtime_map_buffer(EFI_MEMORY_DESCRIPTOR** runtime_map, uint32_t* descriptor_size,
                                       uint32_t* descriptor_version, uint32_t* runtime_map_size);

// Gives every descriptor with EFI_MEMORY_RUNTIME a virtual address, laid out
// upwards from runtime_virtual_base in map order, and copies it to the next
// entry of runtime_map, which must have room for all of them. With
// option_novamap set the virtual address is the physical one and nothing is
// copied. *count receives the number of copies.
void assign_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR* descriptors, uint32_t map_size,
                                      uint32_t descriptor_size, EFI_MEMORY_DESCRIPTOR* runtime_map,
                                      uint32_t* count);

// The callback of leave_boot_services between the last memory-map read and
// ExitBootServices: records the snapshot, plans the virtual addresses and
// writes the map's place and shape into the tree's /chosen node in place.
// Calls no firmware service and allocates nothing. EFI_SUCCESS, or
// EFI_LOAD_ERROR (no /chosen node, a property that cannot be rewritten, or
// more runtime descriptors than the runtime map holds).
EFI_STATUS on_final_memory_map(memory_map_snapshot* snapshot, exit_context* context);

// The firmware's device tree (configuration table EFI_DTB_TABLE_GUID) with
// its total size in *size, or null without a table or with a bad header.
void* find_firmware_device_tree(uint32_t* size);

// The big-endian word at address, read byte by byte.
uint32_t read_be32_word(const void* address);

// Takes the final memory map (installed for the kernel), runs callback on it
// and calls ExitBootServices, reading the map again and running the callback
// once more when the map key was stale. EFI_SUCCESS when boot services have
// ended.
EFI_STATUS leave_boot_services(EFI_HANDLE image, exit_context* context,
                               EFI_STATUS (*callback)(memory_map_snapshot* snapshot, exit_context* context));

// The start path's entry from the stub (boot/head/head_entry.S): r0 =
// kernel_address, r1 = the hand-off tree, r2 = its total size.
[[noreturn]] void head_entry_from_uefi(uint32_t kernel_address, const void* tree, uint32_t tree_size);
}
