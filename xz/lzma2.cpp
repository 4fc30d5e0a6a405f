// LZMA2 chunk reader and window.
//
// A Block's LZMA2 data is a run of chunks, each a stored chunk or an LZMA
// chunk, closed by a control byte 0x00. The reader carries out dictionary
// resets, new properties and LZMA state resets, copies stored chunks, starts
// the range decoder of each LZMA chunk and drives the symbol decoder so that
// it never reads past the bytes it may see: it decodes straight from the
// caller's input while at least lzma_symbol_bytes of it are visible, and
// from the lookahead at the edges of the input and for a chunk's last bytes.
//
// In single_call mode the output itself is the window: symbols are decoded
// straight into it and matches copy from output already written. In the
// window-owning modes the window is a circular buffer from the boot heap
// that is flushed into the output.
#include "boot/boot_heap.h"
#include "boot/string_routines.h"
#include "xz/xz_internal.h"

namespace {

constexpr uint32_t lookahead_room = sizeof(lzma2_decoder::lookahead);
constexpr uint32_t lookahead_copy_max = 2 * lzma_symbol_bytes;

uint32_t min32(uint32_t a, uint32_t b) { return a < b ? a : b; }

void range_decoder_reset(lzma2_decoder* d) {
  d->rc.range = 0xffffffffu;
  d->rc.code = 0;
  d->rc.init_bytes_left = 5;
}

void lzma_state_reset(lzma2_decoder* d) {
  d->state = 0;
  d->rep0 = d->rep1 = d->rep2 = d->rep3 = 0;
  d->pending_length = 0;
  for (uint32_t i = 0; i < lzma_probs_count; ++i) {
    d->probs[i] = 0x400;
  }
  range_decoder_reset(d);
}

void dictionary_reset(lzma2_decoder* d, const xz_io_window* io) {
  d->need_dictionary_reset = false;
  d->need_properties = true;
  lzma_window& w = d->window;
  if (w.mode == single_call) {
    w.base = io->output + io->output_position;
    w.end = io->output_size - io->output_position;
  }
  w.start = w.pos = w.full = w.limit = 0;
}

// Passes the bytes decoded since the last flush to the output.
void window_flush(lzma2_decoder* d, xz_io_window* io) {
  lzma_window& w = d->window;
  const uint32_t k = w.pos - w.start;
  if (w.mode != single_call) {
    if (w.pos == w.end) {
      w.pos = 0;
    }
    boot_memcpy(io->output + io->output_position, w.base + w.start, k);
  }
  w.start = w.pos;
  io->output_position += k;
  d->uncompressed_left -= k;
}

enum pass_result : uint32_t { pass_continue, pass_stop, pass_corrupt };

// One decoding pass over the current LZMA chunk.
pass_result decode_pass(lzma2_decoder* d, xz_io_window* io) {
  lzma_window& w = d->window;
  const uint32_t held = d->lookahead_size;
  uint32_t avail = io->input_size - io->input_position;

  // The run stops at the output room, the chunk's size or the window's end.
  const uint32_t out_max =
      min32(io->output_size - io->output_position, d->uncompressed_left);
  w.limit = (w.end - w.pos <= out_max) ? w.end : w.pos + out_max;

  bool flush_now = false;
  if (held > 0 || d->compressed_left == 0) {
    const uint32_t take =
        min32(min32(lookahead_copy_max - held, d->compressed_left - held), avail);
    boot_memcpy(d->lookahead + held, io->input + io->input_position, take);
    const uint32_t n = held + take;
    if (n == d->compressed_left) {
      // The chunk's remaining data are all here; zeros follow them.
      boot_memset(d->lookahead + n, 0, lookahead_room - n);
      d->rc.input_limit = n;
    } else if (n < lzma_symbol_bytes) {
      d->lookahead_size = n;
      io->input_position += take;
      flush_now = true;
    } else {
      d->rc.input_limit = n - lzma_symbol_bytes;
    }
    if (!flush_now) {
      d->rc.input = d->lookahead;
      d->rc.input_pos = 0;
      if (!lzma_decode_symbols(d) || d->rc.input_pos > n) {
        return pass_corrupt;
      }
      const uint32_t used = d->rc.input_pos;
      d->compressed_left -= used;
      if (used < held) {
        d->lookahead_size = held - used;
        boot_memmove(d->lookahead, d->lookahead + used, d->lookahead_size);
        flush_now = true;
      } else {
        io->input_position += used - held;
        d->lookahead_size = 0;
      }
    }
  }

  if (!flush_now) {
    // Straight from the caller's input while enough of it is visible.
    avail = io->input_size - io->input_position;
    if (avail >= lzma_symbol_bytes) {
      d->rc.input = io->input;
      d->rc.input_pos = io->input_position;
      d->rc.input_limit = avail >= d->compressed_left + lzma_symbol_bytes
                              ? io->input_position + d->compressed_left
                              : io->input_size - lzma_symbol_bytes;
      if (!lzma_decode_symbols(d)) {
        return pass_corrupt;
      }
      const uint32_t used = d->rc.input_pos - io->input_position;
      if (used > d->compressed_left) {
        return pass_corrupt;
      }
      d->compressed_left -= used;
      io->input_position = d->rc.input_pos;
    }
    // Keep the edge of the visible input for the next pass.
    avail = io->input_size - io->input_position;
    if (avail < lzma_symbol_bytes) {
      const uint32_t k = min32(avail, d->compressed_left);
      boot_memcpy(d->lookahead, io->input + io->input_position, k);
      d->lookahead_size = k;
      io->input_position += k;
    }
  }

  window_flush(d, io);

  if (d->uncompressed_left == 0) {
    // The chunk must end exactly with its data: all compressed bytes used, no
    // match left over and the range decoder's code back at 0.
    if (d->compressed_left != 0 || d->pending_length != 0 || d->rc.code != 0) {
      return pass_corrupt;
    }
    range_decoder_reset(d);
    d->sequence = lzma2_read_control;
    return pass_continue;
  }
  if (io->output_position == io->output_size ||
      (io->input_position == io->input_size && d->lookahead_size < d->compressed_left)) {
    return pass_stop;
  }
  return pass_continue;
}

// Copies a stored chunk into the window (and, in the window-owning modes,
// the same bytes to the output). Returns false when input or output ran out.
bool copy_stored(lzma2_decoder* d, xz_io_window* io) {
  lzma_window& w = d->window;
  for (;;) {
    if (d->compressed_left == 0) {
      d->sequence = lzma2_read_control;
      return true;
    }
    if (io->output_position >= io->output_size) {
      return false;
    }
    const uint32_t k = min32(min32(w.end - w.pos, io->output_size - io->output_position),
                             min32(d->compressed_left, io->input_size - io->input_position));
    d->compressed_left -= k;
    const uint8_t* from = io->input + io->input_position;
    boot_memmove(w.base + w.pos, from, k);
    w.pos += k;
    if (w.pos > w.full) {
      w.full = w.pos;
    }
    if (w.mode != single_call) {
      if (w.pos == w.end) {
        w.pos = 0;
      }
      boot_memmove(io->output + io->output_position, from, k);
    }
    w.start = w.pos;
    io->output_position += k;
    io->input_position += k;
    if (d->compressed_left != 0 && io->input_position == io->input_size) {
      return false;
    }
  }
}

}  // namespace

