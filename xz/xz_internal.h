// Records and layer interfaces of the XZ stream decoder.
//
// The decoder is built in layers that all take the same buffer record
// (xz_io_window) and report the same small result codes:
//   xz_stream.cpp  one-shot entry, decoder life cycle, .xz container
//   crc32.cpp      byte-wise CRC-32
//   lzma2.cpp      LZMA2 chunk reader and window
//   lzma.cpp       range coder and LZMA symbol decoder
//   bcj_arm.cpp    ARM branch-conversion filter
// Addresses are pointers; the counts of the format stay 32-bit (sizes and
// sums of the container are 64-bit), so the same code serves the image and
// the host.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "xz/xz.h"

// Result codes, returned by every layer.
enum : uint32_t {
  xz_progress = 0,           // not finished: more input or output space needed
  xz_done = 1,               // container: Stream Footer checked; inner layers: end of the Block's data
  xz_check_unsupported = 2,  // reserved; no layer produces it
  xz_no_memory = 3,          // a boot-heap allocation failed
  xz_over_limit = 4,         // dictionary above the window limit (window-owning modes)
  xz_bad_magic = 5,          // the Stream Header lacks the .xz magic bytes
  xz_unsupported = 6,        // a setting outside the supported subset
  xz_corrupt = 7,            // corrupt or truncated data
  xz_stalled = 8,            // a call could make no progress
};

// Decoder modes, fixed when a decoder is created.
enum : uint32_t {
  single_call = 0,     // whole input and output in one call; the output is the window
  fixed_window = 1,    // multi-call, a window of the limit's size taken at creation
  growing_window = 2,  // multi-call, a window taken per Block from its dictionary size
};

// The buffer record that every layer takes. Each layer reads input at
// input + input_position while that is below input_size, writes output at
// output + output_position while that is below output_size, and advances the
// positions as it goes.
struct xz_io_window {
  const uint8_t* input;
  uint32_t input_position;
  uint32_t input_size;
  uint8_t* output;
  uint32_t output_position;
  uint32_t output_size;
};

// ---- CRC-32 ------------------------------------------------------------------

extern "C" uint32_t crc32_lookup[256];
void crc32_build_table();
uint32_t crc32_update(const uint8_t* bytes, uint32_t count, uint32_t previous);

// ---- LZMA2 and LZMA ----------------------------------------------------------

// Steps of the LZMA2 chunk reader.
enum lzma2_sequence : uint32_t {
  lzma2_read_control = 0,
  lzma2_read_unpacked_hi = 1,
  lzma2_read_unpacked_lo = 2,
  lzma2_read_packed_hi = 3,
  lzma2_read_packed_lo = 4,
  lzma2_read_properties = 5,
  lzma2_range_init = 6,
  lzma2_decode_data = 7,
  lzma2_copy_stored = 8,
};

// Layout of the LZMA probabilities (indexes into probs, in entries).
enum : uint32_t {
  lzma_is_match = 0,          // [12][16]
  lzma_is_rep = 192,          // [12]
  lzma_is_rep_g0 = 204,       // [12]
  lzma_is_rep_g1 = 216,       // [12]
  lzma_is_rep_g2 = 228,       // [12]
  lzma_is_rep0_long = 240,    // [12][16]
  lzma_dist_slot = 432,       // [4][64]
  lzma_dist_special = 688,    // [114], distance slots 4 to 13
  lzma_dist_align = 802,      // [16]
  lzma_match_len = 818,       // length_coder
  lzma_rep_len = 1332,        // length_coder
  lzma_literal = 1846,        // [16][768]
  lzma_probs_count = 14134,
  // Inside a length_coder.
  length_choice = 0,
  length_choice2 = 1,
  length_low = 2,    // [16][8]
  length_mid = 130,  // [16][8]
  length_high = 258, // [256]
};

struct range_decoder {
  uint32_t range;
  uint32_t code;
  uint32_t init_bytes_left;  // initialisation bytes still to read (5 after a reset)
  const uint8_t* input;      // the caller's input or the lookahead
  uint32_t input_pos;
  uint32_t input_limit;      // a new symbol begins only while input_pos <= input_limit
};

struct lzma_window {
  uint8_t* base;        // single_call: the output at the last dictionary reset
  uint32_t start;       // bytes up to here have been passed to the output
  uint32_t pos;         // next write position
  uint32_t full;        // valid bytes since the last dictionary reset
  uint32_t limit;       // the current decoding run stops here
  uint32_t end;         // window length in use
  uint32_t size;        // dictionary size: no match reaches further back
  uint32_t size_limit;  // largest dictionary of the window-owning modes
  uint32_t allocated;   // bytes allocated for the window (growing_window)
  uint32_t mode;
};

// A symbol begun at or before input_limit reads at most this many bytes,
// the closing normalisation included.
constexpr uint32_t lzma_symbol_bytes = 21;

