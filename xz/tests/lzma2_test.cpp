// LZMA2 chunks: control bytes, resets, properties, stored chunks, chunk
// sizes and the end of a chunk, driven straight through the chunk reader.
#include "boot/boot_heap.h"
#include "xz/tests/xz_test_support.h"

namespace {

class lzma2 : public xz_test {
 protected:
  struct run {
    uint32_t result;
    bytes output;
    uint32_t input_position;
  };

  // Decodes data as one Block's LZMA2 data in single_call mode.
  run decode(const bytes& data, uint32_t room, uint8_t dictionary_byte = 0x16) {
    lzma2_decoder* d = lzma2_decoder_new(single_call, 0);
    EXPECT_NE(d, nullptr);
    run r{};
    if (d == nullptr) return r;
    EXPECT_EQ(lzma2_set_dictionary(d, dictionary_byte), 0u);
    bytes output(room);
    xz_io_window io{data.data(), 0, static_cast<uint32_t>(data.size()), output.data(), 0, room};
    r.result = lzma2_decode_chunks(d, &io);
    r.output.assign(output.begin(), output.begin() + io.output_position);
    r.input_position = io.input_position;
    lzma2_decoder_free(d);
    return r;
  }

  // The first chunk of xz's raw LZMA2 data for payload, with its header
  // fields split out.
  struct lzma_chunk {
    uint8_t control;
    uint32_t unpacked;  // uncompressed size - 1, low 16 bits
    uint32_t packed;    // compressed size - 1
    uint8_t properties;
    bytes data;         // range-coder bytes
    bytes encode() const {
      bytes out = {control, static_cast<uint8_t>(unpacked >> 8), static_cast<uint8_t>(unpacked),
                   static_cast<uint8_t>(packed >> 8), static_cast<uint8_t>(packed)};
      if (control >= 0xc0) out.push_back(properties);
      out.insert(out.end(), data.begin(), data.end());
      return out;
    }
  };