uint32_t lzma2_decode_chunks(lzma2_decoder* d, xz_io_window* io) {
  while (io->input_position < io->input_size || d->sequence == lzma2_decode_data) {
    switch (d->sequence) {
      case lzma2_read_control: {
        const uint32_t c = io->input[io->input_position++];
        if (c == 0x00) {
          return xz_done;
        }
        if (c == 0x01 || c >= 0xe0) {
          dictionary_reset(d, io);
        } else if (d->need_dictionary_reset) {
          return xz_corrupt;
        }
        if (c >= 0x80) {
          d->uncompressed_left = (c & 0x1f) << 16;
          d->sequence = lzma2_read_unpacked_hi;
          if (c >= 0xc0) {
            d->need_properties = false;
            d->next_sequence = lzma2_read_properties;
          } else if (d->need_properties) {
            return xz_corrupt;
          } else {
            d->next_sequence = lzma2_range_init;
            if (c >= 0xa0) {
              lzma_state_reset(d);
            }
          }
        } else {
          if (c > 0x02) {
            return xz_corrupt;
          }
          d->sequence = lzma2_read_packed_hi;
          d->next_sequence = lzma2_copy_stored;
        }
        break;
      }

      case lzma2_read_unpacked_hi:
        d->uncompressed_left += static_cast<uint32_t>(io->input[io->input_position++]) << 8;
        d->sequence = lzma2_read_unpacked_lo;
        break;

      case lzma2_read_unpacked_lo:
        d->uncompressed_left += static_cast<uint32_t>(io->input[io->input_position++]) + 1;
        d->sequence = lzma2_read_packed_hi;
        break;

      case lzma2_read_packed_hi:
        d->compressed_left = static_cast<uint32_t>(io->input[io->input_position++]) << 8;
        d->sequence = lzma2_read_packed_lo;
        break;

      case lzma2_read_packed_lo:
        d->compressed_left += static_cast<uint32_t>(io->input[io->input_position++]) + 1;
        d->sequence = d->next_sequence;
        break;

      case lzma2_read_properties: {
        uint32_t b = io->input[io->input_position++];
        if (b > 224) {
          return xz_corrupt;
        }
        uint32_t pb = 0;
        while (b >= 45) {
          b -= 45;
          ++pb;
        }
        uint32_t lp = 0;
        while (b >= 9) {
          b -= 9;
          ++lp;
        }
        const uint32_t lc = b;
        if (lc + lp > 4) {
          return xz_corrupt;
        }
        d->pos_mask = (1u << pb) - 1;
        d->literal_pos_mask = (1u << lp) - 1;
        d->lc = lc;
        lzma_state_reset(d);
        d->sequence = lzma2_range_init;
        // Straight on: a chunk too short for its initialisation bytes fails
        // here even when the input ends with the properties byte.
        [[fallthrough]];
      }

      case lzma2_range_init:
        if (d->compressed_left <= 4) {
          return xz_corrupt;
        }
        // The first byte is shifted out of the 32-bit code entirely.
        while (d->rc.init_bytes_left > 0) {
          if (io->input_position == io->input_size) {
            return xz_progress;
          }
          d->rc.code = (d->rc.code << 8) + io->input[io->input_position++];
          --d->rc.init_bytes_left;
        }
        d->compressed_left -= 5;
        d->sequence = lzma2_decode_data;
        break;

      case lzma2_decode_data: {
        const pass_result r = decode_pass(d, io);
        if (r == pass_corrupt) {
          return xz_corrupt;
        }
        if (r == pass_stop) {
          return xz_progress;
        }
        break;
      }

      case lzma2_copy_stored:
        if (!copy_stored(d, io)) {
          return xz_progress;
        }
        break;

      default:
        return xz_corrupt;
    }
  }
  return xz_progress;
}

