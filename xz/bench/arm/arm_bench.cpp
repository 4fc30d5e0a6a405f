// xz-arm-bench: the image's decoder against liblzma on ARM, counted in
// instructions (a program run by hand through run_arm_bench.sh, not a test).
//
// A bare-metal program for QEMU's virt board (Cortex-A15). It is linked with
// the image build's decoder archives as the image links them and with
// Debian's armel liblzma, decodes the .xz stream that the run script placed
// at stream_address once with each (xz_decode_whole, then liblzma's
// single-call lzma_stream_buffer_decode), takes the CRC-32 of the output with
// each library's own routine, and prints instructions per unpacked byte for
// each, their ratio and whether the two outputs agree, through semihosting.
//
// Instructions are read off the generic timer: under QEMU's
// -icount shift=0,sleep=off its virtual count (CNTVCT) advances by one every
// 16 guest instructions, exactly and identically on every run.
//
// The boot archive's string routines also answer to the standard names
// (memcpy, ...) in the image; the build links a copy of that archive in which
// those names are local, so that liblzma calls the C library's routines as it
// would in a hosted program, while the image's decoder calls the boot_*
// routines as in the image.
#include <lzma.h>
#include <stdint.h>
#include <string.h>

#include "boot/boot_heap.h"
#include "xz/bench/stream_size.h"
#include "xz/xz.h"
#include "xz/xz_internal.h"

