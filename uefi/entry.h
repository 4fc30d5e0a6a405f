// The stub's entry and the one pointer through which it reaches the firmware.
#pragma once
#include "uefi/efi.h"

extern "C" {
// The EFI system table that the firmware passed to the entry; null at load.
extern EFI_SYSTEM_TABLE* system_table;
}