uint32_t lzma2_set_dictionary(lzma2_decoder* d, uint8_t dictionary_byte) {
  // Dictionaries above 3 GiB (the format's 4 GiB - 1 among them) are refused.
  if (dictionary_byte > 39) {
    return xz_unsupported;
  }
  lzma_window& w = d->window;
  w.size = (2u + (dictionary_byte & 1u)) << (dictionary_byte / 2 + 11);
  if (w.mode != single_call) {
    if (w.size > w.size_limit) {
      return xz_over_limit;
    }
    w.end = w.size;
    if (w.mode == growing_window && w.allocated < w.size) {
      w.allocated = w.size;
      if (w.base != nullptr) {
        heap_release(w.base);
      }
      w.base = static_cast<uint8_t*>(heap_alloc(static_cast<int32_t>(w.size)));
      if (w.base == nullptr) {
        w.allocated = 0;
        return xz_no_memory;
      }
    }
  }
  d->sequence = lzma2_read_control;
  d->need_dictionary_reset = true;
  d->lookahead_size = 0;
  return 0;
}

lzma2_decoder* lzma2_decoder_new(uint32_t mode, uint32_t size_limit) {
  lzma2_decoder* d = static_cast<lzma2_decoder*>(heap_alloc(sizeof(lzma2_decoder)));
  if (d == nullptr) {
    return nullptr;
  }
  d->window.mode = mode;
  d->window.size_limit = size_limit;
  if (mode == fixed_window) {
    d->window.base = static_cast<uint8_t*>(heap_alloc(static_cast<int32_t>(size_limit)));
    if (d->window.base == nullptr) {
      heap_release(d);
      return nullptr;
    }
  } else if (mode == growing_window) {
    d->window.base = nullptr;
    d->window.allocated = 0;
  }
  return d;
}

void lzma2_decoder_free(lzma2_decoder* d) {
  if (d->window.mode != single_call && d->window.base != nullptr) {
    heap_release(d->window.base);
  }
  heap_release(d);
}
