// Console output and the stub's levelled logger.
#pragma once
#include "uefi/efi.h"

extern "C" {
// The current log level: a levelled message is shown only when this is above
// its level. 7 at load; the option parser changes it.
extern int32_t stub_log_level;

EFI_STATUS console_write_utf16(const CHAR16* text);
void console_write_utf8(const char* text);
int stub_log(const char* format, ...);
}
