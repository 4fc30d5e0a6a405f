// The kernel's initial RAM disk: from the firmware's RAM-disk device (a
// LoadFile2 handle on a fixed vendor media path) or else from the files named
// with "initrd=", handed to the kernel as a configuration table.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "uefi/efi.h"

// The vendor GUID of the RAM-disk device's media node, and the configuration
// table of initrd_record.
constexpr EFI_GUID TAVIK_EFI_INITRD_MEDIA_GUID =
    EFI_GUID_OF(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68);

// The device path of the RAM-disk device: one vendor media node, then the
// end of the entire path (24 bytes).
struct initrd_media_path {
  VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_media_path) == 24);
static_assert(offsetof(initrd_media_path, end) == 20);

// Where the RAM disk lies, for the kernel: a pool block of EfiLoaderData
// installed under TAVIK_EFI_INITRD_MEDIA_GUID.
struct initrd_record {
  uint32_t base;
  uint32_t size;
};
static_assert(sizeof(initrd_record) == 8);
static_assert(offsetof(initrd_record, size) == 4);

extern "C" {
extern const initrd_media_path initrd_media_device_path;

// Loads the RAM disk unless "noinitrd" was given: through the device into
// pages below hard_limit (measured into the TPM), or, when the device or
// such pages are not found (EFI_NOT_FOUND), from the "initrd=" files below
// soft_limit or hard_limit (not measured). Installs the record and stores it
// in *record when record is not null. EFI_SUCCESS also when no RAM disk is
// there to load; on failure an error is logged, the status returned and
// nothing stays allocated or installed.
EFI_STATUS load_initial_ramdisk(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, uint32_t soft_limit, uint32_t hard_limit,
                                initrd_record** record);
}
