// Semihosting calls of the bare-metal test programs (the sample kernel, the
// print-case program): text out and exit with a status, served by QEMU with
// -semihosting-config enable=on,target=native.
#pragma once
#include <stdint.h>

namespace semihosting {

constexpr uint32_t write0 = 0x04;
constexpr uint32_t exit_extended = 0x20;
constexpr uint32_t application_exit = 0x20026;

inline uint32_t call(uint32_t op, const void* arg) {
  register uint32_t r0 asm("r0") = op;
  register const void* r1 asm("r1") = arg;
  asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

// Writes a NUL-terminated text.
inline void write(const char* text) {
  call(write0, text);
}

[[noreturn]] inline void exit_with_status(uint32_t status) {
  const uint32_t block[2] = {application_exit, status};
  call(exit_extended, block);
  for (;;) {
  }
}

}  // namespace semihosting
