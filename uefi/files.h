// Files named by command-line options ("dtb=", "initrd="), loaded back to
// back into one page allocation.
#pragma once
#include <stdint.h>

#include "uefi/efi.h"

extern "C" {
// The firmware's Device Path From Text protocol once a LocateProtocol has
// found it (kept for the rest of the run); null until then.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* text_to_path_protocol;

// Loads every file that the loaded image's UTF-16 load options name after
// the option word (option_length bytes of UTF-16 text without terminator)
// into one EfiLoaderData page allocation, tried below soft_limit first when
// that lies below hard_limit. Returns EFI_SUCCESS with *address and *size
// (the total bytes) when anything was loaded; EFI_NOT_READY with both 0 when
// nothing was; EFI_INVALID_PARAMETER when either out pointer is null;
// otherwise the failing step's status with nothing written and nothing held.
// Files whose total would pass max_files_total fail with
// EFI_OUT_OF_RESOURCES; a file that ends before its reported size fails
// with EFI_END_OF_FILE.
EFI_STATUS load_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const CHAR16* option,
                                      uint32_t option_length, uint32_t soft_limit, uint32_t hard_limit,
                                      uint32_t* address, uint32_t* size);
}

// The largest total that the files may reach: its whole pages still count
// in 32 bits.
constexpr uint32_t max_files_total = 0xFFFFF000u;
