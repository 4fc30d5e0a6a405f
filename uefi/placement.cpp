// Kernel placement under boot services: the reserve that the start path
// unpacks the kernel into once boot services have ended, and the first-fit
// claim of memory from the firmware memory map.
#include "uefi/placement.h"

#include "boot/head/layout.h"
#include "boot/string_routines.h"
#include "uefi/console.h"
#include "uefi/entry.h"
#include "uefi/memory.h"

namespace {

// The block claimed first; the reserve is cut out of it at a 2 MiB-aligned
// base, so the block is 2 MiB larger than the reserve.
constexpr uint32_t block_size = 0x2200000;
constexpr uint32_t block_alignment = 0x1000;
constexpr uint32_t base_alignment = 0x200000;
// A block that starts at most this far above a 2 MiB boundary still holds
// the reserve from that boundary on.
constexpr uint32_t rounding_threshold = 0x3000;
// The reserve starts this far above the base: it covers the kernel address
// and the 16 KiB page table below it, which the start path writes.
constexpr uint32_t reserve_offset = 0x3000;
constexpr uint32_t reserve_size_bytes = 0x2000000;
// Room for the kernel and its zero-initialised data: from the kernel address
// to the end of the reserve.
constexpr uint32_t kernel_room = reserve_offset + reserve_size_bytes - KERNEL_OFFSET;

constexpr uint64_t four_gib = 0x100000000ull;

}  // namespace

