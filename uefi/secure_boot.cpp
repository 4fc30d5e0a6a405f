// Whether UEFI Secure Boot is in force.
//
// Every variable is read as one byte: a longer value fails with
// EFI_BUFFER_TOO_SMALL and counts as unreadable.
#include "uefi/secure_boot.h"

#include "uefi/console.h"
#include "uefi/entry.h"

namespace {

// Reads the one-byte variable into *value; the attributes only when asked for.
EFI_STATUS read_byte_variable(const CHAR16* name, EFI_GUID* vendor, UINT32* attributes, UINT8* value) {
  UINTN size = 1;
  return system_table->RuntimeServices->GetVariable(const_cast<CHAR16*>(name), vendor, attributes, &size, value);
}

}  // namespace

extern "C" {

secure_boot_state query_secure_boot_state() {
  EFI_GUID global_vendor = EFI_GLOBAL_VARIABLE;
  UINT8 secure_boot = 0;
  EFI_STATUS status = read_byte_variable(u"SecureBoot", &global_vendor, nullptr, &secure_boot);
  if (status == EFI_NOT_FOUND) return secure_boot_disabled;
  if (status != EFI_SUCCESS) {
    stub_log("\x01" "3ERROR: Could not determine UEFI Secure Boot status.\n");
    return secure_boot_unknown;
  }

  // Read before either value is looked at; unreadable counts as 0.
  UINT8 setup_mode = 0;
  read_byte_variable(u"SetupMode", &global_vendor, nullptr, &setup_mode);

  if (secure_boot == 0) return secure_boot_disabled;
  if (setup_mode == 1) return secure_boot_disabled;

  // The shim keeps validation off while "MokSBStateRT" holds 1 in a volatile
  // variable (one that the operating system cannot have planted).
  EFI_GUID mok_vendor = mok_vendor_guid;
  UINT8 mok_state = 0;
  UINT32 attributes = 0;
  status = read_byte_variable(u"MokSBStateRT", &mok_vendor, &attributes, &mok_state);
  if (status == EFI_SUCCESS && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1) {
    return secure_boot_disabled;
  }

  stub_log("\x01" "6UEFI Secure Boot is enabled.\n");
  return secure_boot_enabled;
}

}  // extern "C"
