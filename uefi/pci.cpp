// Stopping PCI DMA before the stub leaves boot services.
//
// Under boot services the firmware's drivers may keep devices doing DMA into
// memory that the kernel is about to reuse. Disconnecting the drivers stops
// the devices they drive; clearing the bridges' bus-master bit stops
// whatever lies behind them. Devices on bus 0 keep their drivers, and so
// does a VGA-compatible display controller, so the console keeps working.
#include "uefi/pci.h"

#include "uefi/console.h"
#include "uefi/entry.h"
#include "uefi/memory.h"

namespace {

// Configuration-space words, read and written 16 bits wide.
constexpr UINT32 pci_command_offset = 0x04;
constexpr UINT32 pci_class_offset = 0x0a;  // sub-class low, base class high
constexpr UINT16 pci_command_bus_master = 0x0004;

constexpr UINT16 pci_class_vga_display = 0x0300;
constexpr UINT16 pci_class_pci_bridge = 0x0604;

EFI_STATUS read_config_word(EFI_PCI_IO_PROTOCOL* pci, UINT32 offset, UINT16* value) {
  return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value);
}

// The device's PCI I/O interface; null when the handle has none.
EFI_PCI_IO_PROTOCOL* pci_io_of(EFI_HANDLE handle) {
  void* pci = nullptr;
  if (handle_protocol_interface(handle, EFI_PCI_IO_PROTOCOL_GUID, &pci) != EFI_SUCCESS) return nullptr;
  return static_cast<EFI_PCI_IO_PROTOCOL*>(pci);
}

}  // namespace

extern "C" {

void stop_pci_bus_mastering() {
  EFI_BOOT_SERVICES* const boot = system_table->BootServices;
  EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID;

  UINTN size = 0;
  EFI_STATUS status = boot->LocateHandle(ByProtocol, &guid, nullptr, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) return;
  if (status != EFI_BUFFER_TOO_SMALL) {
    stub_log("\x01" "3ERROR: Failed to locate PCI I/O handles'\n");
    return;
  }

  const UINTN buffer_size = size;
  void* pool = nullptr;
  if (boot->AllocatePool(EfiLoaderData, buffer_size, &pool) != EFI_SUCCESS) {
    stub_log("\x01" "3ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  EFI_HANDLE* const handles = static_cast<EFI_HANDLE*>(pool);

  status = boot->LocateHandle(ByProtocol, &guid, nullptr, &size, handles);
  if (status != EFI_SUCCESS) {
    stub_log("\x01" "3ERROR: Failed to locate PCI I/O handles'\n");
    boot->FreePool(pool);
    return;
  }
  // Only the handles that the buffer holds, whatever size comes back.
  const UINTN count = (size < buffer_size ? size : buffer_size) / sizeof(EFI_HANDLE);

  // First every device loses its driver, then the bridges their bus-master
  // bit: a bridge off bus 0 is disconnected before its bit is cleared.
  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* const pci = pci_io_of(handles[i]);
    if (pci == nullptr) continue;
    UINTN segment = 0;
    UINTN bus = 0;
    UINTN device = 0;
    UINTN function = 0;
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS) continue;
    UINT16 class_word = 0;
    if (read_config_word(pci, pci_class_offset, &class_word) != EFI_SUCCESS) continue;
    if (bus == 0 || class_word == pci_class_vga_display) continue;
    boot->DisconnectController(handles[i], nullptr, nullptr);
  }

  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* const pci = pci_io_of(handles[i]);
    if (pci == nullptr) continue;
    UINT16 class_word = 0;
    if (read_config_word(pci, pci_class_offset, &class_word) != EFI_SUCCESS) continue;
    if (class_word != pci_class_pci_bridge) continue;
    UINT16 command = 0;
    if (read_config_word(pci, pci_command_offset, &command) != EFI_SUCCESS) continue;
    if ((command & pci_command_bus_master) == 0) continue;
    command = static_cast<UINT16>(command & ~pci_command_bus_master);
    if (pci->Pci.Write(pci, EfiPciIoWidthUint16, pci_command_offset, 1, &command) != EFI_SUCCESS) {
      stub_log("\x01" "3ERROR: Failed to disable PCI busmastering\n");
    }
  }

  boot->FreePool(pool);
}

}  // extern "C"
