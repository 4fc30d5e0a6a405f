// The unpacking driver: hands the payload to the XZ decoder with the boot heap
// set up, and ends every failure in halt_with_message. Its globals lie in the
// zero-initialised data and, like the payload bounds, are reached through the
// global address table.
#include "boot/unpack.h"

#include "boot/boot_heap.h"
#include "xz/xz.h"

extern "C" {

uint32_t output_base;
uint32_t machine_type_number;

int unpack_payload(uint32_t output, uint32_t heap_start_address, uint32_t heap_end_address,
                   uint32_t machine_number) {
  output_base = output;
  heap_start = heap_start_address;
  heap_end = heap_end_address;
  machine_type_number = machine_number;

  boot_puts("Uncompressing Tavik...");
  // The input covers the stream and the unpacked size after it; the size,
  // read a byte at a time, is the room kept for the kernel at the output.
  // The two bounds are separate symbols, so they are compared as addresses.
  const uintptr_t start = reinterpret_cast<uintptr_t>(payload_start);
  const uintptr_t end = reinterpret_cast<uintptr_t>(payload_end);
  const unsigned char* size_word = reinterpret_cast<const unsigned char*>(end - 4);
  const uint32_t room = uint32_t{size_word[0]} | uint32_t{size_word[1]} << 8 |
                        uint32_t{size_word[2]} << 16 | uint32_t{size_word[3]} << 24;
  const int result = xz_decode_whole(payload_start, static_cast<uint32_t>(end - start),
                                     reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(output)), room,
                                     halt_with_message);
  if (result != 0) {
    halt_with_message("decompressor returned an error");
  }
  boot_puts(" done, booting the kernel.\n");
  return 0;
}

void halt_with_message(const char* message) {
  boot_puts("\n\n");
  boot_puts(message);
  boot_puts("\n\n -- System halted");
  boot_wait_forever();
}

void report_division_by_zero() {
  halt_with_message("Attempting division by 0!");
}

void report_buffer_overflow(...) {
  halt_with_message("detected buffer overflow");
}

void boot_puts(const char* text) {
  for (; *text != '\0'; ++text) {
    boot_putc(*text);
  }
}

#ifndef TAVIK_HOST
// The run-time division routines report a divisor of 0 through these hooks.
[[noreturn]] int __aeabi_idiv0(int);
[[noreturn]] long long __aeabi_ldiv0(long long);

int __aeabi_idiv0(int) {
  report_division_by_zero();
}

long long __aeabi_ldiv0(long long) {
  report_division_by_zero();
}

// The device-tree library is built with stack protection, which reads this
// guard word and reports a smashed stack through __stack_chk_fail.
extern const uint32_t __stack_chk_guard;
const uint32_t __stack_chk_guard = 0x000A0DFF;

[[noreturn]] void __stack_chk_fail();
void __stack_chk_fail() {
  report_buffer_overflow();
}
#endif

}  // extern "C"