struct lzma2_decoder {
  range_decoder rc;
  lzma_window window;
  // Chunk reader.
  uint32_t sequence;
  uint32_t next_sequence;
  uint32_t uncompressed_left;
  uint32_t compressed_left;
  bool need_dictionary_reset;
  bool need_properties;
  // LZMA coder.
  uint32_t rep0, rep1, rep2, rep3;  // match distances - 1, newest first
  uint32_t state;                   // 0 to 11
  uint32_t pending_length;          // bytes of the current match still to copy
  uint32_t lc;
  uint32_t literal_pos_mask;
  uint32_t pos_mask;
  uint16_t probs[lzma_probs_count];
  // Lookahead: the edge of the visible input, or a chunk's last bytes,
  // followed by zeros that a symbol begun inside the chunk may read.
  uint32_t lookahead_size;
  uint8_t lookahead[3 * lzma_symbol_bytes];
};

lzma2_decoder* lzma2_decoder_new(uint32_t mode, uint32_t size_limit);
void lzma2_decoder_free(lzma2_decoder* decoder);
uint32_t lzma2_set_dictionary(lzma2_decoder* decoder, uint8_t dictionary_byte);
uint32_t lzma2_decode_chunks(lzma2_decoder* decoder, xz_io_window* io);

// Decodes symbols into the window until pos reaches limit or input_pos
// passes input_limit; false for a match reaching back before the window's
// valid bytes or beyond the dictionary.
bool lzma_decode_symbols(lzma2_decoder* decoder);

// ---- ARM branch filter -------------------------------------------------------

constexpr uint8_t bcj_arm_filter_id = 0x07;
constexpr uint32_t bcj_holding_size = 16;

struct bcj_decoder {
  uint32_t filter_id;
  uint32_t inner_result;           // last result of lzma2_decode_chunks
  bool single_call;
  uint32_t position;               // Block offset of the first unconverted byte
  uint8_t* saved_output;           // the caller's output while LZMA2 writes
  uint32_t saved_output_position;  // into the holding buffer
  uint32_t saved_output_size;
  uint32_t filtered_count;         // converted bytes at the front of the holding buffer
  uint32_t held_count;             // bytes in the holding buffer
  uint8_t holding[bcj_holding_size];
};

bcj_decoder* bcj_decoder_new(bool single_call_flag);
uint32_t bcj_select_filter(bcj_decoder* state, uint8_t filter_id);
uint32_t bcj_decode(bcj_decoder* state, lzma2_decoder* lzma2, xz_io_window* io);
uint32_t bcj_arm_convert(bcj_decoder* state, uint8_t* bytes, uint32_t size);
void bcj_drain(bcj_decoder* state, xz_io_window* io);

// ---- container -----------------------------------------------------------------

// Running sums over Blocks, kept once from the Blocks and once from the
// Index; they match exactly when the Index lists the Blocks as decoded.
struct xz_block_hash {
  uint64_t unpadded;
  uint64_t uncompressed;
  uint32_t crc32;
};

constexpr uint32_t xz_header_buffer_room = 1024;

struct xz_stream_decoder {
  uint32_t sequence;
  uint32_t bit_position;  // shift of the next CRC32 byte or varint group
  uint64_t varint_value;
  uint32_t input_start;
  uint32_t output_start;
  uint32_t running_crc;
  uint32_t check_type;    // 0 None, 1 CRC32
  uint32_t mode;
  bool no_progress;
  uint64_t header_compressed_size;    // all ones when absent
  uint64_t header_uncompressed_size;  // all ones when absent
  uint32_t block_header_size;
  uint64_t block_compressed_count;
  uint64_t block_uncompressed_count;
  uint64_t block_count;
  xz_block_hash block_hash;
  uint32_t index_substate;  // 0 Number of Records, 1 Unpadded Size, 2 Uncompressed Size
  uint64_t index_size;
  uint64_t records_left;
  xz_block_hash index_hash;
  uint32_t header_buffer_position;
  uint32_t header_buffer_size;
  uint8_t header_buffer[xz_header_buffer_room];
  lzma2_decoder* lzma2;
  bcj_decoder* bcj;
  bool filter_active;
};

xz_stream_decoder* xz_decoder_new(uint32_t mode, uint32_t window_limit);
void xz_decoder_free(xz_stream_decoder* decoder);
void xz_stream_restart(xz_stream_decoder* decoder);
// Decodes as far as the window's input and output allow. In single_call
// mode every call decodes one whole stream afresh. In the multi-call modes
// (fixed_window, growing_window) the decoder goes on where it stopped: call
// it again after xz_progress with more input or output room. A decoder that
// returned an error (any result but xz_progress and xz_done) must not be
// called again, only freed: its fields are left as they stood at the fault
// (the symbol decoder sets state and rep0 before it tests a match's
// distance), and a further call could read outside the window.
uint32_t xz_decode_stream(xz_stream_decoder* decoder, xz_io_window* io);
uint32_t xz_fill_header_buffer(xz_stream_decoder* decoder, xz_io_window* io);
uint32_t xz_read_varint(xz_stream_decoder* decoder, const uint8_t* bytes,
                        uint32_t* position, uint32_t size);
