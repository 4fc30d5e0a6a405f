// Shared helpers of the decoder's unit and robustness tests: a large test
// heap, streams made with the xz command, a hand-built container around
// LZMA2 data, and sample payloads.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "xz/xz_internal.h"

using bytes = std::vector<uint8_t>;

// Points the boot heap at a buffer of the test's own (the image's heap is
// only 64 KiB; the window-owning modes need more) and builds the CRC table.
class xz_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void use_heap(size_t size);
  bytes heap_buffer;
};

// Runs the xz command over data with the given options; the result is the
// compressed output (a .xz stream, or raw LZMA2 with --format=raw).
bytes xz_compress(const bytes& data, const std::string& options);
// The same with -d: the xz command's decoding of a stream (.xz, or raw
// LZMA2 with --format=raw and the filter's options).
bytes xz_decompress(const bytes& stream, const std::string& options = "");

// A mix of ARM-like code (with BL instructions), text, incompressible bytes
// and long runs, so that every kind of chunk and symbol occurs.
bytes sample_payload(size_t size, uint32_t seed);

bytes read_file(const std::string& path);

// CRC-32 computed bit by bit, independent of the decoder's table.
uint32_t reference_crc32(const uint8_t* data, size_t size);

// The outcome of the one-shot entry.
struct whole_result {
  int result;
  std::string message;
  bytes output;  // the whole output room
};
whole_result decode_whole(const bytes& input, uint32_t room);
// The same on buffers of the caller's; the result's output stays empty.
whole_result decode_whole_into(const uint8_t* input, uint32_t input_size, uint8_t* output,
                               uint32_t room);

extern const char* const message_corrupt;
extern const char* const message_unsupported;
extern const char* const message_bad_magic;

// A Block for build_stream. header_body is the Block Header from the Block
// Flags on (sizes, filter flags, padding); the builder adds the size byte,
// zero padding to a multiple of 4 and the CRC32.
struct block_spec {
  bytes header_body;
  bytes data;          // Compressed Data (LZMA2 chunks)
  bytes uncompressed;  // for the Check and the Index
};

// Optional damage for build_stream.
struct stream_damage {
  int index_records_delta = 0;      // added to Number of Records
  int64_t unpadded_delta = 0;       // added to the first record's Unpadded Size
  int64_t uncompressed_delta = 0;   // added to the first record's Uncompressed Size
  bool swap_records = false;        // list the first two records in reverse
  int backward_size_delta = 0;
  uint8_t footer_flags_byte = 0;    // the footer's first Stream Flags byte
  uint8_t footer_check_type = 0xff; // 0xff: the header's
  uint8_t block_padding_byte = 0;
  uint8_t index_padding_byte = 0;
};

bytes build_stream(uint8_t check_type, const std::vector<block_spec>& blocks,
                   const stream_damage& damage = {});

// The 12-byte Stream Header of the check type.
bytes stream_header(uint8_t check_type);

// A whole Block Header around header_body: the size byte, zero padding to a
// multiple of 4 and the CRC32.
bytes block_header(const bytes& header_body);

// Block Header body of LZMA2 alone, or the ARM filter then LZMA2.
bytes lzma2_header_body(uint8_t dictionary_byte);
bytes arm_lzma2_header_body(uint8_t dictionary_byte);

// LZMA2 data that store the bytes in stored chunks (the first resets the
// dictionary), closed by the end marker.
bytes stored_lzma2(const bytes& data);

// Byte-level pieces of the builders.
bytes varint(uint64_t value);
bytes concat(std::initializer_list<bytes> parts);

// Raw LZMA2 data of the bytes made by xz (ends with the 0x00 end marker).
bytes raw_lzma2(const bytes& data, const std::string& options = "--lzma2=preset=6");
