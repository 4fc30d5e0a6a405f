// The stub's entry and its start-up sequence.
//
// The firmware calls uefi_image_entry as the image's PE entry point. The
// sequence runs under boot services, ends in the hand-off, which leaves boot
// services and enters the start path, and so comes back only on failure;
// then everything that it still holds of its own is given back and the
// status goes to the firmware. Records installed for the kernel stay
// installed.
//
// The boot heap of the start path, the 64 KiB after stack_end, lies inside
// the image as the firmware loads it: the linker script extends the virtual
// size of .data (and SizeOfImage) over it, so the firmware allocates it with
// the image and the kernel placement below can never claim it.
#include "uefi/entry.h"

#include "boot/string_routines.h"
#include "uefi/command_line.h"
#include "uefi/console.h"
#include "uefi/cpu_check.h"
#include "uefi/event_log.h"
#include "uefi/graphics.h"
#include "uefi/handoff.h"
#include "uefi/initrd.h"
#include "uefi/memory.h"
#include "uefi/options.h"
#include "uefi/placement.h"
#include "uefi/random_seed.h"

namespace {

// "IBI SYST", compared as two 32-bit halves.
constexpr uint32_t system_table_signature_low = static_cast<uint32_t>(EFI_SYSTEM_TABLE_SIGNATURE);
constexpr uint32_t system_table_signature_high = static_cast<uint32_t>(EFI_SYSTEM_TABLE_SIGNATURE >> 32);

// The runtime services that a table of runtime properties can name; without
// the table every one counts as supported.
constexpr uint32_t runtime_services_mask = 0x3FFF;

// The RAM disk's pages lie below the hard limit: 512 MiB above the 4 MiB
// boundary at or below the kernel, computed in 32 bits. The soft limit, the
// whole 32-bit space, would be tried first for files only where it lay below
// the hard limit.
constexpr uint32_t initrd_soft_limit = 0xFFFFFFFF;
constexpr uint32_t initrd_limit_alignment = 0xFFC00000;
constexpr uint32_t initrd_limit_span = 0x20000000;

}  // namespace

extern "C" {

EFI_SYSTEM_TABLE* system_table = nullptr;

EFI_STATUS uefi_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* table) {
  system_table = table;
  const UINT64 signature = table->Hdr.Signature;
  if (static_cast<uint32_t>(signature) != system_table_signature_low ||
      static_cast<uint32_t>(signature >> 32) != system_table_signature_high) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_BOOT_SERVICES* const boot = table->BootServices;

  void* interface = nullptr;
  EFI_STATUS status = handle_protocol_interface(image, EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
  if (status != EFI_SUCCESS) {
    stub_log("\x01" "3ERROR: Failed to get loaded image protocol\n");
    return status;
  }
  EFI_LOADED_IMAGE_PROTOCOL* const loaded_image = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);

  char* command_line = nullptr;
  status = fetch_and_parse_command_line(loaded_image, &command_line);
  if (status != EFI_SUCCESS) {
    return status;
  }

  // After the options: "quiet" hides it.
  stub_log("\x01" "6Booting Tavik Kernel...\n");

  uint32_t image_address = 0;
  uint32_t image_size = 0;
  uint32_t reserve_address = 0;
  uint32_t reserve_size = 0;
  status = reserve_kernel_region(&image_address, &image_size, &reserve_address, &reserve_size);
  if (status != EFI_SUCCESS) {
    stub_log("\x01" "3ERROR: Failed to relocate kernel\n");
    boot->FreePool(command_line);
    return status;
  }

  status = prepare_boot_environment(image, loaded_image, image_address, command_line);

  // Only a failure comes back here. The image itself was never copied (its
  // size is 0, which frees nothing); the reserve goes back to the firmware,
  // and so does the command line, which nothing refers to any more.
  release_pages(image_size, image_address);
  release_pages(reserve_size, reserve_address);
  boot->FreePool(command_line);
  return status;
}

EFI_STATUS prepare_boot_environment(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                    uint32_t kernel_address, const char* command_line) {
  EFI_BOOT_SERVICES* const boot = system_table->BootServices;

  EFI_STATUS status = check_cpu_and_record_entry_state();
  if (status != EFI_SUCCESS) {
    return status;
  }

  // Graphics: a record only when at least one graphics output exists. It is
  // installed zeroed before the output is chosen and filled at the end;
  // without a usable output it is removed again and the kernel gets none.
  screen_record* record = nullptr;
  EFI_GUID gop_guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  UINTN handle_buffer_size = 0;
  if (boot->LocateHandle(ByProtocol, &gop_guid, nullptr, &handle_buffer_size, nullptr) == EFI_BUFFER_TOO_SMALL) {
    record = obtain_screen_record();
    if (record != nullptr && configure_graphics_output(record, &gop_guid, handle_buffer_size) != EFI_SUCCESS) {
      release_screen_record_table(record);
      record = nullptr;
    }
  }

  // The optional records: each step reports its own failures, and the boot
  // goes on without what it could not provide.
  collect_tpm_event_log();
  load_initial_ramdisk(loaded_image, initrd_soft_limit, (kernel_address & initrd_limit_alignment) + initrd_limit_span,
                       nullptr);
  install_random_seed_table();

  // Runtime properties: a firmware that cannot give its runtime services
  // virtual addresses keeps them at their physical ones, as "novamap" does.
  const EFI_RT_PROPERTIES_TABLE* const properties =
      static_cast<const EFI_RT_PROPERTIES_TABLE*>(find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID));
  const uint32_t supported =
      properties != nullptr ? properties->RuntimeServicesSupported & runtime_services_mask : runtime_services_mask;
  if ((supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0) {
    option_novamap = 1;
  }

  // The memory-reservation record, empty, for the kernel; the boot goes on
  // without it when it cannot be made.
  void* buffer = nullptr;
  if (boot->AllocatePool(EfiLoaderData, sizeof(memreserve_record), &buffer) != EFI_SUCCESS) {
    stub_log("\x01" "3ERROR: Failed to allocate memreserve entry!\n");
  } else {
    boot_memset(buffer, 0, sizeof(memreserve_record));
    // Refused, it has been given back: nothing refers to it.
    if (install_table_record(memreserve_table_guid, buffer, sizeof(memreserve_record)) != EFI_SUCCESS) {
      stub_log("\x01" "3ERROR: Failed to install memreserve config table!\n");
    }
  }

  status = build_device_tree_and_leave_firmware(image, loaded_image, kernel_address, command_line);

  // The hand-off failed: the screen record describes nothing any more.
  release_screen_record_table(record);
  return status;
}

}  // extern "C"
