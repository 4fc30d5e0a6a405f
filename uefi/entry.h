// The stub's entry, its start-up sequence under boot services, and the one
// pointer through which it reaches the firmware.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "uefi/efi.h"

// The memory-reservation record left for the kernel as a configuration
// table: the head of a list of reserved ranges that the kernel fills in. The
// stub installs it empty (all fields 0) and writes nothing else into it.
struct memreserve_record {
  UINT32 entry_capacity;
  UINT32 entry_count;
  alignas(8) UINT64 next_record;  // physical address of the next record, 0 for none
};
static_assert(offsetof(memreserve_record, entry_capacity) == 0);
static_assert(offsetof(memreserve_record, entry_count) == 4);
static_assert(offsetof(memreserve_record, next_record) == 8);
static_assert(sizeof(memreserve_record) == 16);

constexpr EFI_GUID memreserve_table_guid =
    EFI_GUID_OF(0x888eb0c6, 0x8ede, 0x4ff5, 0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2);

extern "C" {
// The EFI system table that the firmware passed to the entry; null at load.
extern EFI_SYSTEM_TABLE* system_table;

// The PE entry point. Checks the system table, takes the command line from
// the load options, reserves the kernel region and runs
// prepare_boot_environment. Returns only on failure, with the failing
// step's status, after giving back the kernel reserve and the command line.
EFI_STATUS uefi_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* table);

// The start-up steps under boot services: the processor check, the
// graphics output and its screen record, the TPM event log, the initial RAM
// disk, the random seed, the runtime-properties table, the
// memory-reservation record, and finally the hand-off, which leaves boot
// services and enters the start path. Returns only on failure, with the
// status of the processor check or the hand-off; after a failed hand-off the
// screen record is removed again.
EFI_STATUS prepare_boot_environment(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                    uint32_t kernel_address, const char* command_line);
}
