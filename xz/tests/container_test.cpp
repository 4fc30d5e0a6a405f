// The .xz container and the one-shot entry: varints, Stream Header and
// Footer, Block Header fields, Block Padding, Checks, the Index, truncation,
// output room and the positions after a failure.
#include "boot/boot_heap.h"
#include "xz/tests/xz_test_support.h"

namespace {

class container : public xz_test {};

// One small Block of LZMA2 data that xz made, and its payload.
struct sample_block {
  bytes payload;
  bytes lzma2;
};

// Returns a payload with its unfiltered LZMA2 data, end marker included, ready to be wrapped in a
// header of the test's choice.
sample_block small_block() {
  sample_block b;
  b.payload = sample_payload(5000, 3);
  b.lzma2 = raw_lzma2(b.payload);
  return b;
}

TEST_F(container, read_varint_cases) {
  struct test_case {
    bytes encoded;
    uint32_t result;
    uint64_t value;
    // Where the reader stops, on failure too: the byte that made the encoding wrong counts as
    // consumed.
    uint32_t consumed;
  };
  // Each byte gives seven bits, lowest group first, and its top bit says that more follow: 0x80
  // 0x01 is 0 + (1 << 7) = 128. Nine bytes hold 63 bits, so a ninth byte with its top bit set is
  // already corrupt and the tenth is not read. A last byte of 0x00 after others adds nothing and
  // is refused.
  const test_case cases[] = {
      {{0x00}, xz_done, 0, 1},
      {{0x7F}, xz_done, 127, 1},
      {{0x80, 0x01}, xz_done, 128, 2},
      {{0xFF, 0x7F}, xz_done, 16383, 2},
      {{0x80, 0x00}, xz_corrupt, 0, 2},                 // longer encoding than needed
      {{0x81, 0x80, 0x00}, xz_corrupt, 1, 3},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, xz_done, 0x7FFFFFFFFFFFFFFFull, 9},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, xz_corrupt, 0, 9},
      {{0x80}, xz_progress, 0, 1},                      // ran out of bytes
      {{}, xz_progress, 0, 0},
  };
  xz_stream_decoder s{};
  for (const test_case& c : cases) {
    // An unfinished or corrupt varint can leave this non-zero, and zero is what marks a new one.
    // varint_value needs no clearing: 128 right after 127 comes out correctly only if the reader
    // restarts the value.
    s.bit_position = 0;
    uint32_t position = 0;
    const uint32_t r =
        xz_read_varint(&s, c.encoded.data(), &position, static_cast<uint32_t>(c.encoded.size()));
    EXPECT_EQ(r, c.result) << testing::PrintToString(c.encoded);
    EXPECT_EQ(position, c.consumed) << testing::PrintToString(c.encoded);
    if (r == xz_done) {
      EXPECT_EQ(s.varint_value, c.value);
      EXPECT_EQ(s.bit_position, 0u);
    }
  }
}

TEST_F(container, read_varint_resumes_byte_by_byte) {
  const bytes encoded = {0xE5, 0x8E, 0x26};  // 624485
  xz_stream_decoder s{};
  uint32_t r = xz_progress;
  for (uint32_t i = 0; i < encoded.size(); ++i) {
    // Each call gets a single byte at a new pointer, so the value so far survives only in s. The
    // groups add up as 101 + 14 * 128 + 38 * 16384 = 624485.
    uint32_t position = 0;
    r = xz_read_varint(&s, encoded.data() + i, &position, 1);
    EXPECT_EQ(position, 1u);
    EXPECT_EQ(r, i + 1 < encoded.size() ? xz_progress : xz_done);
  }
  EXPECT_EQ(s.varint_value, 624485u);
}