namespace {

// Placed by run_arm_bench.sh with QEMU's generic loader.
const uint8_t* const stream_address = reinterpret_cast<const uint8_t*>(0x41000000);
const volatile uint32_t* const stream_size_word = reinterpret_cast<const uint32_t*>(0x40fff000);
constexpr uintptr_t ram_end = 0x80000000;  // -m 1024
constexpr uint32_t instructions_per_tick = 16;

constexpr uint32_t semihosting_write0 = 0x04;
constexpr uint32_t semihosting_exit_extended = 0x20;
constexpr uint32_t application_exit = 0x20026;

uint32_t semihosting_call(uint32_t op, const void* arg) {
  register uint32_t r0 asm("r0") = op;
  register const void* r1 asm("r1") = arg;
  asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

[[noreturn]] void exit_with_status(uint32_t status) {
  const uint32_t block[2] = {application_exit, status};
  semihosting_call(semihosting_exit_extended, block);
  for (;;) {
  }
}

void put(const char* text) { semihosting_call(semihosting_write0, text); }

void put_number(uint64_t value) {
  char digits[24];
  char* p = digits + sizeof digits;
  *--p = '\0';
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  put(p);
}

// numerator / denominator with the given number of decimals, rounded.
void put_fixed(uint64_t numerator, uint64_t denominator, uint32_t decimals) {
  uint64_t scale = 1;
  for (uint32_t i = 0; i < decimals; ++i) {
    scale *= 10;
  }
  const uint64_t scaled = (numerator * scale + denominator / 2) / denominator;
  put_number(scaled / scale);
  if (decimals != 0) {
    char fraction[24];
    uint64_t rest = scaled % scale;
    fraction[decimals] = '\0';
    for (uint32_t i = decimals; i != 0; --i) {
      fraction[i - 1] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    put(".");
    put(fraction);
  }
}

uint64_t instructions_now() {
  uint32_t lo;
  uint32_t hi;
  asm volatile(".arch armv7-a\n\tisb\n\tmrrc p15, 1, %0, %1, c14\n\t.arch armv4"
               : "=r"(lo), "=r"(hi)
               :
               : "memory");
  return ((static_cast<uint64_t>(hi) << 32) | lo) * instructions_per_tick;
}

// liblzma's allocations come from a bump arena above the output buffers,
// RAM that nothing has written since QEMU started, hence still zero.
uintptr_t arena_next;

uintptr_t align_up(uintptr_t value, uintptr_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

alignas(8) uint8_t boot_heap_window[64 * 1024];
const char* decoder_message = nullptr;

void record_message(const char* message) { decoder_message = message; }

void put_per_byte(const char* label, uint64_t instructions, uint64_t size) {
  put(label);
  put_fixed(instructions, size, 1);
  put(" instructions per unpacked byte (");
  put_number(instructions);
  put(" instructions)\n");
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  const uintptr_t block = align_up(arena_next, 16);
  if (size > ram_end - block) {
    return nullptr;
  }
  arena_next = block + size;
  return reinterpret_cast<void*>(block);
}

void* calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    return nullptr;
  }
  return malloc(count * size);  // fresh arena memory is zero
}

void free(void*) {}

// liblzma is built with stack protection.
extern const uint32_t __stack_chk_guard;
const uint32_t __stack_chk_guard = 0x000A0DFF;
[[noreturn]] void __stack_chk_fail() {
  put("xz-arm-bench: stack smashed\n");
  exit_with_status(3);
}

[[noreturn]] void bench_main() {
  const uint8_t* const input = stream_address;
  const uint32_t input_size = *stream_size_word;
  arena_next = align_up(reinterpret_cast<uintptr_t>(input) + input_size, 0x100000);
  uint64_t size = 0;
  if (input_size == 0 || !stream_size(input, input_size, &size) || size > 0x10000000) {
    put("xz-arm-bench: no single .xz stream of at most 256 MiB at 0x41000000\n");
    exit_with_status(2);
  }
  const uint32_t n = static_cast<uint32_t>(size);
  uint8_t* const ours = reinterpret_cast<uint8_t*>(align_up(arena_next, 0x100000));
  uint8_t* const theirs = reinterpret_cast<uint8_t*>(align_up(reinterpret_cast<uintptr_t>(ours) + n, 0x100000));
  arena_next = align_up(reinterpret_cast<uintptr_t>(theirs) + n, 0x100000);

  heap_start = reinterpret_cast<uintptr_t>(boot_heap_window);
  heap_end = heap_start + sizeof boot_heap_window;
  heap_cursor = 0;
  heap_live_count = 0;
  uint64_t t0 = instructions_now();
  const int result = xz_decode_whole(input, input_size, ours, n, record_message);
  const uint64_t ours_count = instructions_now() - t0;

  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0;
  size_t out_pos = 0;
  t0 = instructions_now();
  const lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, input, &in_pos, input_size,
                                                 theirs, &out_pos, n);
  const uint64_t theirs_count = instructions_now() - t0;

  t0 = instructions_now();
  crc32_build_table();
  const uint32_t ours_crc = crc32_update(ours, n, 0);
  const uint64_t ours_crc_count = instructions_now() - t0;
  t0 = instructions_now();
  const uint32_t theirs_crc = lzma_crc32(theirs, n, 0);
  const uint64_t theirs_crc_count = instructions_now() - t0;

  put("stream:   ");
  put_number(input_size);
  put(" bytes -> ");
  put_number(size);
  put(" bytes\n");
  if (result != 0) {
    put("ours:     failed: ");
    put(decoder_message != nullptr ? decoder_message : "(no message)");
    put("\n");
  } else {
    put_per_byte("ours:     ", ours_count, size);
  }
  if (ret != LZMA_OK || out_pos != n) {
    put("liblzma:  failed\n");
  } else {
    put_per_byte("liblzma:  ", theirs_count, size);
  }
  put("ratio:    ");
  put_fixed(ours_count, theirs_count, 3);
  put(" (ours / liblzma)\n");
  put("CRC-32:   ours ");
  put_fixed(ours_crc_count, size, 2);
  put(", liblzma ");
  put_fixed(theirs_crc_count, size, 2);
  put(" instructions per byte\n");
  const bool agree = result == 0 && ret == LZMA_OK && out_pos == n && ours_crc == theirs_crc &&
                     memcmp(ours, theirs, n) == 0;
  put(agree ? "outputs:  agree\n" : "outputs:  DIFFER\n");
  exit_with_status(agree ? 0 : 1);
}

}  // extern "C"
