// The unpacking driver of the boot-loader path, its fatal-error sink and its
// text output.
#pragma once
#include <stdint.h>

extern "C" {
// Recorded by unpack_payload; nothing reads them.
extern uint32_t output_base;
extern uint32_t machine_type_number;

// The payload: the .xz stream followed by the 4-byte little-endian unpacked
// size (unpacked_size_word); payload_end lies just past that word. The linker
// script defines both.
extern const unsigned char payload_start[];
extern const unsigned char payload_end[];

// Unpacks the payload to output, with the heap window [heap_start_address,
// heap_end_address) for the decoder; returns 0 (a failure never returns).
int unpack_payload(uint32_t output, uint32_t heap_start_address, uint32_t heap_end_address,
                   uint32_t machine_number);

// Shows the message between blank lines and " -- System halted", then waits
// forever. Also the decoder's error callback.
[[noreturn]] void halt_with_message(const char* message);
// Called by the run-time integer division routines for a divisor of 0.
[[noreturn]] void report_division_by_zero();
// Failure hook of checked operations; its arguments are ignored.
[[noreturn]] void report_buffer_overflow(...);

void boot_puts(const char* text);

// The machine-facing ends, each in an object file of its own so that a host
// test can put its own in their place: the character output (which shows
// nothing in this configuration) and the endless wait that ends a failed boot.
void boot_putc(char c);
[[noreturn]] void boot_wait_forever();
}
