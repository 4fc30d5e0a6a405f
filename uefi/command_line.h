// The kernel command line from the loaded image's load options.
#pragma once
#include <stdint.h>

#include "uefi/efi.h"

extern "C" {
// The command line whose options are parsed when the load options give an
// empty line; empty in this configuration.
extern const char builtin_command_line[];

// Measures the load options, converts them to a UTF-8 command line and
// parses its options. On success *command_line receives the line, a pool
// buffer that stays allocated; EFI_OUT_OF_RESOURCES when the conversion
// failed, the parser's status when parsing failed (each after a message).
EFI_STATUS fetch_and_parse_command_line(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, char** command_line);

// The load options as UTF-8 up to the first line feed or NUL, cut back to
// whole arguments below 1024 bytes, in a pool buffer; *size receives the
// buffer's size. Null when the allocation failed.
char* load_options_to_command_line(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, uint32_t* size);

// A hook of the file loader over its copies of the load options; changes
// nothing.
void adjust_load_options_hook(void** load_options, uint32_t* load_options_size);
}
