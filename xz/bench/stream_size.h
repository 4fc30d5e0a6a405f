// What both benchmarks ask of a stream before decoding it: its unpacked
// size, read by liblzma from the Index that the Stream Footer points to.
#pragma once
#include <lzma.h>
#include <stddef.h>
#include <stdint.h>

inline bool stream_size(const uint8_t* input, size_t input_size, uint64_t* size) {
  if (input_size < 2 * LZMA_STREAM_HEADER_SIZE) {
    return false;
  }
  const uint8_t* footer = input + input_size - LZMA_STREAM_HEADER_SIZE;
  lzma_stream_flags flags;
  if (lzma_stream_footer_decode(&flags, footer) != LZMA_OK ||
      flags.backward_size > input_size - 2 * LZMA_STREAM_HEADER_SIZE) {
    return false;
  }
  lzma_index* index = nullptr;
  uint64_t memlimit = UINT64_MAX;
  size_t pos = 0;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, footer - flags.backward_size, &pos,
                               flags.backward_size) != LZMA_OK) {
    return false;
  }
  *size = lzma_index_uncompressed_size(index);
  lzma_index_end(index, nullptr);
  return true;
}
