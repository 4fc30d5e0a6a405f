// The ARM branch-conversion filter: the conversion itself, and its use in
// single_call Blocks.
#include "boot/boot_heap.h"
#include "xz/tests/xz_test_support.h"

namespace {

class bcj : public xz_test {};

TEST_F(bcj, conversion_cases) {
  struct test_case {
    const char* name;
    uint32_t position;
    bytes input;
    bytes expected;
    // Bytes covered by whole four-byte words, whether or not a branch was changed: the 0xE1 word
    // still counts 4, and seven input bytes count 4 too.
    uint32_t converted;
  };
  // The 24-bit field lies low byte first in the first three bytes and counts words. Converting
  // subtracts (position + offset + 8) / 4 from it. At 0x1000 that is 0x402, so 0x1000 becomes
  // 0xBFE, stored as FE 0B 00; at offset 0 a field of 0 minus 2 wraps to 0xFFFFFE. A word
  // qualifies by its top byte 0xEB, so the one with 0x0B stays as it is.
  const test_case cases[] = {
      {"BL at offset 0", 0, {0x02, 0x00, 0x00, 0xEB}, {0x00, 0x00, 0x00, 0xEB}, 4},
      {"field wraps modulo 2^24", 0, {0x00, 0x00, 0x00, 0xEB}, {0xFE, 0xFF, 0xFF, 0xEB}, 4},
      {"BL at offset 0x1000", 0x1000, {0x00, 0x10, 0x00, 0xEB}, {0xFE, 0x0B, 0x00, 0xEB}, 4},
      {"second word counts its offset", 0, {0, 0, 0, 0, 0x02, 0x00, 0x00, 0xEB},
       {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xEB}, 8},
      {"BL with another condition", 0, {0x02, 0x00, 0x00, 0x0B}, {0x02, 0x00, 0x00, 0x0B}, 4},
      {"not a branch", 0, {0x02, 0x00, 0xA0, 0xE1}, {0x02, 0x00, 0xA0, 0xE1}, 4},
      {"one byte", 0, {0xEB}, {0xEB}, 0},
      {"three bytes", 0, {0x02, 0x00, 0xEB}, {0x02, 0x00, 0xEB}, 0},
      {"seven bytes: first word only", 0, {0x02, 0x00, 0x00, 0xEB, 0x02, 0x00, 0xEB},
       {0x00, 0x00, 0x00, 0xEB, 0x02, 0x00, 0xEB}, 4},
  };
  for (const test_case& c : cases) {
    bcj_decoder state{};
    ASSERT_EQ(bcj_select_filter(&state, bcj_arm_filter_id), 0u);
    // Set after the filter is selected, because bcj_select_filter puts position back to 0.
    state.position = c.position;
    bytes data = c.input;
    EXPECT_EQ(bcj_arm_convert(&state, data.data(), static_cast<uint32_t>(data.size())),
              c.converted)
        << c.name;
    EXPECT_EQ(data, c.expected) << c.name;
    EXPECT_EQ(state.position, c.position) << c.name;  // the caller advances it
  }
}

TEST_F(bcj, select_filter) {
  bcj_decoder state{};
  // Non-zero values, as if left over from an earlier Block, so that the zeros below show a reset
  // by the accepted id and not just the initial state.
  state.position = 99;
  state.held_count = 3;
  EXPECT_EQ(bcj_select_filter(&state, 0x04), xz_unsupported);
  EXPECT_EQ(bcj_select_filter(&state, 0x08), xz_unsupported);
  EXPECT_EQ(bcj_select_filter(&state, 0x07), 0u);
  EXPECT_EQ(state.position, 0u);
  EXPECT_EQ(state.held_count, 0u);
  EXPECT_EQ(state.filtered_count, 0u);
  EXPECT_EQ(state.inner_result, xz_progress);
}

TEST_F(bcj, blocks_convert_from_their_own_start) {
  // Two Blocks behind the filter: the second Block's offsets start at 0
  // again, whatever its place in the output.
  const bytes payload = sample_payload(50001, 21);
  // 20002 is not a multiple of 4, so a position carried on from the Block before would be two
  // bytes off the word grid.
  const bytes stream = xz_compress(payload, "-T1 --check=crc32 --block-size=20002 --arm --lzma2=preset=6");
  const whole_result r = decode_whole(stream, static_cast<uint32_t>(payload.size()));
  EXPECT_EQ(r.result, 0) << r.message;
  EXPECT_EQ(r.output, payload);

  // A Block of a filter whose words sit at offset 0 of the second Block.
  const bytes word = {0x02, 0x00, 0x00, 0xEB};
  const bytes converted = {0x00, 0x00, 0x00, 0xEB};
  const bytes filler = {1, 2, 3, 4, 5};
  // The third member is the data after filtering, hence converted for the second Block. Its word
  // lies at output offset 5 but is converted at offset 0: 2 - (0 + 8) / 4 = 0.
  const bytes stream2 = build_stream(1, {{arm_lzma2_header_body(0), stored_lzma2(filler), filler},
                                         {arm_lzma2_header_body(0), stored_lzma2(word), converted}});
  const whole_result r2 = decode_whole(stream2, 9);
  EXPECT_EQ(r2.result, 0) << r2.message;
  EXPECT_EQ(r2.output, (bytes{1, 2, 3, 4, 5, 0x00, 0x00, 0x00, 0xEB}));
}

TEST_F(bcj, single_call_converts_only_at_the_end) {
  const bytes payload = sample_payload(30000, 22);
  const bytes raw = raw_lzma2(payload, "--arm --lzma2=preset=6");
  const bytes cut(raw.begin(), raw.begin() + static_cast<long>(raw.size() / 2));
  for (const bool whole : {true, false}) {
    const bytes& data = whole ? raw : cut;
    bytes filtered(payload.size());
    bytes plain(payload.size());
    bcj_decoder* state = bcj_decoder_new(true);
    // a runs behind the filter and b without it, on the same input, so b's output is the
    // unconverted reference and its result the one bcj_decode must pass on.
    lzma2_decoder* a = lzma2_decoder_new(single_call, 0);
    lzma2_decoder* b = lzma2_decoder_new(single_call, 0);
    ASSERT_TRUE(state && a && b);
    ASSERT_EQ(bcj_select_filter(state, 0x07), 0u);
    ASSERT_EQ(lzma2_set_dictionary(a, 0x16), 0u);
    ASSERT_EQ(lzma2_set_dictionary(b, 0x16), 0u);
    const uint32_t size = static_cast<uint32_t>(data.size());
    const uint32_t room = static_cast<uint32_t>(payload.size());
    xz_io_window io_a{data.data(), 0, size, filtered.data(), 0, room};
    xz_io_window io_b{data.data(), 0, size, plain.data(), 0, room};
    const uint32_t r = bcj_decode(state, a, &io_a);
    EXPECT_EQ(r, lzma2_decode_chunks(b, &io_b));
    EXPECT_EQ(r, whole ? xz_done : xz_progress);
    EXPECT_EQ(io_a.output_position, io_b.output_position);
    if (whole) {
      EXPECT_EQ(filtered, payload);
      // Position advances by whole words only; 30000 is divisible by 4, so here it is the full
      // size.
      EXPECT_EQ(state->position, payload.size() & ~size_t{3});
    } else {
      EXPECT_EQ(filtered, plain);  // nothing converted yet
      EXPECT_EQ(state->position, 0u);
    }
    lzma2_decoder_free(b);
    lzma2_decoder_free(a);
    heap_release(state);
  }
  EXPECT_EQ(heap_live_count, 0);
}

}  // namespace
