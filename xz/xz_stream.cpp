// One-shot entry, decoder life cycle and the .xz container.
//
// The container reads a strict subset of the .xz format: one Stream, check
// type None or CRC32, Blocks whose filter chain is LZMA2 alone or the ARM
// branch filter ahead of LZMA2, then the Index and the Stream Footer.
// Nothing after the Stream Footer is read. Headers and the footer are
// gathered into the header buffer; Block data, padding, Checks and the Index
// are read in place, and the Index is checked against the decoded Blocks
// through two running hashes instead of a list of Blocks.
#include "boot/boot_heap.h"
#include "boot/string_routines.h"
#include "xz/xz_internal.h"

namespace {

// Steps of the container.
enum : uint32_t {
  xz_seq_stream_header = 0,
  xz_seq_block_start = 1,
  xz_seq_block_header = 2,
  xz_seq_block_data = 3,
  xz_seq_block_padding = 4,
  xz_seq_block_check = 5,
  xz_seq_index = 6,
  xz_seq_index_padding = 7,
  xz_seq_index_crc32 = 8,
  xz_seq_stream_footer = 9,
};

constexpr uint32_t stream_header_size = 12;
constexpr uint32_t check_none = 0;
constexpr uint32_t check_crc32 = 1;
constexpr uint64_t size_absent = ~static_cast<uint64_t>(0);
constexpr uint8_t lzma2_filter_id = 0x21;
constexpr uint32_t hash_image_size = 24;

// A step that ran out of input (or output room) ends the call with this.
constexpr uint32_t need_more = xz_progress;

const uint8_t stream_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

uint32_t read_le32(const uint8_t* p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void put_le(uint8_t* p, uint64_t value, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    p[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// The hash's 24-byte image: both sums and the CRC, little-endian, then four
// zero bytes.
void hash_image(const xz_block_hash* h, uint8_t* image) {
  put_le(image, h->unpadded, 8);
  put_le(image + 8, h->uncompressed, 8);
  put_le(image + 16, h->crc32, 4);
  put_le(image + 20, 0, 4);
}

// Folds the sums into the CRC; the old CRC is both the starting value and
// part of the data.
void hash_update(xz_block_hash* h) {
  uint8_t image[hash_image_size];
  hash_image(h, image);
  h->crc32 = crc32_update(image, hash_image_size, h->crc32);
}

// Takes the Index bytes from input start to the input position into the
// Index size and the running CRC.
void index_take_in(xz_stream_decoder* s, const xz_io_window* io) {
  const uint32_t count = io->input_position - s->input_start;
  s->index_size += count;
  s->running_crc = crc32_update(io->input + s->input_start, count, s->running_crc);
  s->input_start = io->input_position;
}

// Compares four input bytes, least significant first, with the running CRC.
uint32_t compare_crc32(xz_stream_decoder* s, xz_io_window* io) {
  while (s->bit_position < 32) {
    if (io->input_position == io->input_size) {
      return need_more;
    }
    if (io->input[io->input_position++] !=
        static_cast<uint8_t>(s->running_crc >> s->bit_position)) {
      return xz_corrupt;
    }
    s->bit_position += 8;
  }
  s->running_crc = 0;
  s->bit_position = 0;
  return xz_done;
}

uint32_t decode_stream_header(xz_stream_decoder* s) {
  const uint8_t* b = s->header_buffer;
  if (boot_memcmp(b, stream_magic, sizeof(stream_magic)) != 0) {
    return xz_bad_magic;
  }
  if (crc32_update(b + 6, 2, 0) != read_le32(b + 8)) {
    return xz_corrupt;
  }
  if (b[6] != 0 || (b[7] != check_none && b[7] != check_crc32)) {
    return xz_unsupported;
  }
  s->check_type = b[7];
  return xz_done;
}

uint32_t decode_block_header(xz_stream_decoder* s) {
  const uint8_t* b = s->header_buffer;
  const uint32_t size = s->block_header_size - 4;
  s->header_buffer_size = size;
  if (crc32_update(b, size, 0) != read_le32(b + size)) {
    return xz_corrupt;
  }
  uint32_t pos = 1;
  const uint32_t flags = b[pos++];
  if (flags & 0x3E) {
    return xz_unsupported;
  }
  s->header_compressed_size = size_absent;
  s->header_uncompressed_size = size_absent;
  if (flags & 0x40) {
    if (xz_read_varint(s, b, &pos, size) != xz_done) {
      return xz_corrupt;
    }
    s->header_compressed_size = s->varint_value;
  }
  if (flags & 0x80) {
    if (xz_read_varint(s, b, &pos, size) != xz_done) {
      return xz_corrupt;
    }
    s->header_uncompressed_size = s->varint_value;
  }
  s->filter_active = (flags & 0x01) != 0;
  if (s->filter_active) {
    if (size - pos < 2) {
      return xz_unsupported;
    }
    const uint32_t r = bcj_select_filter(s->bcj, b[pos]);
    if (r != 0) {
      return r;
    }
    if (b[pos + 1] != 0x00) {
      return xz_unsupported;
    }
    pos += 2;
  }
  if (size - pos < 2) {
    return xz_corrupt;
  }
  if (b[pos] != lzma2_filter_id || b[pos + 1] != 0x01) {
    return xz_unsupported;
  }
  pos += 2;
  if (pos == size) {
    return xz_corrupt;
  }
  const uint32_t r = lzma2_set_dictionary(s->lzma2, b[pos++]);
  if (r != 0) {
    return r;
  }
  while (pos < size) {
    if (b[pos++] != 0x00) {
      return xz_unsupported;
    }
  }
  return xz_done;
}

uint32_t decode_stream_footer(xz_stream_decoder* s) {
  const uint8_t* b = s->header_buffer;
  if (b[10] != 'Y' || b[11] != 'Z') {
    return xz_corrupt;
  }
  if (crc32_update(b + 4, 6, 0) != read_le32(b)) {
    return xz_corrupt;
  }
  if ((s->index_size >> 2) != read_le32(b + 4)) {
    return xz_corrupt;
  }
  if (b[8] != 0 || b[9] != s->check_type) {
    return xz_corrupt;
  }
  return xz_done;
}

// One Block-data step: LZMA2 (through the branch filter when the Block has
// it) from the current positions on.
uint32_t decode_block_data(xz_stream_decoder* s, xz_io_window* io) {
  s->input_start = io->input_position;
  s->output_start = io->output_position;
  const uint32_t r = s->filter_active ? bcj_decode(s->bcj, s->lzma2, io)
                                      : lzma2_decode_chunks(s->lzma2, io);
  const uint32_t produced = io->output_position - s->output_start;
  s->block_compressed_count += io->input_position - s->input_start;
  s->block_uncompressed_count += produced;
  if (s->header_compressed_size < s->block_compressed_count ||
      s->header_uncompressed_size < s->block_uncompressed_count) {
    return xz_corrupt;
  }
  if (s->check_type == check_crc32) {
    s->running_crc = crc32_update(io->output + s->output_start, produced, s->running_crc);
  }
  if (r != xz_done) {
    return r;  // need_more for xz_progress, else the error
  }

  // End of the Block: sizes, the Block hash, the count.
  if ((s->header_compressed_size != size_absent &&
       s->header_compressed_size != s->block_compressed_count) ||
      (s->header_uncompressed_size != size_absent &&
       s->header_uncompressed_size != s->block_uncompressed_count)) {
    return xz_corrupt;
  }
  s->block_hash.unpadded += s->block_header_size + s->block_compressed_count;
  if (s->check_type == check_crc32) {
    s->block_hash.unpadded += 4;
  }
  s->block_hash.uncompressed += s->block_uncompressed_count;
  hash_update(&s->block_hash);
  ++s->block_count;
  return xz_done;
}

uint32_t decode_index(xz_stream_decoder* s, xz_io_window* io) {
  for (;;) {
    const uint32_t r = xz_read_varint(s, io->input, &io->input_position, io->input_size);
    if (r != xz_done) {
      index_take_in(s, io);
      return r == xz_progress ? need_more : xz_corrupt;
    }
    switch (s->index_substate) {
      case 0:
        if (s->varint_value != s->block_count) {
          return xz_corrupt;
        }
        s->records_left = s->varint_value;
        s->index_substate = 1;
        break;
      case 1:
        s->index_hash.unpadded += s->varint_value;
        s->index_substate = 2;
        break;
      default:
        s->index_hash.uncompressed += s->varint_value;
        hash_update(&s->index_hash);
        --s->records_left;
        s->index_substate = 1;
        break;
    }
    if (s->index_substate == 1 && s->records_left == 0) {
      return xz_done;
    }
  }
}

uint32_t decode_index_padding(xz_stream_decoder* s, xz_io_window* io) {
  while (((s->index_size + (io->input_position - s->input_start)) & 3) != 0) {
    if (io->input_position == io->input_size) {
      index_take_in(s, io);
      return need_more;
    }
    if (io->input[io->input_position++] != 0x00) {
      return xz_corrupt;
    }
  }
  index_take_in(s, io);
  uint8_t from_blocks[hash_image_size];
  uint8_t from_index[hash_image_size];
  hash_image(&s->block_hash, from_blocks);
  hash_image(&s->index_hash, from_index);
  if (boot_memcmp(from_blocks, from_index, hash_image_size) != 0) {
    return xz_corrupt;
  }
  return xz_done;
}

// Runs the steps from the current one until the Stream Footer is checked, a
// step runs out of input or output room (need_more) or a failure.
uint32_t run_steps(xz_stream_decoder* s, xz_io_window* io) {
  for (;;) {
    uint32_t r;
    switch (s->sequence) {
      case xz_seq_stream_header:
        if (!xz_fill_header_buffer(s, io)) {
          return need_more;
        }
        s->sequence = xz_seq_block_start;
        r = decode_stream_header(s);
        if (r != xz_done) {
          return r;
        }
        break;

      case xz_seq_block_start: {
        if (io->input_position == io->input_size) {
          return need_more;
        }
        const uint8_t b = io->input[io->input_position];
        if (b == 0x00) {
          // Index Indicator: the Index is counted from this byte on.
          s->input_start = io->input_position;
          ++io->input_position;
          s->sequence = xz_seq_index;
        } else {
          s->block_header_size = (static_cast<uint32_t>(b) + 1) * 4;
          s->header_buffer_size = s->block_header_size;
          s->header_buffer_position = 0;
          s->sequence = xz_seq_block_header;
        }
        break;
      }

      case xz_seq_block_header:
        if (!xz_fill_header_buffer(s, io)) {
          return need_more;
        }
        r = decode_block_header(s);
        if (r != xz_done) {
          return r;
        }
        s->header_buffer_position = 0;
        s->block_compressed_count = 0;
        s->block_uncompressed_count = 0;
        s->sequence = xz_seq_block_data;
        break;

      case xz_seq_block_data:
        r = decode_block_data(s, io);
        if (r != xz_done) {
          return r;
        }
        s->sequence = xz_seq_block_padding;
        break;

      case xz_seq_block_padding:
        while ((s->block_compressed_count & 3) != 0) {
          if (io->input_position == io->input_size) {
            return need_more;
          }
          if (io->input[io->input_position++] != 0x00) {
            return xz_corrupt;
          }
          ++s->block_compressed_count;
        }
        s->sequence = xz_seq_block_check;
        break;

      case xz_seq_block_check:
        if (s->check_type == check_crc32) {
          r = compare_crc32(s, io);
          if (r != xz_done) {
            return r;
          }
        }
        s->sequence = xz_seq_block_start;
        break;

      case xz_seq_index:
        r = decode_index(s, io);
        if (r != xz_done) {
          return r;
        }
        s->sequence = xz_seq_index_padding;
        break;

      case xz_seq_index_padding:
        r = decode_index_padding(s, io);
        if (r != xz_done) {
          return r;
        }
        s->sequence = xz_seq_index_crc32;
        break;

      case xz_seq_index_crc32:
        r = compare_crc32(s, io);
        if (r != xz_done) {
          return r;
        }
        s->header_buffer_size = stream_header_size;
        s->sequence = xz_seq_stream_footer;
        break;

      case xz_seq_stream_footer:
        if (!xz_fill_header_buffer(s, io)) {
          return need_more;
        }
        return decode_stream_footer(s);

      default:
        return xz_corrupt;
    }
  }
}

// The three blocks of a decoder, each rounded up to the heap's 8-byte
// alignment, take less than half of the image's 64 KiB heap.
static_assert(((sizeof(xz_stream_decoder) + 7) & ~7u) + ((sizeof(bcj_decoder) + 7) & ~7u) +
                      ((sizeof(lzma2_decoder) + 7) & ~7u) <
                  32 * 1024,
              "decoder state must fit in half of the boot heap");

}  // namespace

uint32_t xz_read_varint(xz_stream_decoder* s, const uint8_t* bytes, uint32_t* position,
                        uint32_t size) {
  if (s->bit_position == 0) {
    s->varint_value = 0;
  }
  while (*position < size) {
    const uint8_t byte = bytes[(*position)++];
    s->varint_value |= static_cast<uint64_t>(byte & 0x7F) << s->bit_position;
    if (byte < 0x80) {
      // A last byte of 0x00 after the first would be a longer encoding than
      // needed.
      if (byte == 0x00 && s->bit_position != 0) {
        return xz_corrupt;
      }
      s->bit_position = 0;
      return xz_done;
    }
    s->bit_position += 7;
    if (s->bit_position == 63) {
      return xz_corrupt;  // the ninth byte carried the continuation bit
    }
  }
  return xz_progress;
}

uint32_t xz_fill_header_buffer(xz_stream_decoder* s, xz_io_window* io) {
  uint32_t n = io->input_size - io->input_position;
  const uint32_t wanted = s->header_buffer_size - s->header_buffer_position;
  if (n > wanted) {
    n = wanted;
  }
  boot_memcpy(s->header_buffer + s->header_buffer_position, io->input + io->input_position, n);
  s->header_buffer_position += n;
  io->input_position += n;
  if (s->header_buffer_position == s->header_buffer_size) {
    s->header_buffer_position = 0;
    return 1;
  }
  return 0;
}

void xz_stream_restart(xz_stream_decoder* s) {
  s->sequence = xz_seq_stream_header;
  s->bit_position = 0;
  s->no_progress = false;
  s->running_crc = 0;
  s->block_compressed_count = 0;
  s->block_uncompressed_count = 0;
  s->block_count = 0;
  s->block_hash = xz_block_hash{0, 0, 0};
  s->index_substate = 0;
  s->index_size = 0;
  s->records_left = 0;
  s->index_hash = xz_block_hash{0, 0, 0};
  s->header_buffer_position = 0;
  s->header_buffer_size = stream_header_size;
}

xz_stream_decoder* xz_decoder_new(uint32_t mode, uint32_t window_limit) {
  xz_stream_decoder* s = static_cast<xz_stream_decoder*>(heap_alloc(sizeof(xz_stream_decoder)));
  if (s == nullptr) {
    return nullptr;
  }
  s->mode = mode;
  s->bcj = bcj_decoder_new(mode == single_call);
  if (s->bcj == nullptr) {
    heap_release(s);
    return nullptr;
  }
  s->lzma2 = lzma2_decoder_new(mode, window_limit);
  if (s->lzma2 == nullptr) {
    heap_release(s->bcj);
    heap_release(s);
    return nullptr;
  }
  xz_stream_restart(s);
  return s;
}

void xz_decoder_free(xz_stream_decoder* s) {
  if (s == nullptr) {
    return;
  }
  lzma2_decoder_free(s->lzma2);
  heap_release(s->bcj);
  heap_release(s);
}

uint32_t xz_decode_stream(xz_stream_decoder* s, xz_io_window* io) {
  if (s->mode == single_call) {
    xz_stream_restart(s);
  }
  const uint32_t input_at_entry = io->input_position;
  const uint32_t output_at_entry = io->output_position;
  s->input_start = io->input_position;

  uint32_t r = run_steps(s, io);

  if (s->mode == single_call) {
    if (r == need_more) {
      // With the whole input given, running out of it means truncation;
      // stopping with input left means the output room ran out.
      r = io->input_position == io->input_size ? xz_corrupt : xz_stalled;
    }
    if (r != xz_done) {
      io->input_position = input_at_entry;
      io->output_position = output_at_entry;
    }
    return r;
  }

  if (r == need_more) {
    if (io->input_position != input_at_entry || io->output_position != output_at_entry) {
      s->no_progress = false;
      return xz_progress;
    }
    if (s->no_progress) {
      return xz_stalled;
    }
    s->no_progress = true;
    return xz_progress;
  }
  s->no_progress = false;
  return r;
}

namespace {

// The one-shot decode behind xz_decode_whole; on success *produced is the
// number of bytes written to output. The output room is an argument: the
// caller passes the unpacked size that its image records for the payload,
// and it becomes the window's output size, so no write ever lands at or
// beyond output + output_room.
int decode_whole(const uint8_t* input, uint32_t input_size, uint8_t* output,
                 uint32_t output_room, xz_error_callback callback, uint32_t* produced) {
  crc32_build_table();
  xz_stream_decoder* s = xz_decoder_new(single_call, 0);
  if (s == nullptr) {
    callback("XZ decompressor ran out of memory");
    return -1;
  }
  // A null input is read as an empty one, which is a truncated stream.
  xz_io_window io{input, 0, input != nullptr ? input_size : 0, output, 0, output_room};
  const uint32_t r = xz_decode_stream(s, &io);
  xz_decoder_free(s);

  const char* message;
  switch (r) {
    case xz_done:
      *produced = io.output_position;
      return 0;
    case xz_no_memory:
      message = "XZ decompressor ran out of memory";
      break;
    case xz_bad_magic:
      message = "Input is not in the XZ format (wrong magic bytes)";
      break;
    case xz_unsupported:
      message = "Input was encoded with settings that are not supported by this XZ decoder";
      break;
    case xz_corrupt:
    case xz_stalled:
      message = "XZ-compressed data is corrupt";
      break;
    default:
      message = "Bug in the XZ decompressor";
      break;
  }
  callback(message);
  return -1;
}

}  // namespace

int xz_decode_whole(const uint8_t* input, uint32_t input_size, uint8_t* output,
                    uint32_t output_room, xz_error_callback callback) {
  uint32_t produced;
  return decode_whole(input, input_size, output, output_room, callback, &produced);
}

#ifdef TAVIK_HOST
int xz_decode_whole_length(const uint8_t* input, uint32_t input_size, uint8_t* output,
                           uint32_t output_room, xz_error_callback callback,
                           uint32_t* produced) {
  return decode_whole(input, input_size, output, output_room, callback, produced);
}
#endif
