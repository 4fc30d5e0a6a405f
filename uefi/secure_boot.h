// Whether UEFI Secure Boot is in force, from the firmware's variables.
#pragma once
#include "uefi/efi.h"

enum secure_boot_state : UINT32 {
  // "SecureBoot" could not be read.
  secure_boot_unknown = 1,
  secure_boot_disabled = 2,
  secure_boot_enabled = 3,
};

// The vendor of the shim's variables ("MokSBStateRT").
constexpr EFI_GUID mok_vendor_guid =
    EFI_GUID_OF(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23);

extern "C" {
// Reads "SecureBoot" and "SetupMode" and, when both say Secure Boot is on,
// "MokSBStateRT", whose volatile value 1 means the shim has turned
// validation off. Logs an error when "SecureBoot" exists but cannot be read
// (secure_boot_unknown), and an information line when the answer is enabled.
secure_boot_state query_secure_boot_state();
}
