// Option parser of the kernel command line, and the small string and number
// routines that the stub shares.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "uefi/efi.h"

// Class bits of char_class_table.
constexpr uint8_t char_class_upper = 0x01;       // upper-case letter
constexpr uint8_t char_class_lower = 0x02;       // lower-case letter
constexpr uint8_t char_class_digit = 0x04;       // decimal digit
constexpr uint8_t char_class_control = 0x08;     // control character
constexpr uint8_t char_class_punctuation = 0x10;
constexpr uint8_t char_class_space = 0x20;       // white space
constexpr uint8_t char_class_hex_letter = 0x40;  // A-F, a-f
constexpr uint8_t char_class_hard_space = 0x80;  // 0x20 and 0xA0

extern "C" {
// Option globals, 0 or 1; set by parse_command_line_options.
extern uint8_t option_nokaslr;                // 1 at load; "nokaslr"
extern uint8_t option_noinitrd;               // "noinitrd": no initial RAM disk
extern uint8_t option_nochunk;                // "efi" item "nochunk", last "efi" argument decides
extern uint8_t option_novamap;                // "efi" item "novamap": runtime services keep physical addresses
extern uint8_t option_disable_early_pci_dma;  // "efi" items "disable_early_pci_dma" / "no_disable_early_pci_dma"
extern uint8_t reserved_option_flag;          // cleared by every "efi" argument with a value

// Class bits of every byte value (Latin-1).
extern const uint8_t char_class_table[256];

// Sets the option globals and the log level from a NUL-terminated command
// line (null: nothing to do). Works on a pool copy of at most the first 1023
// bytes; the line itself is left as it is. Returns EFI_SUCCESS or the status
// of the copy's failed allocation.
EFI_STATUS parse_command_line_options(const char* line);

// Splits the argument at text (not at white space) in place: stores its name
// and its value (null without '='), writing NUL bytes into the text, and
// returns the start of the next argument, or the terminating NUL.
char* split_next_argument(char* text, char** name, char** value);

// 1 when an element of the comma-separated list equals item, else 0.
int list_has_item(const char* list, const char* item);

// The first byte at or after text that is not white space.
const char* skip_whitespace(const char* text);

// -1, 0 or 1: at most n bytes compared as unsigned values, ending at a NUL
// that both share.
int compare_bounded(const char* a, const char* b, size_t n);

// The first occurrence of needle in haystack, or null; an empty needle is
// found at the start.
const char* find_substring(const char* haystack, const char* needle);

// A number in base (0: a "0x" prefix before a hexadecimal digit means 16, a
// leading 0 means 8, otherwise 10; 16: a "0x" prefix is skipped), in 64 bits
// without overflow check; end, when not null, receives the position of the
// first byte not used. No sign and no white space are accepted.
uint64_t parse_unsigned_number(const char* text, const char** end, uint32_t base);

// As parse_unsigned_number with an optional leading '-'; the low 32 bits.
int32_t parse_signed_number(const char* text, const char** end, uint32_t base);

// List and size readers that the stub does not use.
int take_integer_item(const char** cursor, int* value);
const char* take_integer_list(const char* text, uint32_t capacity, int* numbers);
uint64_t parse_size_with_suffix(const char* text, const char** end);
int reserved_option_flag_is_clear(void);
}
