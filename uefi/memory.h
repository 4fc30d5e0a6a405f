// The firmware memory map as a snapshot record, page allocation below an
// address limit, and lookup of configuration tables and protocols.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "uefi/efi.h"

// The configuration table under which the last snapshot before
// ExitBootServices is installed for the kernel. A constant of each source
// that uses it: an inline (weak) definition would be reached through the
// global address table even when hidden.
constexpr EFI_GUID boot_memory_map_table_guid =
    EFI_GUID_OF(0x800f683f, 0xd08b, 0x423a, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4);

// A copy of the firmware memory map in one pool allocation. The installed
// snapshot is the kernel's memory map, so this layout, the reserved word
// included, is an interface: 24 header bytes, then buffer_size bytes of
// descriptors, descriptor_size bytes apart (which may exceed the structure).
struct memory_map_snapshot {
  // Before the read: the capacity of the descriptor area; after it: the
  // bytes of descriptors that GetMemoryMap wrote.
  UINTN map_size;
  UINTN descriptor_size;
  UINT32 descriptor_version;
  // The key that ExitBootServices needs.
  UINTN map_key;
  // The capacity of the descriptor area, fixed when the snapshot is made.
  UINTN buffer_size;
  // Not written; places the descriptors on an 8-byte boundary.
  UINT32 reserved;
  alignas(8) EFI_MEMORY_DESCRIPTOR descriptors[];
};

static_assert(offsetof(memory_map_snapshot, map_size) == 0);
static_assert(offsetof(memory_map_snapshot, descriptor_size) == 4);
static_assert(offsetof(memory_map_snapshot, descriptor_version) == 8);
static_assert(offsetof(memory_map_snapshot, map_key) == 12);
static_assert(offsetof(memory_map_snapshot, buffer_size) == 16);
static_assert(offsetof(memory_map_snapshot, reserved) == 20);
static_assert(offsetof(memory_map_snapshot, descriptors) == 24);
static_assert(sizeof(memory_map_snapshot) == 24);

extern "C" {
// Reads the current memory map into a new snapshot with room for 32
// descriptors more than the firmware reported a moment before. With install
// set the snapshot is EfiACPIReclaimMemory and installed under
// boot_memory_map_table_guid before the map is read into it; otherwise it is
// EfiLoaderData. On EFI_SUCCESS *out holds it (the caller frees it with
// FreePool); on failure *out is not written and nothing stays allocated or
// installed. A size query not answered with EFI_BUFFER_TOO_SMALL gives
// EFI_LOAD_ERROR.
EFI_STATUS snapshot_memory_map(memory_map_snapshot** out, bool install);

// The pages that hold size bytes, without the wrap of (size + 0xFFF) near
// 4 GiB.
uint32_t page_count(uint32_t size);

// Whether a whole descriptor starts at offset within map_size bytes of
// descriptors, descriptor_size bytes apart. A descriptor size below the
// record's is no map at all (and 0 would never step on).
bool map_holds_descriptor(uint32_t offset, uint32_t map_size, uint32_t descriptor_size);

// The descriptor at offset bytes into a map.
EFI_MEMORY_DESCRIPTOR* map_descriptor_at(EFI_MEMORY_DESCRIPTOR* descriptors, uint32_t offset);

// Allocates whole pages of EfiLoaderData for size bytes, ending at or below
// highest. Returns the status of AllocatePages; *out is written on success.
EFI_STATUS allocate_pages_below(uint32_t size, uint32_t* out, uint32_t highest);

// Frees the pages that allocate_pages_below gave for size bytes at address;
// size 0 frees nothing. The firmware's status is dropped.
void release_pages(uint32_t size, uint32_t address);

// The table of the first configuration-table entry under guid, or null.
void* find_configuration_table(EFI_GUID guid);

// Installs record, a pool block of size bytes, under guid and returns the
// firmware's status. A record that the firmware refuses is overwritten with
// zeros (some records carry secrets) and freed.
EFI_STATUS install_table_record(EFI_GUID guid, void* record, uint32_t size);

// The interface of the first instance of the protocol guid, or null when
// LocateProtocol fails or hands out a null interface (a protocol without an
// interface counts as absent).
void* locate_protocol_interface(EFI_GUID guid);

// HandleProtocol(handle, guid) with the same rule: its status, or
// EFI_UNSUPPORTED (the answer for a handle without the protocol) when it
// succeeds with a null interface. *interface is written only on success.
EFI_STATUS handle_protocol_interface(EFI_HANDLE handle, EFI_GUID guid, void** interface);
}
