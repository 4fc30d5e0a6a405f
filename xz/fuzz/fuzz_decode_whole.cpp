// libFuzzer target for the one-shot entry; the input format is
// fuzz_support.h's.
//
// Stops the run (abort) on what run_fuzz_decoder checks, or when the decoder
// succeeds where liblzma, given the same stream and room, fails or produces
// other bytes. The boot decoder ignores the first range-coder byte of an
// LZMA chunk, which liblzma requires to be zero; before the comparison that
// byte is set to zero in every chunk.
#include <lzma.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "xz/fuzz/fuzz_support.h"
#include "xz/xz.h"

namespace {

constexpr uint64_t liblzma_memory_limit = 256u << 20;

int decode_whole(const uint8_t* input, uint32_t input_size, uint8_t* output, uint32_t room,
                 xz_error_callback callback, uint32_t*) {
  return xz_decode_whole(input, input_size, output, room, callback);
}

// Sets the first range-coder initialisation byte of every LZMA chunk to 0.
// Only called on a stream that the boot decoder accepted, so its structure
// is sound; the walk still stays inside the bytes.
void zero_range_coder_lead_bytes(std::vector<uint8_t>& s) {
  const bool crc32 = s[7] == 0x01;
  size_t p = 12;
  while (p < s.size() && s[p] != 0x00) {
    const size_t block_start = p;
    p += (size_t{s[p]} + 1) * 4;
    while (p < s.size() && s[p] != 0x00) {
      const uint8_t control = s[p];
      if (p + 2 >= s.size()) {
        return;
      }
      if (control < 0x80) {  // stored chunk
        p += 3 + ((size_t{s[p + 1]} << 8) | s[p + 2]) + 1;
        continue;
      }
      if (p + 4 >= s.size()) {
        return;
      }
      const size_t packed = ((size_t{s[p + 3]} << 8) | s[p + 4]) + 1;
      const size_t data = p + 5 + (control >= 0xc0 ? 1 : 0);
      if (data < s.size()) {
        s[data] = 0x00;
      }
      p = data + packed;
    }
    ++p;  // the end marker
    while ((p - block_start) % 4 != 0) {
      ++p;
    }
    p += crc32 ? 4 : 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_case c;
  if (!read_fuzz_case(data, size, c)) {
    return 0;
  }
  const fuzz_run run = run_fuzz_decoder(decode_whole, c);
  if (run.result != 0) {
    return 0;
  }

  // A success must be one for liblzma too, with the same bytes.
  const uint32_t room = c.room;
  const uint32_t stream_size = c.stream_size;
  std::vector<uint8_t> normalised(c.stream.get(), c.stream.get() + stream_size);
  zero_range_coder_lead_bytes(normalised);
  std::vector<uint8_t> expected(room != 0 ? room : 1);
  uint64_t memory_limit = liblzma_memory_limit;
  size_t in_pos = 0;
  size_t out_pos = 0;
  const lzma_ret ret = lzma_stream_buffer_decode(&memory_limit, 0, nullptr, normalised.data(),
                                                 &in_pos, stream_size, expected.data(), &out_pos,
                                                 room);
  if (ret == LZMA_MEMLIMIT_ERROR) {
    return 0;  // a dictionary liblzma will not allocate here; nothing to compare
  }
  if (ret != LZMA_OK) {
    std::fprintf(stderr, "liblzma result %d\n", static_cast<int>(ret));
    fuzz_fault("accepted a stream that liblzma refuses");
  }
  if (std::memcmp(fuzz_output(run), expected.data(), out_pos) != 0) {
    fuzz_fault("output differs from liblzma's");
  }
  return 0;
}
