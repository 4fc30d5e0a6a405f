// libFuzzer target for the two forms of the symbol decoder's bit steps: the
// host forms (xz_decode_whole_length) and the forms that the ARM build takes,
// built from the same sources with TAVIK_XZ_CONDITIONAL_BITS=1 and their
// global symbols renamed with an arm_forms_ prefix (rename_symbols.sh). The
// input format is fuzz_support.h's.
//
// Both decode the same stream into the same room. Stops the run (abort) on
// what run_fuzz_decoder checks for either, or when they differ in result,
// message, bytes produced or any byte of the room, whether they succeeded or
// failed: a failure must leave the same bytes written before it.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "xz/fuzz/fuzz_support.h"
#include "xz/xz.h"

extern "C" int arm_forms_xz_decode_whole_length(const uint8_t* input, uint32_t input_size,
                                                uint8_t* output, uint32_t output_room,
                                                xz_error_callback callback, uint32_t* produced);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_case c;
  if (!read_fuzz_case(data, size, c)) {
    return 0;
  }
  const fuzz_run host = run_fuzz_decoder(xz_decode_whole_length, c);
  const fuzz_run arm = run_fuzz_decoder(arm_forms_xz_decode_whole_length, c);

  if (host.result != arm.result) {
    std::fprintf(stderr, "host forms: %s; ARM forms: %s\n",
                 host.result == 0 ? "success" : host.message,
                 arm.result == 0 ? "success" : arm.message);
    fuzz_fault("the forms differ in result");
  }
  if (host.result != 0 && std::strcmp(host.message, arm.message) != 0) {
    std::fprintf(stderr, "host forms: %s; ARM forms: %s\n", host.message, arm.message);
    fuzz_fault("the forms differ in message");
  }
  if (host.result == 0 && host.produced != arm.produced) {
    std::fprintf(stderr, "host forms: %u bytes; ARM forms: %u bytes\n", host.produced,
                 arm.produced);
    fuzz_fault("the forms differ in output length");
  }
  const uint8_t* const host_out = fuzz_output(host);
  const uint8_t* const arm_out = fuzz_output(arm);
  if (std::memcmp(host_out, arm_out, c.room) == 0) {
    return 0;
  }
  for (uint32_t i = 0; i < c.room; ++i) {
    if (host_out[i] != arm_out[i]) {
      std::fprintf(stderr, "room byte %u: host forms 0x%02x, ARM forms 0x%02x\n", i, host_out[i],
                   arm_out[i]);
      fuzz_fault("the forms differ in output");
    }
  }
  return 0;
}
