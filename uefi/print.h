// Print engine: the stub's bounded printf-style formatter.
//
// Conversions c, d, i, o, p, s, u, x, X with the flags - + space # 0, a
// width and a precision (digits or '*') and the length modifiers hh, h, l,
// ll; "%ls" and "%lc" convert UTF-16 to UTF-8. Widths and precisions count
// bytes. Any other conversion character ends the formatting where it stands.
// Decimal output uses no division instruction.
#pragma once
#include <stdarg.h>
#include <stdint.h>

extern "C" {
// Formats into buffer, storing bytes only below size and terminating the
// output when size is greater than 0; returns the length that the complete
// output needs, without the terminator, whatever the size. With size 0 the
// buffer may be null.
int format_to_buffer_va(char* buffer, uint32_t size, const char* format, va_list arguments);
int format_to_buffer(char* buffer, uint32_t size, const char* format, ...);

// A width or precision at the cursor: a run of decimal digits (the cursor
// moves past it), '*' (the next argument as a signed int; the cursor moves
// past the '*'), otherwise 0 with the cursor unchanged.
int read_field_number(const char*& format, va_list& arguments);

// Writes value (below 10000) as exactly four decimal digits into the four
// bytes before end.
void emit_four_digits(char* end, uint32_t value);

// Writes value modulo 10000 as four digits before end; returns value / 10000.
uint32_t emit_low_four_digits(char* end, uint32_t value);
}
