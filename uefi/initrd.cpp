// The kernel's initial RAM disk.
//
// The firmware's RAM-disk device comes first; only when it is not found, or
// no pages below the hard limit are found for it, do the "initrd=" files
// take its place. Once the record is installed, the RAM disk's pages and the
// record belong to the kernel.
#include "uefi/initrd.h"

#include "uefi/console.h"
#include "uefi/entry.h"
#include "uefi/files.h"
#include "uefi/measure.h"
#include "uefi/memory.h"
#include "uefi/options.h"

namespace {

// "initrd=" without terminator, 14 bytes.
constexpr CHAR16 initrd_option[] = u"initrd=";
constexpr uint32_t initrd_option_length = sizeof(initrd_option) - sizeof(CHAR16);
static_assert(initrd_option_length == 14);

// Loads the RAM disk through the device's LoadFile2 into pages below
// hard_limit. On EFI_SUCCESS *base and *size give the RAM disk and *held the
// byte count the pages were taken for. EFI_NOT_FOUND from the lookup (also
// for a null interface) or the page allocation means "try the files"; any
// other failure has released everything.
EFI_STATUS load_from_device(uint32_t hard_limit, uint32_t* base, uint32_t* size, uint32_t* held) {
  EFI_BOOT_SERVICES* const boot = system_table->BootServices;
  EFI_GUID load_file2_guid = EFI_LOAD_FILE2_PROTOCOL_GUID;
  // The firmware only reads the path; LocateDevicePath moves this pointer
  // past the node it matched, and LoadFile gets the rest.
  EFI_DEVICE_PATH_PROTOCOL* path = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(&initrd_media_device_path.vendor.Header);
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = boot->LocateDevicePath(&load_file2_guid, &path, &handle);
  if (status != EFI_SUCCESS) return status;
  EFI_LOAD_FILE2_PROTOCOL* load_file2 = nullptr;
  status = boot->HandleProtocol(handle, &load_file2_guid, reinterpret_cast<void**>(&load_file2));
  if (status != EFI_SUCCESS) return status;
  // A protocol without an interface counts as absent: the device is not
  // there, and the files are tried (EFI_NOT_FOUND, where
  // handle_protocol_interface's EFI_UNSUPPORTED would end the load).
  if (load_file2 == nullptr) return EFI_NOT_FOUND;

  UINTN reported = 0;
  if (load_file2->LoadFile(load_file2, path, 0, &reported, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return EFI_LOAD_ERROR;
  }
  const uint32_t wanted = reported;
  uint32_t pages = 0;
  status = allocate_pages_below(wanted, &pages, hard_limit);
  if (status != EFI_SUCCESS) return status;

  // A size above the one the pages were taken for would name bytes past
  // them (and a later release would free pages that are not ours): the load
  // counts as failed.
  UINTN loaded = wanted;
  status = load_file2->LoadFile(load_file2, path, 0, &loaded, reinterpret_cast<void*>(static_cast<uintptr_t>(pages)));
  if (status != EFI_SUCCESS || loaded > wanted) {
    release_pages(wanted, pages);
    return EFI_LOAD_ERROR;
  }
  stub_log("\x01" "6Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path\n");
  if (loaded != 0 && extend_pcr_with_tagged_event(pages, loaded, measured_event_initrd) == EFI_SUCCESS) {
    stub_log("\x01" "6Measured initrd data into PCR 9\n");
  }
  *base = pages;
  *size = loaded;
  *held = wanted;
  return EFI_SUCCESS;
}

// Installs the record of the RAM disk at base; on failure releases the
// record and the pages (held bytes' worth).
EFI_STATUS install_record(uint32_t base, uint32_t size, uint32_t held, initrd_record** out) {
  void* pool = nullptr;
  EFI_STATUS status = system_table->BootServices->AllocatePool(EfiLoaderData, sizeof(initrd_record), &pool);
  initrd_record* const record = static_cast<initrd_record*>(pool);
  if (status == EFI_SUCCESS) {
    record->base = base;
    record->size = size;
    status = install_table_record(TAVIK_EFI_INITRD_MEDIA_GUID, record, sizeof(initrd_record));
  }
  if (status != EFI_SUCCESS) {
    release_pages(held, base);
    return status;
  }
  if (out != nullptr) *out = record;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" {

const initrd_media_path initrd_media_device_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, TAVIK_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

EFI_STATUS load_initial_ramdisk(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, uint32_t soft_limit, uint32_t hard_limit,
                                initrd_record** record) {
  if (option_noinitrd != 0) return EFI_SUCCESS;

  uint32_t base = 0;
  uint32_t size = 0;
  uint32_t held = 0;
  EFI_STATUS status = load_from_device(hard_limit, &base, &size, &held);
  if (status == EFI_NOT_FOUND) {
    if (loaded_image == nullptr) return EFI_SUCCESS;
    status = load_files_named_by_option(loaded_image, initrd_option, initrd_option_length, soft_limit, hard_limit,
                                        &base, &size);
    if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED) return EFI_SUCCESS;
    if (status == EFI_SUCCESS) {
      stub_log("\x01" "6Loaded initrd from command line option\n");
      held = size;
    }
  }
  if (status == EFI_SUCCESS) status = install_record(base, size, held, record);
  if (status != EFI_SUCCESS) stub_log("\x01" "3ERROR: Failed to load initrd: 0x%lx\n", status);
  return status;
}

}  // extern "C"
