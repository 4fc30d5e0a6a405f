// ARM branch-conversion filter (BL instructions with condition AL).
//
// In the encoded data the 24-bit field of every such BL holds its target as
// an offset from the start of the Block, divided by 4; decoding turns it back
// into the processor's form, relative to the instruction's offset plus 8.
//
// single_call: LZMA2 writes the Block's whole output in place and the
// filter converts it once when LZMA2 reports the end of the Block's data.
// Multi-call modes: output that cannot be converted yet (a word cut by the
// end of the output room) waits in a 16-byte holding buffer.
#include "boot/boot_heap.h"
#include "boot/string_routines.h"
#include "xz/xz_internal.h"

bcj_decoder* bcj_decoder_new(bool single_call_flag) {
  bcj_decoder* state = static_cast<bcj_decoder*>(heap_alloc(sizeof(bcj_decoder)));
  if (state != nullptr) {
    state->single_call = single_call_flag;
  }
  return state;
}

uint32_t bcj_select_filter(bcj_decoder* state, uint8_t filter_id) {
  if (filter_id != bcj_arm_filter_id) {
    return xz_unsupported;
  }
  state->filter_id = filter_id;
  state->inner_result = xz_progress;
  state->position = 0;
  state->filtered_count = 0;
  state->held_count = 0;
  return 0;
}

namespace {

// The BL with condition AL at the given offset of the Block: its field turns
// from the target's offset divided by 4 back into words from the
// instruction's offset + 8.
inline __attribute__((always_inline)) void bcj_arm_branch(uint8_t* word, uint32_t offset) {
  const uint32_t field = word[0] | (static_cast<uint32_t>(word[1]) << 8) |
                         (static_cast<uint32_t>(word[2]) << 16);
  const uint32_t v = (field << 2) - (offset + 8);
  word[0] = static_cast<uint8_t>(v >> 2);
  word[1] = static_cast<uint8_t>(v >> 10);
  word[2] = static_cast<uint8_t>(v >> 18);
}

}  // namespace

uint32_t bcj_arm_convert(bcj_decoder* state, uint8_t* bytes, uint32_t size) {
  const uint32_t n = size & ~3u;
  // Most words are not BL instructions: the scan looks at each word's top
  // byte, two words a round, and works out a word's offset only for a BL.
  const uint32_t position = state->position;
  uint8_t* p = bytes;
  uint8_t* const stop = bytes + n;
  if ((n & 4) != 0) {
    if (p[3] == 0xEB) {
      bcj_arm_branch(p, position);
    }
    p += 4;
  }
  while (p != stop) {
    p += 8;
    if (p[-5] == 0xEB) {
      bcj_arm_branch(p - 8, position + static_cast<uint32_t>(p - bytes) - 8);
    }
    if (p[-1] == 0xEB) {
      bcj_arm_branch(p - 4, position + static_cast<uint32_t>(p - bytes) - 4);
    }
  }
  return n;
}

void bcj_drain(bcj_decoder* state, xz_io_window* io) {
  uint32_t n = io->output_size - io->output_position;
  if (n > state->filtered_count) {
    n = state->filtered_count;
  }
  boot_memcpy(io->output + io->output_position, state->holding, n);
  io->output_position += n;
  state->held_count -= n;
  state->filtered_count -= n;
  boot_memmove(state->holding, state->holding + n, state->held_count);
}

uint32_t bcj_decode(bcj_decoder* state, lzma2_decoder* lzma2, xz_io_window* io) {
  if (state->single_call) {
    const uint32_t output_start = io->output_position;
    const uint32_t r = lzma2_decode_chunks(lzma2, io);
    state->inner_result = r;
    if (r != xz_done) {
      return r;
    }
    state->position += bcj_arm_convert(state, io->output + output_start,
                                       io->output_position - output_start);
    return xz_done;
  }

  // Converted bytes from the previous call go out first.
  if (state->filtered_count > 0) {
    bcj_drain(state, io);
    if (state->filtered_count > 0) {
      return xz_progress;
    }
    if (state->inner_result == xz_done) {
      return xz_done;
    }
  }

  // Decode straight into the output when the held bytes leave room there.
  if (state->held_count == 0 || state->held_count < io->output_size - io->output_position) {
    uint32_t output_start = io->output_position;
    boot_memcpy(io->output + io->output_position, state->holding, state->held_count);
    io->output_position += state->held_count;

    const uint32_t r = lzma2_decode_chunks(lzma2, io);
    state->inner_result = r;
    if (r != xz_done && r != xz_progress) {
      return r;
    }
    const uint32_t n = bcj_arm_convert(state, io->output + output_start,
                                       io->output_position - output_start);
    state->position += n;
    output_start += n;
    if (r == xz_done) {
      // The Block's last 1 to 3 bytes are never converted.
      return xz_done;
    }
    // An unfinished word waits in the holding buffer.
    state->held_count = io->output_position - output_start;
    io->output_position = output_start;
    boot_memcpy(state->holding, io->output + output_start, state->held_count);
    if (io->output_position + state->held_count < io->output_size) {
      return xz_progress;
    }
  }

  // The output has less room left than a word: decode into the holding
  // buffer and pass out what can be converted.
  if (io->output_position < io->output_size) {
    state->saved_output = io->output;
    state->saved_output_position = io->output_position;
    state->saved_output_size = io->output_size;
    io->output = state->holding;
    io->output_position = state->held_count;
    io->output_size = bcj_holding_size;

    const uint32_t r = lzma2_decode_chunks(lzma2, io);
    state->inner_result = r;
    state->held_count = io->output_position;
    io->output = state->saved_output;
    io->output_position = state->saved_output_position;
    io->output_size = state->saved_output_size;
    if (r != xz_done && r != xz_progress) {
      return r;
    }

    const uint32_t n = bcj_arm_convert(state, state->holding + state->filtered_count,
                                       state->held_count - state->filtered_count);
    state->filtered_count += n;
    state->position += n;
    if (r == xz_done) {
      state->filtered_count = state->held_count;
    }
    bcj_drain(state, io);
    if (state->filtered_count > 0) {
      return xz_progress;
    }
  }
  return state->inner_result;
}