extern "C" {

#ifndef TAVIK_HOST
// Both are read relative to the running code: the stub runs before the start
// path adjusts the global address table.
//
// unpacked_size_word: the little-endian word after the payload, read a byte
// at a time as the unpacking driver reads it.
extern const unsigned char unpacked_size_word[];
// extension_table: (6, "KLSZ", offset of unpacked_size_word, kernel
// zero-initialised size, kernel offset, heap size, 0), filled in by the link.
extern const uint32_t extension_table[];
constexpr uint32_t extension_table_bss_word = 3;

uint32_t image_unpacked_size() {
  const unsigned char* word = unpacked_size_word;
  return uint32_t{word[0]} | uint32_t{word[1]} << 8 | uint32_t{word[2]} << 16 | uint32_t{word[3]} << 24;
}

uint32_t image_kernel_bss_size() {
  return extension_table[extension_table_bss_word];
}
#endif

EFI_STATUS reserve_kernel_region(uint32_t* image_address, uint32_t* image_size, uint32_t* reserve_address,
                                 uint32_t* reserve_size) {
  // After boot services end nothing checks the kernel against the reserve:
  // the start path unpacks it at the kernel address and the kernel clears its
  // zero-initialised data directly behind it. A kernel that needs more than
  // the reserve holds from there on is refused here, before any claim.
  const uint32_t unpacked = image_unpacked_size();
  const uint32_t bss = image_kernel_bss_size();
  if (unpacked > kernel_room || bss > kernel_room - unpacked) {
    stub_log("\x01" "3ERROR: Unable to allocate memory for uncompressed kernel.\n");
    return EFI_OUT_OF_RESOURCES;
  }

  uint32_t block = 0;
  const EFI_STATUS status = allocate_first_fit_above(block_size, block_alignment, &block, 0);
  if (status != EFI_SUCCESS) {
    stub_log("\x01" "3ERROR: Unable to allocate memory for uncompressed kernel.\n");
    return status;
  }

  uint32_t base = block & ~(base_alignment - 1);
  if ((block & (base_alignment - 1)) > rounding_threshold) {
    base += base_alignment;
    stub_log("\x01" "6Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n", block, base);
  }
  const uint32_t reserve = base + reserve_offset;
  const uint32_t reserve_end = reserve + reserve_size_bytes;

  // Both parts of the block around the reserve go back; the one behind it is
  // never empty. Computed modulo 2^32, as the block may end at 4 GiB exactly.
  EFI_BOOT_SERVICES* boot = system_table->BootServices;
  if (reserve > block) {
    boot->FreePages(block, (reserve - block) >> EFI_PAGE_SHIFT);
  }
  boot->FreePages(reserve_end, (block + block_size - reserve_end) >> EFI_PAGE_SHIFT);

  *image_address = base + KERNEL_OFFSET;
  *image_size = 0;
  *reserve_address = reserve;
  *reserve_size = reserve_size_bytes;
  stub_log("\x01" "7DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", *image_address, reserve);
  return EFI_SUCCESS;
}

// The claimed address is 32 bits wide, so the walk uses memory below 4 GiB
// only: a candidate range that would reach above 4 GiB is passed over. As a
// candidate always starts as low in its descriptor as the minimum and the
// alignment allow, this is the same as cutting each descriptor at 4 GiB: a
// descriptor that straddles 4 GiB is used when its part below holds the
// range, and one wholly above is never used.
EFI_STATUS allocate_first_fit_above(uint32_t size, uint32_t alignment, uint32_t* out, uint32_t minimum) {
  memory_map_snapshot* snapshot = nullptr;
  EFI_STATUS status = snapshot_memory_map(&snapshot, false);
  if (status != EFI_SUCCESS) {
    return status;
  }

  const uint32_t pages = page_count(size);
  const uint64_t bytes = uint64_t{pages} << EFI_PAGE_SHIFT;
  if (alignment < EFI_PAGE_SIZE) {
    alignment = EFI_PAGE_SIZE;
  }

  EFI_BOOT_SERVICES* boot = system_table->BootServices;
  status = EFI_NOT_FOUND;
  // Stepped by the reported descriptor size; one smaller than the structure
  // walks nothing.
  for (uint32_t offset = 0; map_holds_descriptor(offset, snapshot->map_size, snapshot->descriptor_size);
       offset += snapshot->descriptor_size) {
    const EFI_MEMORY_DESCRIPTOR* d = map_descriptor_at(snapshot->descriptors, offset);
    if (d->Type != EfiConventionalMemory || (d->Attribute & EFI_MEMORY_HOT_PLUGGABLE) != 0) {
      continue;
    }
    if (d->NumberOfPages < pages) {
      continue;
    }
    uint64_t start = d->PhysicalStart > minimum ? d->PhysicalStart : minimum;
    if (start >= four_gib) {
      continue;
    }
    start = ((start - 1) | (alignment - 1)) + 1;
    // The descriptor's end, cut at 4 GiB; from 2^20 pages on it reaches
    // 4 GiB anyway (PhysicalStart lies below it here).
    uint64_t end = four_gib;
    if (d->NumberOfPages < (four_gib >> EFI_PAGE_SHIFT)) {
      end = d->PhysicalStart + (d->NumberOfPages << EFI_PAGE_SHIFT);
      if (end > four_gib) {
        end = four_gib;
      }
    }
    if (start + bytes > end) {
      continue;
    }
    EFI_PHYSICAL_ADDRESS address = start;
    if (boot->AllocatePages(AllocateAddress, EfiLoaderData, pages, &address) == EFI_SUCCESS) {
      *out = static_cast<uint32_t>(start);
      status = EFI_SUCCESS;
      break;
    }
  }

  boot->FreePool(snapshot);
  return status;
}

EFI_STATUS move_image_to_allocation(uint32_t* image_address, uint32_t image_size, uint32_t allocation_size,
                                    uint32_t preferred_address, uint32_t alignment, uint32_t minimum) {
  if (image_address == nullptr || image_size == 0 || image_size > allocation_size) {
    return EFI_INVALID_PARAMETER;
  }
  uint32_t new_address = preferred_address;
  EFI_PHYSICAL_ADDRESS address = preferred_address;
  if (system_table->BootServices->AllocatePages(AllocateAddress, EfiLoaderData, page_count(allocation_size),
                                                &address) != EFI_SUCCESS) {
    const EFI_STATUS status = allocate_first_fit_above(allocation_size, alignment, &new_address, minimum);
    if (status != EFI_SUCCESS) {
      stub_log("\x01" "3ERROR: Failed to allocate usable memory for kernel.\n");
      return status;
    }
  }
  boot_memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(new_address)),
              reinterpret_cast<const void*>(static_cast<uintptr_t>(*image_address)), image_size);
  *image_address = new_address;
  return EFI_SUCCESS;
}

void protect_image_region(uint32_t start, uint32_t region_size, uint32_t code_size) {
  EFI_MEMORY_ATTRIBUTE_PROTOCOL* memory =
      static_cast<EFI_MEMORY_ATTRIBUTE_PROTOCOL*>(locate_protocol_interface(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID));
  if (memory == nullptr) {
    return;
  }

  uint64_t attributes = 0;
  const EFI_STATUS status = memory->GetMemoryAttributes(memory, start, region_size, &attributes);
  if (status != EFI_SUCCESS) {
    stub_log("\x01" "4WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n", status);
    return;
  }
  if (memory->SetMemoryAttributes(memory, start, code_size, EFI_MEMORY_RO) != EFI_SUCCESS) {
    stub_log("\x01" "4WARNING: Failed to remap code region read-only\n");
    return;
  }
  if ((attributes & EFI_MEMORY_XP) != 0) {
    if (memory->ClearMemoryAttributes(memory, start, code_size, EFI_MEMORY_XP) != EFI_SUCCESS) {
      stub_log("\x01" "4WARNING: Failed to remap code region executable\n");
    }
  } else if (memory->SetMemoryAttributes(memory, start + code_size, region_size - code_size, EFI_MEMORY_XP) !=
             EFI_SUCCESS) {
    stub_log("\x01" "4WARNING: Failed to remap data region non-executable\n");
  }
}

}  // extern "C"