  lzma_chunk first_chunk(const bytes& raw) {
    lzma_chunk c{};
    c.control = raw[0];
    c.unpacked = (raw[1] << 8) | raw[2];
    c.packed = (raw[3] << 8) | raw[4];
    c.properties = raw[5];
    c.data.assign(raw.begin() + 6, raw.begin() + 6 + c.packed + 1);
    return c;
  }
};

TEST_F(lzma2, end_marker_alone) {
  const run r = decode({0x00}, 16);
  EXPECT_EQ(r.result, xz_done);
  EXPECT_TRUE(r.output.empty());
  EXPECT_EQ(r.input_position, 1u);
}

TEST_F(lzma2, control_bytes) {
  const bytes text = sample_payload(3000, 5);
  const lzma_chunk chunk = first_chunk(raw_lzma2(text));
  ASSERT_EQ(chunk.control & 0xe0, 0xe0);
  ASSERT_EQ(chunk.unpacked + 1 + ((chunk.control & 0x1f) << 16), text.size());
  const bytes zeros(16, 0);
  const bytes stored_zeros = {0x01, 0x00, 0x0f};
  auto with_control = [&](uint8_t control) {
    lzma_chunk c = chunk;
    c.control = control;
    return c.encode();
  };
  const bytes lzma = chunk.encode();
  // One LZMA chunk whose last symbols are a match and a repeated match
  // (four literals, then "abcd" repeated at distance 4), without its end
  // marker: it leaves the state at 11.
  bytes periodic;
  for (int i = 0; i < 100; ++i) {
    periodic.insert(periodic.end(), {'a', 'b', 'c', 'd'});
  }
  bytes periodic_chunk = raw_lzma2(periodic);
  ASSERT_EQ(periodic_chunk.back(), 0x00);
  periodic_chunk.pop_back();
  // Control 0x80 (state and properties kept): one byte from six range-coder
  // bytes of zero, which would decode were the chunk accepted.
  const bytes zero_chunk_0x80 = {0x80, 0x00, 0x00, 0x00, 0x05, 0, 0, 0, 0, 0, 0};

  struct test_case {
    const char* name;
    bytes data;
    uint32_t result;
    bytes output;
  };
  const test_case cases[] = {
      {"first chunk 0x02", {0x02, 0x00, 0x00, 'a', 0x00}, xz_corrupt, {}},
      {"first chunk 0x80", with_control(0x80), xz_corrupt, {}},
      {"first chunk 0xa0", with_control(0xa0), xz_corrupt, {}},
      {"first chunk 0xc0", with_control(0xc0), xz_corrupt, {}},
      {"first chunk 0x01", {0x01, 0x00, 0x01, 'a', 'b', 0x00}, xz_done, {'a', 'b'}},
      {"first chunk 0xe0", concat({lzma, {0x00}}), xz_done, text},
      {"stored, then 0x80 without properties", concat({stored_zeros, zeros, with_control(0x80)}),
       xz_corrupt, zeros},
      // The state (11) and rep0 (3) survive the stored chunk's dictionary
      // reset, after which the window holds one byte; the LZMA chunk after
      // it must bring properties, and with them a state reset, before a
      // literal could be matched against a byte outside the window.
      {"match, stored with a reset, then 0x80",
       concat({periodic_chunk, {0x01, 0x00, 0x00, 'z'}, zero_chunk_0x80, {0x00}}), xz_corrupt,
       concat({periodic, {'z'}})},
      // After sixteen zero bytes the first literal's context (previous byte
      // 0, position a multiple of 16) is the one the encoder saw.
      {"stored, then 0xc0", concat({stored_zeros, zeros, with_control(0xc0), {0x00}}), xz_done,
       concat({zeros, text})},
      {"0x03 after a reset", concat({stored_zeros, zeros, {0x03}}), xz_corrupt, zeros},
      {"0x7f after a reset", concat({stored_zeros, zeros, {0x7f}}), xz_corrupt, zeros},
      {"stored chunk, dictionary kept", {0x01, 0x00, 0x00, 'x', 0x02, 0x00, 0x01, 'y', 'z', 0x00},
       xz_done, {'x', 'y', 'z'}},
  };
  for (const test_case& c : cases) {
    const run r = decode(c.data, 8192);
    EXPECT_EQ(r.result, c.result) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
  }
}

TEST_F(lzma2, properties_and_chunk_fields) {
  const bytes text = sample_payload(3000, 6);
  const lzma_chunk chunk = first_chunk(raw_lzma2(text));
  ASSERT_EQ(chunk.properties, 0x5d);
  auto changed = [&](auto change) {
    lzma_chunk c = chunk;
    change(c);
    return concat({c.encode(), {0x00}});
  };
  struct test_case {
    const char* name;
    bytes data;
    uint32_t result;
  };
  const test_case cases[] = {
      {"properties 0x5d (lc 3, lp 0, pb 2)", changed([](lzma_chunk&) {}), xz_done},
      {"properties 225", changed([](lzma_chunk& c) { c.properties = 225; }), xz_corrupt},
      {"properties 224 (lc 8, lp 4)", changed([](lzma_chunk& c) { c.properties = 224; }),
       xz_corrupt},
      {"properties 0x0d (lc 4, lp 1)", changed([](lzma_chunk& c) { c.properties = 0x0d; }),
       xz_corrupt},
      {"non-zero first initialisation byte", changed([](lzma_chunk& c) { c.data[0] = 0xAB; }),
       xz_done},
      {"one uncompressed byte less", changed([](lzma_chunk& c) { c.unpacked -= 1; }), xz_corrupt},
      {"one compressed byte more", changed([](lzma_chunk& c) {
         c.packed += 1;
         c.data.push_back(0x00);
       }),
       xz_corrupt},
      {"last compressed byte changed", changed([](lzma_chunk& c) { c.data.back() ^= 0x01; }),
       xz_corrupt},
  };
  for (const test_case& c : cases) {
    const run r = decode(c.data, 8192);
    EXPECT_EQ(r.result, c.result) << c.name;
    if (c.result == xz_done) {
      EXPECT_EQ(r.output, text) << c.name;
    }
  }

  // A chunk of compressed size 4 fails before any data byte is read, also
  // when the input ends right after its properties byte.
  const bytes short_chunk = {0xe0, 0x00, 0x00, 0x00, 0x03, 0x5d, 0x00, 0x00, 0x00, 0x00};
  for (const size_t length : {short_chunk.size(), size_t{6}}) {
    const run r = decode(bytes(short_chunk.begin(), short_chunk.begin() + static_cast<long>(length)), 64);
    EXPECT_EQ(r.result, xz_corrupt) << length;
    EXPECT_EQ(r.input_position, 6u) << length;
  }
}

TEST_F(lzma2, largest_chunks) {
  // A stored chunk of 65,536 bytes.
  const bytes data = sample_payload(65536, 8);
  bytes stored = {0x01, 0xff, 0xff};
  stored.insert(stored.end(), data.begin(), data.end());
  stored.push_back(0x00);
  const run r = decode(stored, 65536);
  EXPECT_EQ(r.result, xz_done);
  EXPECT_EQ(r.output, data);

  // An LZMA chunk of close to 2 MiB (xz keeps its chunks a little short of
  // the 2,097,152 bytes that control 0xff with u = 0xffff would give): the
  // control byte's low bits are bits 16 to 20 of the size.
  const bytes zeros(2097152, 0);
  const bytes raw = raw_lzma2(zeros);
  ASSERT_EQ(raw[0], 0xff);
  const uint32_t first_chunk_size = (0x1fu << 16) + ((raw[1] << 8) | raw[2]) + 1;
  const run big = decode(raw, 2097152);
  EXPECT_EQ(big.result, xz_done);
  EXPECT_EQ(big.output, zeros);
  const run first_only = decode(raw, first_chunk_size);
  EXPECT_EQ(first_only.result, xz_progress);
  EXPECT_EQ(first_only.output.size(), first_chunk_size);
  // One byte less room stops at the room with input left.
  const run short_room = decode(raw, first_chunk_size - 1);
  EXPECT_EQ(short_room.result, xz_progress);
  EXPECT_EQ(short_room.output.size(), first_chunk_size - 1);
  EXPECT_LT(short_room.input_position, raw.size());
}

TEST_F(lzma2, distance_tests) {
  // A chunk of two bytes whose one symbol is a repeated match of length 2 at
  // distance 1, before any byte since the dictionary reset. All else is
  // right: its five range-coder bytes encode the bits 1 1 0 1 (match,
  // repeated, rep0, long) and 0 0 0 0 (length 2) at the initial
  // probabilities and end with the code back at 0, so only the distance
  // test rejects it.
  const bytes rep_first = {0xe0, 0x00, 0x01, 0x00, 0x04, 0x5d,
                           0x00, 0xcf, 0xff, 0xfc, 0x00, 0x00};
  EXPECT_EQ(decode(rep_first, 64).result, xz_corrupt);
  // The same after a stored chunk: the match may not reach back before the
  // reset, although those bytes are in the output.
  bytes after_stored = {0x01, 0x00, 0x03, 'a', 'b', 'c', 'd'};
  after_stored.insert(after_stored.end(), rep_first.begin(), rep_first.end());
  const run r = decode(after_stored, 64);
  EXPECT_EQ(r.result, xz_corrupt);

  // 8 KiB of bytes, repeated at distance 8,192: dictionary byte 2 (8 KiB)
  // reaches, byte 1 (6 KiB) does not.
  bytes block(8192);
  uint32_t seed = 12345;
  for (uint8_t& b : block) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  const bytes twice = concat({block, block});
  const bytes raw = raw_lzma2(twice, "--lzma2=dict=64KiB");
  const run reaches = decode(raw, 16384, 2);
  EXPECT_EQ(reaches.output, twice);
  EXPECT_EQ(reaches.result, xz_done);
  EXPECT_EQ(decode(raw, 16384, 1).result, xz_corrupt);
}

TEST_F(lzma2, direct_bit_with_code_far_above_range) {
  // A stored chunk of 65,536 bytes, then one LZMA chunk (properties 0: lc 0,
  // lp 0, pb 0) whose 30 range-coder bytes no encoder writes: eight
  // literals and three matches with distance slot 31 (they adapt the slot
  // tree), then a fourth slot-31 match whose ten direct bits begin with the
  // range at 0x1fffe99, odd, and the code at 0x1fffe98, one below it. That
  // bit is a 1 and leaves code == range (0xffff4c); from there every bit is
  // a 1 and code - range grows at each normalisation: the second direct bit
  // shifts in 0x5a, and the tenth, with the range at 0xffff4c00 and the code
  // at 0xffffa6ff, halves the range to 0x7fffa600, so that code - range is
  // 0x800000ff. That bit is a 0 (code kept), since the difference has its
  // sign bit set; a decoder that compares code >= range takes a 1 and finds
  // distance 65,536 instead of 65,520. Two long repeated matches follow,
  // during which the last four bytes bring the code to exactly 0.
  const bytes rc_bytes = {0x00, 0x37, 0x9b, 0xd6, 0xd5, 0x73, 0x57, 0xd2, 0x4b, 0xcd,
                          0xb8, 0x6f, 0xb4, 0xfa, 0xa9, 0x3c, 0xea, 0x70, 0xfd, 0x4f,
                          0x80, 0xbc, 0x95, 0x85, 0x5a, 0xff, 0x66, 0x93, 0xe0, 0x00};
  bytes stored(65536);
  for (size_t i = 0; i < stored.size(); ++i) {
    stored[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  }
  const uint32_t unpacked = 583;
  const bytes data = concat({{0x01, 0xff, 0xff}, stored,
                             lzma_chunk{0xc0, unpacked - 1, 29, 0x00, rc_bytes}.encode(), {0x00}});
  // xz's decoding, of the raw data and of a whole stream around them, is
  // the expectation.
  const bytes expected = xz_decompress(data, "--format=raw --lzma2=dict=8MiB");
  ASSERT_EQ(expected.size(), stored.size() + unpacked);
  const bytes stream = build_stream(1, {{lzma2_header_body(0x16), data, expected}});
  ASSERT_EQ(xz_decompress(stream), expected);

  const whole_result r = decode_whole(stream, static_cast<uint32_t>(expected.size()));
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.result, 0);
  EXPECT_TRUE(r.output == expected);
}

TEST_F(lzma2, cut_input_consumes_everything) {
  const bytes text = sample_payload(20000, 10);
  const bytes raw = raw_lzma2(text);
  for (size_t length = 0; length < raw.size(); length += (length < 64 ? 1 : 97)) {
    const bytes cut(raw.begin(), raw.begin() + static_cast<long>(length));
    const run r = decode(cut, static_cast<uint32_t>(text.size()));
    ASSERT_EQ(r.result, xz_progress) << length;
    ASSERT_EQ(r.input_position, length) << length;
    ASSERT_EQ(r.output, bytes(text.begin(), text.begin() + static_cast<long>(r.output.size())))
        << length;
  }
}

TEST_F(lzma2, set_dictionary) {
  lzma2_decoder* d = lzma2_decoder_new(single_call, 0);
  ASSERT_NE(d, nullptr);
  struct test_case {
    uint8_t byte;
    uint32_t result;
    uint32_t size;
  };
  const test_case cases[] = {{0, 0, 4096},          {1, 0, 6144},        {2, 0, 8192},
                             {30, 0, 128u << 20},   {38, 0, 2u << 30},   {39, 0, 3u << 30},
                             {40, xz_unsupported, 0}, {255, xz_unsupported, 0}};
  for (const test_case& c : cases) {
    EXPECT_EQ(lzma2_set_dictionary(d, c.byte), c.result) << int{c.byte};
    if (c.result == 0) {
      EXPECT_EQ(d->window.size, c.size) << int{c.byte};
    }
  }
  lzma2_decoder_free(d);

  // Window-owning modes refuse a dictionary above the limit, and the growing
  // window reports a failed allocation.
  use_heap(1 << 20);
  lzma2_decoder* fixed = lzma2_decoder_new(fixed_window, 8192);
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(lzma2_set_dictionary(fixed, 2), 0u);
  EXPECT_EQ(lzma2_set_dictionary(fixed, 3), xz_over_limit);
  lzma2_decoder_free(fixed);
  lzma2_decoder* growing = lzma2_decoder_new(growing_window, 64u << 20);
  ASSERT_NE(growing, nullptr);
  EXPECT_EQ(lzma2_set_dictionary(growing, 10), 0u);   // 128 KiB
  EXPECT_EQ(growing->window.allocated, 128u << 10);
  EXPECT_EQ(lzma2_set_dictionary(growing, 30), xz_over_limit);  // 128 MiB
  EXPECT_EQ(growing->window.allocated, 128u << 10);
  EXPECT_EQ(lzma2_set_dictionary(growing, 20), xz_no_memory);  // 4 MiB
  EXPECT_EQ(growing->window.allocated, 0u);
  EXPECT_EQ(growing->window.base, nullptr);
  lzma2_decoder_free(growing);
  EXPECT_EQ(heap_live_count, 0);
  EXPECT_EQ(lzma2_decoder_new(fixed_window, 2u << 20), nullptr);
  EXPECT_EQ(heap_live_count, 0);
}

TEST_F(lzma2, end_of_payload_marker_is_rejected) {
  // LZMA data with an end-of-payload marker (as the .lzma format writes it
  // when the size is not stored), put into one LZMA2 chunk that claims one
  // byte more than the data: the marker decodes as a match with distance
  // field 0xffffffff, which fails the distance test.
  const bytes text = sample_payload(3000, 12);
  const bytes lzma = xz_compress(text, "--format=lzma --lzma1=preset=6,dict=64KiB");
  ASSERT_GT(lzma.size(), 13u);
  ASSERT_EQ(lzma[0], 0x5d);
  ASSERT_EQ(bytes(lzma.begin() + 5, lzma.begin() + 13), bytes(8, 0xff));
  const bytes data(lzma.begin() + 13, lzma.end());
  const uint32_t u = static_cast<uint32_t>(text.size());  // size + 1 - 1
  const uint32_t p = static_cast<uint32_t>(data.size()) - 1;
  const bytes chunk = concat({lzma_chunk{0xe0, u, p, 0x5d, data}.encode(), {0x00}});

  lzma2_decoder* d = lzma2_decoder_new(single_call, 0);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(lzma2_set_dictionary(d, 0x16), 0u);
  bytes output(text.size() + 1, 0xA5);
  xz_io_window io{chunk.data(), 0, static_cast<uint32_t>(chunk.size()), output.data(), 0,
                  static_cast<uint32_t>(output.size())};
  EXPECT_EQ(lzma2_decode_chunks(d, &io), xz_corrupt);
  EXPECT_EQ(d->rep0, 0xffffffffu);
  // The symbols before the marker stay in the window.
  EXPECT_EQ(bytes(output.begin(), output.end() - 1), text);
  EXPECT_EQ(output.back(), 0xA5);
  lzma2_decoder_free(d);
}

}  // namespace
