// Stopping PCI DMA before the stub leaves boot services.
#pragma once
#include "uefi/efi.h"

extern "C" {
// Disconnects the firmware's drivers from every PCI device off bus 0 (a
// VGA-compatible display controller keeps its driver), then clears the
// bus-master enable bit of every PCI-to-PCI bridge. Failures to find the
// PCI I/O handles or to hold them are logged and end the step; a failed
// write of a bridge's command register is logged and the step goes on; other
// per-device failures skip that device silently.
void stop_pci_bus_mastering();
}