TEST_F(container, stream_outcomes) {
  const sample_block b = small_block();
  const std::vector<block_spec> one = {{lzma2_header_body(0x10), b.lzma2, b.payload}};
  const std::vector<block_spec> two = {
      {lzma2_header_body(0x10), b.lzma2, b.payload},
      {lzma2_header_body(0x10), stored_lzma2({1, 2, 3}), {1, 2, 3}}};
  // Five bytes of LZMA2 data: three bytes of Block Padding follow.
  const std::vector<block_spec> tiny = {{lzma2_header_body(0x10), stored_lzma2({7}), {7}}};
  bytes bad_magic = build_stream(1, one);
  bad_magic[0] = 0xFE;
  bytes bad_flags_crc = build_stream(1, one);
  // Bytes 0 to 5 are the magic, 6 and 7 the Stream Flags, 8 to 11 their CRC32.
  bad_flags_crc[8] ^= 1;
  bytes first_flags_byte = build_stream(1, one);
  first_flags_byte[6] = 0x01;
  {
    // The CRC32 is made to match the changed flags, stored low byte first, so that only the flags
    // can be the reason for refusal.
    const uint32_t crc = reference_crc32(first_flags_byte.data() + 6, 2);
    for (int i = 0; i < 4; ++i) first_flags_byte[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
  bytes bad_flags_and_crc = first_flags_byte;
  bad_flags_and_crc[8] ^= 1;
  bytes trailing = build_stream(1, one);
  trailing.insert(trailing.end(), {0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78});
  bytes second_stream = build_stream(1, one);
  const bytes empty_stream = build_stream(1, {});
  // What follows the first Stream would fail with bad magic if it were decoded, so success shows
  // that decoding ends at the first footer.
  second_stream.insert(second_stream.end(), bad_magic.begin(), bad_magic.end());

  struct test_case {
    const char* name;
    bytes input;
    uint32_t room;
    const char* message;  // null: success
    bytes expected;
  };
  const bytes payload_then_tail = concat({b.payload, {1, 2, 3}});
  const uint32_t size = static_cast<uint32_t>(b.payload.size());
  // Too little room shares the corrupt message with damaged data. For a wrong Uncompressed Size
  // the room is one byte larger than the payload, so that the size recorded in the Index is what
  // fails and not the room.
  const test_case cases[] = {
      {"one Block, CRC32", build_stream(1, one), size, nullptr, b.payload},
      {"one Block, check None", build_stream(0, one), size, nullptr, b.payload},
      {"two Blocks", build_stream(1, two), size + 3, nullptr, payload_then_tail},
      {"no Blocks", empty_stream, 0, nullptr, {}},
      {"bytes after the footer", trailing, size, nullptr, b.payload},
      {"second Stream after the first", second_stream, size, nullptr, b.payload},
      {"room larger than the output", build_stream(1, one), size + 10, nullptr, b.payload},
      {"room one byte short", build_stream(1, one), size - 1, message_corrupt, {}},
      {"no room", build_stream(1, one), 0, message_corrupt, {}},
      {"wrong first magic byte", bad_magic, size, message_bad_magic, {}},
      {"damaged Stream Flags CRC32", bad_flags_crc, size, message_corrupt, {}},
      {"check type 0x04", build_stream(4, one), size, message_unsupported, {}},
      {"check type 0x0A", build_stream(10, one), size, message_unsupported, {}},
      {"non-zero first Stream Flags byte", first_flags_byte, size, message_unsupported, {}},
      // The CRC32 is tested before the flags.
      {"non-zero first Stream Flags byte and a damaged CRC32", bad_flags_and_crc, size,
       message_corrupt, {}},
      {"Block Padding", build_stream(1, tiny), 1, nullptr, {7}},
      {"non-zero Block Padding", build_stream(1, tiny, {.block_padding_byte = 1}), 1,
       message_corrupt, {}},
      {"non-zero Index Padding", build_stream(1, one, {.index_padding_byte = 1}), size,
       message_corrupt, {}},
      {"Number of Records one too many", build_stream(1, one, {.index_records_delta = 1}), size,
       message_corrupt, {}},
      {"Number of Records one too few", build_stream(1, two, {.index_records_delta = -1}),
       size + 3, message_corrupt, {}},
      {"wrong Unpadded Size", build_stream(1, one, {.unpadded_delta = 4}), size, message_corrupt,
       {}},
      {"wrong Uncompressed Size", build_stream(1, one, {.uncompressed_delta = 1}), size + 1,
       message_corrupt, {}},
      {"records swapped", build_stream(1, two, {.swap_records = true}), size + 3, message_corrupt,
       {}},
      {"Backward Size one more", build_stream(1, one, {.backward_size_delta = 1}), size,
       message_corrupt, {}},
      {"Backward Size one less", build_stream(1, one, {.backward_size_delta = -1}), size,
       message_corrupt, {}},
      {"footer check type differs", build_stream(1, one, {.footer_check_type = 0}), size,
       message_corrupt, {}},
      {"non-zero first footer Stream Flags byte", build_stream(1, one, {.footer_flags_byte = 1}),
       size, message_corrupt, {}},
  };
  for (const test_case& c : cases) {
    const whole_result r = decode_whole(c.input, c.room);
    if (c.message == nullptr) {
      EXPECT_EQ(r.result, 0) << c.name << ": " << r.message;
      EXPECT_TRUE(r.message.empty()) << c.name;
      // Only the expected bytes are compared, because the room may be larger, as with size + 10.
      EXPECT_EQ(bytes(r.output.begin(), r.output.begin() + static_cast<long>(c.expected.size())),
                c.expected)
          << c.name;
    } else {
      EXPECT_EQ(r.result, -1) << c.name;
      EXPECT_EQ(r.message, c.message) << c.name;
    }
    EXPECT_EQ(heap_live_count, 0) << c.name;
  }
}

TEST_F(container, damaged_footer_fields_are_corrupt) {
  const sample_block b = small_block();
  const bytes good = build_stream(1, {{lzma2_header_body(0x10), b.lzma2, b.payload}});
  // The footer is 12 bytes: CRC32 (4), Backward Size (4), Stream Flags (2) and magic (2).
  const size_t footer = good.size() - 12;
  // Every byte of the footer (its CRC32, Backward Size, flags and magic)
  // and of the Index's CRC32 before it.
  for (size_t at = footer - 4; at < good.size(); ++at) {
    bytes damaged = good;
    damaged[at] ^= 0x10;
    const whole_result r = decode_whole(damaged, static_cast<uint32_t>(b.payload.size()));
    // Damage to the footer magic is corrupt too; the bad-magic message belongs to the start of the
    // stream.
    EXPECT_EQ(r.message, message_corrupt) << at - footer;
  }
}

TEST_F(container, truncated_anywhere_is_corrupt) {
  const sample_block b = small_block();
  const bytes good = build_stream(1, {{arm_lzma2_header_body(0x10), raw_lzma2(b.payload, "--arm --lzma2=preset=6"), b.payload}});
  // Shows that the uncut stream is good, so each failure below comes from the cut.
  ASSERT_EQ(decode_whole(good, static_cast<uint32_t>(b.payload.size())).result, 0);
  // Length 0 is included, and a cut inside the six magic bytes is corrupt, not bad magic.
  for (size_t length = 0; length < good.size(); ++length) {
    const bytes cut(good.begin(), good.begin() + static_cast<long>(length));
    const whole_result r = decode_whole(cut, static_cast<uint32_t>(b.payload.size()));
    ASSERT_EQ(r.message, message_corrupt) << length;
  }
}

TEST_F(container, block_header_fields) {
  const sample_block b = small_block();
  const uint32_t size = static_cast<uint32_t>(b.payload.size());
  const uint32_t data_size = static_cast<uint32_t>(b.lzma2.size());
  const bytes lzma2_flags = {0x21, 0x01, 0x10};
  bytes largest = concat({{0x00}, lzma2_flags});
  // One size byte, 1,019 bytes of body and four of CRC32 make 1,024, the most the size byte can
  // express: (0xFF + 1) * 4.
  largest.resize(1024 - 5, 0x00);  // Block Header size byte 0xFF

  struct test_case {
    const char* name;
    bytes body;
    const char* message;  // null: success
  };
  // A body starts with the Block Flags: bits 0 and 1 hold the filter count less one, 0x40 and 0x80
  // announce Compressed and Uncompressed Size. Headers are padded to a multiple of four, so three
  // or seven body bytes leave no padding: with 0x00 0x21 0x01 the header is 1 + 3 + 4 = 8 bytes,
  // and the dictionary byte would fall in the CRC32.
  const test_case cases[] = {
      {"LZMA2 alone", {0x00, 0x21, 0x01, 0x10}, nullptr},
      {"both sizes present and right",
       concat({{0xC0}, varint(data_size), varint(size), lzma2_flags}), nullptr},
      {"header of 1,024 bytes", largest, nullptr},
      {"dictionary byte 39", {0x00, 0x21, 0x01, 39}, nullptr},
      {"reserved flag bit 1", {0x02, 0x21, 0x01, 0x10}, message_unsupported},
      {"reserved flag bit 5", {0x20, 0x21, 0x01, 0x10}, message_unsupported},
      {"three filters", {0x02, 0x07, 0x00, 0x07, 0x00, 0x21, 0x01, 0x10}, message_unsupported},
      {"one filter, not LZMA2", {0x00, 0x03, 0x01, 0x00}, message_unsupported},
      {"first of two filters 0x04", {0x01, 0x04, 0x00, 0x21, 0x01, 0x10}, message_unsupported},
      {"ARM filter with properties", {0x01, 0x07, 0x01, 0x00, 0x21, 0x01, 0x10},
       message_unsupported},
      {"LZMA2 with two property bytes", {0x00, 0x21, 0x02, 0x10, 0x00}, message_unsupported},
      {"dictionary byte 40", {0x00, 0x21, 0x01, 40}, message_unsupported},
      {"non-zero Header Padding", {0x00, 0x21, 0x01, 0x10, 0x00, 0x01}, message_unsupported},
      {"two filters, room for none", {0x41, 0x05, 0x07}, message_unsupported},
      {"LZMA2 flags cut short", {0x40, 0x05, 0x21}, message_corrupt},
      {"no dictionary byte", {0x00, 0x21, 0x01}, message_corrupt},
      {"Compressed Size runs past the header", {0x40, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
       message_corrupt},
      {"Compressed Size too small", concat({{0x40}, varint(data_size - 1), lzma2_flags}),
       message_corrupt},
      {"Compressed Size too large", concat({{0x40}, varint(data_size + 1), lzma2_flags}),
       message_corrupt},
      {"Uncompressed Size too small", concat({{0x80}, varint(size - 1), lzma2_flags}),
       message_corrupt},
      {"Uncompressed Size too large", concat({{0x80}, varint(size + 1), lzma2_flags}),
       message_corrupt},
  };
  for (const test_case& c : cases) {
    const bytes stream = build_stream(1, {{c.body, b.lzma2, b.payload}});
    // One byte more than the payload, so that an Uncompressed Size of size + 1 fails because the
    // data ends early and not for want of room.
    const whole_result r = decode_whole(stream, size + 1);
    if (c.message == nullptr) {
      EXPECT_EQ(r.result, 0) << c.name << ": " << r.message;
      EXPECT_EQ(bytes(r.output.begin(), r.output.begin() + size), b.payload) << c.name;
    } else {
      EXPECT_EQ(r.message, c.message) << c.name;
    }
  }

  // A damaged Block Header CRC32 is corrupt whatever the fields say.
  for (const bytes& body : {lzma2_header_body(0x10), bytes{0x02, 0x21, 0x01, 0x10}}) {
    bytes stream = build_stream(1, {{body, b.lzma2, b.payload}});
    // The Stream Header takes the first 12 bytes, so the Block Header's last byte is at 23.
    stream[12 + 11] ^= 0x01;  // last CRC32 byte of the 12-byte header
    EXPECT_EQ(decode_whole(stream, size).message, message_corrupt);
  }
}

TEST_F(container, null_input_is_corrupt_and_writes_nothing) {
  bytes output(64, 0xA5);
  // The claimed size is 1000, so the null pointer alone must stop the read.
  const whole_result r = decode_whole_into(nullptr, 1000, output.data(), 64);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.message, message_corrupt);
  EXPECT_EQ(output, bytes(64, 0xA5));
  EXPECT_EQ(heap_live_count, 0);
}

TEST_F(container, no_write_beyond_the_room) {
  // Room short of the output by various amounts: every byte past the room
  // keeps its value, and the result is the corrupt message.
  const bytes payload = sample_payload(70000, 11);
  // The two streams produce output in different ways: through LZMA chunks and the ARM filter, and
  // by copying stored chunks, which hold at most 65,536 bytes each, so 70000 bytes need more than
  // one.
  const bytes streams[] = {
      xz_compress(payload, "-T1 --check=crc32 --arm --lzma2=preset=6"),
      build_stream(1, {{lzma2_header_body(0x10), stored_lzma2(payload), payload}}),
  };
  for (const bytes& stream : streams) {
    for (uint32_t room : {0u, 1u, 4095u, 65536u, 69999u}) {
      // The buffer is larger than the room passed in, so an overrun lands in bytes the test owns
      // and shows as a changed 0x5A.
      bytes output(payload.size() + 64, 0x5A);
      const whole_result r = decode_whole_into(
          stream.data(), static_cast<uint32_t>(stream.size()), output.data(), room);
      EXPECT_EQ(r.result, -1);
      EXPECT_EQ(r.message, message_corrupt) << room;
      for (size_t i = room; i < output.size(); ++i) {
        ASSERT_EQ(output[i], 0x5A) << "room " << room << " byte " << i;
      }
    }
  }
}

TEST_F(container, out_of_memory) {
  const bytes stream = build_stream(1, {});
  // The same stream decodes in stream_outcomes, so memory is the only obstacle. The last size is
  // that of the stream decoder plus 64 bytes. The live count shows that whatever was allocated
  // before the failure is given back.
  for (size_t heap_size : {size_t{16}, size_t{1024}, sizeof(xz_stream_decoder) + 64}) {
    use_heap(heap_size);
    const whole_result r = decode_whole(stream, 0);
    EXPECT_EQ(r.message, "XZ decompressor ran out of memory") << heap_size;
    EXPECT_EQ(heap_live_count, 0) << heap_size;
  }
}

TEST_F(container, single_call_failure_restores_positions) {
  const sample_block b = small_block();
  const bytes good = build_stream(1, {{lzma2_header_body(0x10), b.lzma2, b.payload}});
  bytes damaged = good;
  // The damage is in the last footer byte, so the failure comes after the whole payload has been
  // decoded.
  damaged[good.size() - 1] = 'X';
  bytes buffer(7, 0);
  xz_stream_decoder* s = xz_decoder_new(single_call, 0);
  ASSERT_NE(s, nullptr);
  struct test_case {
    const bytes* stream;
    uint32_t room;
    uint32_t expected;
  };
  const uint32_t size = static_cast<uint32_t>(b.payload.size());
  // All three calls use one decoder with no reset between them, so a call must start afresh even
  // after a failure. Too little room is xz_stalled at this level and becomes the corrupt message
  // only in the one-shot entry.
  for (const test_case& c : {test_case{&good, size, xz_done}, test_case{&damaged, size, xz_corrupt},
                             test_case{&good, size - 1, xz_stalled}}) {
    bytes input(5, 0xEE);
    input.insert(input.end(), c.stream->begin(), c.stream->end());
    bytes output(3 + c.room);
    xz_io_window io{input.data(), 5, static_cast<uint32_t>(input.size()), output.data(), 3,
                    3 + c.room};
    EXPECT_EQ(xz_decode_stream(s, &io), c.expected);
    if (c.expected == xz_done) {
      EXPECT_EQ(io.input_position, input.size());
      EXPECT_EQ(io.output_position, 3 + size);
    } else {
      EXPECT_EQ(io.input_position, 5u);
      EXPECT_EQ(io.output_position, 3u);
    }
  }
  xz_decoder_free(s);
  EXPECT_EQ(heap_live_count, 0);
}

}  // namespace
