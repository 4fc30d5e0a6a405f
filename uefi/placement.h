// Placement of the kernel: the reserve that the kernel is unpacked into after
// boot services end, the first-fit claim of memory behind it, and two helpers
// of the same family (moving an image, protecting an image's code).
#pragma once
#include <stdint.h>

#include "uefi/efi.h"

extern "C" {
// Claims the kernel's 32 MiB reserve: a 2 MiB-aligned base in or next to a
// first-fit 34 MiB block, the reserve from base + 0x3000, the rest of the
// block given back. On EFI_SUCCESS: *image_address = base + 0x8000 (the
// kernel address), *image_size = 0, *reserve_address = base + 0x3000,
// *reserve_size = 32 MiB. On failure none is written and nothing stays
// allocated; an image whose kernel (unpacked size and zero-initialised data)
// does not fit between the kernel address and the end of the reserve is
// refused with EFI_OUT_OF_RESOURCES before anything is claimed.
EFI_STATUS reserve_kernel_region(uint32_t* image_address, uint32_t* image_size, uint32_t* reserve_address,
                                 uint32_t* reserve_size);

// Claims size bytes (whole pages of EfiLoaderData) at an alignment (a power
// of two, at least 4 KiB) at or above minimum, in the first descriptor of
// usable memory below 4 GiB that holds them and that the firmware hands out.
// EFI_SUCCESS with *out written, EFI_NOT_FOUND, or the snapshot's status.
EFI_STATUS allocate_first_fit_above(uint32_t size, uint32_t alignment, uint32_t* out, uint32_t minimum);

// Copies image_size bytes at *image_address into a new allocation of
// allocation_size bytes, at preferred_address when the firmware gives it,
// else at a first-fit address; *image_address then names the copy. The old
// image is not freed.
EFI_STATUS move_image_to_allocation(uint32_t* image_address, uint32_t image_size, uint32_t allocation_size,
                                    uint32_t preferred_address, uint32_t alignment, uint32_t minimum);

// Makes the first code_size bytes of the region read-only and executable and
// the rest non-executable, through the memory-attribute protocol when the
// firmware has one. Failures are warned about, not returned.
void protect_image_region(uint32_t start, uint32_t region_size, uint32_t code_size);

// What the image records about its kernel. In the image: the unpacked size
// (unpacked_size_word after the payload) and the size of the kernel's
// zero-initialised data (the KLSZ entry of extension_table); the host tests
// provide their own.
uint32_t image_unpacked_size();
uint32_t image_kernel_bss_size();
}
