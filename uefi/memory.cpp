// Memory-map snapshot, page allocation, configuration-table records and
// lookup, protocol lookup: thin services over the firmware's boot services,
// shared by the rest of the stub. None of them prints; their callers report.
#include "uefi/memory.h"

#include "boot/string_routines.h"
#include "uefi/entry.h"

namespace {

// Descriptors of slack: the map may grow by this many between the size
// query and the read (the snapshot's own pool allocation among them).
constexpr UINTN spare_descriptors = 32;

}  // namespace

extern "C" {

uint32_t page_count(uint32_t size) {
  return (size >> EFI_PAGE_SHIFT) + ((size & (EFI_PAGE_SIZE - 1)) != 0 ? 1 : 0);
}

bool map_holds_descriptor(uint32_t offset, uint32_t map_size, uint32_t descriptor_size) {
  return descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && offset <= map_size &&
         map_size - offset >= descriptor_size;
}

EFI_MEMORY_DESCRIPTOR* map_descriptor_at(EFI_MEMORY_DESCRIPTOR* descriptors, uint32_t offset) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(reinterpret_cast<uint8_t*>(descriptors) + offset);
}

EFI_STATUS snapshot_memory_map(memory_map_snapshot** out, bool install) {
  EFI_BOOT_SERVICES* boot = system_table->BootServices;

  UINTN map_size = 0;
  UINTN map_key = 0;
  UINTN descriptor_size = 0;
  UINT32 descriptor_version = 0;
  if (boot->GetMemoryMap(&map_size, nullptr, &map_key, &descriptor_size, &descriptor_version) !=
      EFI_BUFFER_TOO_SMALL) {
    return EFI_LOAD_ERROR;
  }
  const UINTN buffer_size = map_size + spare_descriptors * descriptor_size;
  const UINTN snapshot_size = sizeof(memory_map_snapshot) + buffer_size;

  void* pool = nullptr;
  EFI_STATUS status = boot->AllocatePool(install ? EfiACPIReclaimMemory : EfiLoaderData, snapshot_size, &pool);
  if (status != EFI_SUCCESS) {
    return status;
  }
  memory_map_snapshot* snapshot = static_cast<memory_map_snapshot*>(pool);

  // Installed first, so that the map read next already shows the
  // allocation and whatever the installation changed.
  if (install) {
    status = install_table_record(boot_memory_map_table_guid, snapshot, snapshot_size);
    if (status != EFI_SUCCESS) {
      return status;
    }
  }

  snapshot->map_size = buffer_size;
  snapshot->buffer_size = buffer_size;
  status = boot->GetMemoryMap(&snapshot->map_size, snapshot->descriptors, &snapshot->map_key,
                              &snapshot->descriptor_size, &snapshot->descriptor_version);
  if (status != EFI_SUCCESS) {
    if (install) {
      EFI_GUID guid = boot_memory_map_table_guid;
      boot->InstallConfigurationTable(&guid, nullptr);
    }
    boot->FreePool(snapshot);
    return status;
  }
  *out = snapshot;
  return EFI_SUCCESS;
}

EFI_STATUS allocate_pages_below(uint32_t size, uint32_t* out, uint32_t highest) {
  // The last byte the allocation may use: highest rounded down to the end of
  // a whole page, in 32 bits (0xFFFFFFFF stays 0xFFFFFFFF).
  EFI_PHYSICAL_ADDRESS address = ((highest + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
  const EFI_STATUS status =
      system_table->BootServices->AllocatePages(AllocateMaxAddress, EfiLoaderData, page_count(size), &address);
  if (status == EFI_SUCCESS) {
    *out = static_cast<uint32_t>(address);
  }
  return status;
}

void release_pages(uint32_t size, uint32_t address) {
  if (size == 0) {
    return;
  }
  system_table->BootServices->FreePages(address, page_count(size));
}

void* find_configuration_table(EFI_GUID guid) {
  const EFI_CONFIGURATION_TABLE* tables = system_table->ConfigurationTable;
  for (UINTN i = 0; i < system_table->NumberOfTableEntries; ++i) {
    if (boot_memcmp(&tables[i].VendorGuid, &guid, sizeof(EFI_GUID)) == 0) {
      return tables[i].VendorTable;
    }
  }
  return nullptr;
}

EFI_STATUS install_table_record(EFI_GUID guid, void* record, uint32_t size) {
  EFI_BOOT_SERVICES* const boot = system_table->BootServices;
  const EFI_STATUS status = boot->InstallConfigurationTable(&guid, record);
  if (status != EFI_SUCCESS) {
    boot_memset(record, 0, size);
    boot->FreePool(record);
  }
  return status;
}

void* locate_protocol_interface(EFI_GUID guid) {
  void* interface = nullptr;
  if (system_table->BootServices->LocateProtocol(&guid, nullptr, &interface) != EFI_SUCCESS) return nullptr;
  return interface;
}

EFI_STATUS handle_protocol_interface(EFI_HANDLE handle, EFI_GUID guid, void** interface) {
  void* answer = nullptr;
  const EFI_STATUS status = system_table->BootServices->HandleProtocol(handle, &guid, &answer);
  if (status != EFI_SUCCESS) return status;
  if (answer == nullptr) return EFI_UNSUPPORTED;
  *interface = answer;
  return EFI_SUCCESS;
}

}  // extern "C"
