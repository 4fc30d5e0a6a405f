// The multi-call modes (fixed_window, growing_window), with and without the
// branch filter's holding buffer: input and output handed over in small
// random pieces give the same bytes as one single_call decode.
#include <algorithm>
#include <random>

#include "boot/boot_heap.h"
#include "xz/tests/xz_test_support.h"

namespace {

class multicall : public xz_test {
 protected:
  void SetUp() override {
    xz_test::SetUp();
    use_heap(40u << 20);
  }

  struct piecewise_result {
    uint32_t result;
    bytes output;
  };

  // Feeds stream and output room in pieces of 1 to max_piece bytes. With
  // fresh_buffers every call gets new buffers of exactly the bytes and room
  // it may use (the unconsumed input handed over again); otherwise one
  // window is kept and its sizes grow from call to call.
  piecewise_result decode_piecewise(const bytes& stream, size_t out_size, uint32_t mode,
                                    uint32_t limit, uint32_t seed, uint32_t max_piece,
                                    bool fresh_buffers) {
    piecewise_result r{xz_progress, {}};
    xz_stream_decoder* s = xz_decoder_new(mode, limit);
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return r;
    std::mt19937 rng(seed);
    auto piece = [&] { return 1 + rng() % max_piece; };
    size_t given = 0;
    bytes pending;
    bytes whole_output(out_size);
    xz_io_window io{stream.data(), 0, 0, whole_output.data(), 0, 0};
    for (size_t calls = 0; r.result == xz_progress; ++calls) {
      if (calls > 50 * (stream.size() + out_size) + 1000) {
        ADD_FAILURE() << "no end";
        break;
      }
      if (fresh_buffers) {
        const size_t take = std::min<size_t>(piece(), stream.size() - given);
        pending.insert(pending.end(), stream.begin() + static_cast<long>(given),
                       stream.begin() + static_cast<long>(given + take));
        given += take;
        bytes input = pending;  // exactly the visible bytes
        bytes output(piece());
        xz_io_window call{input.data(), 0, static_cast<uint32_t>(input.size()), output.data(), 0,
                          static_cast<uint32_t>(output.size())};
        r.result = xz_decode_stream(s, &call);
        pending.erase(pending.begin(), pending.begin() + call.input_position);
        r.output.insert(r.output.end(), output.begin(), output.begin() + call.output_position);
      } else {
        io.input_size = static_cast<uint32_t>(std::min<size_t>(io.input_size + piece(), stream.size()));
        io.output_size = static_cast<uint32_t>(std::min<size_t>(io.output_size + piece(), out_size));
        r.result = xz_decode_stream(s, &io);
      }
    }
    if (!fresh_buffers) {
      r.output.assign(whole_output.begin(), whole_output.begin() + io.output_position);
      EXPECT_EQ(io.input_position, stream.size());
    }
    xz_decoder_free(s);
    EXPECT_EQ(heap_live_count, 0);
    return r;
  }
};

TEST_F(multicall, pieces_match_single_call) {
  const bytes payload = sample_payload(150000, 31);
  const bytes stored_payload = sample_payload(140000, 32);
  // What stored chunks behind the ARM filter unpack to.
  bytes converted = stored_payload;
  bcj_decoder state{};
  bcj_select_filter(&state, 0x07);
  bcj_arm_convert(&state, converted.data(), static_cast<uint32_t>(converted.size()));
  struct stream_case {
    const char* name;
    bytes stream;
    const bytes& expected;
  };
  const stream_case streams[] = {
      {"ARM filter, preset 6", xz_compress(payload, "-T1 --check=crc32 --arm --lzma2=preset=6"),
       payload},
      {"LZMA2 alone, 4 KiB window, no check",
       xz_compress(payload, "-T1 --check=none --lzma2=preset=6,dict=4KiB"), payload},
      {"ARM filter, three Blocks, 4 KiB window",
       xz_compress(payload, "-T1 --check=crc32 --block-size=60001 --arm --lzma2=preset=1,dict=4KiB"),
       payload},
      {"stored chunks behind the ARM filter",
       build_stream(1, {{arm_lzma2_header_body(0), stored_lzma2(stored_payload), converted}}),
       converted},
  };
  const uint32_t pieces[] = {1, 3, 17, 300, 5000};
  for (const stream_case& c : streams) {
    const size_t size = c.expected.size();
    bytes single(size);
    xz_stream_decoder* s = xz_decoder_new(single_call, 0);
    ASSERT_NE(s, nullptr);
    xz_io_window io{c.stream.data(), 0, static_cast<uint32_t>(c.stream.size()), single.data(), 0,
                    static_cast<uint32_t>(size)};
    ASSERT_EQ(xz_decode_stream(s, &io), xz_done) << c.name;
    xz_decoder_free(s);
    ASSERT_EQ(single, c.expected) << c.name;
    for (const uint32_t mode : {fixed_window, growing_window}) {
      for (const uint32_t max_piece : pieces) {
        for (const bool fresh : {true, false}) {
          const piecewise_result r = decode_piecewise(c.stream, size, mode, 8u << 20,
                                                      max_piece * 7 + mode, max_piece, fresh);
          EXPECT_EQ(r.result, xz_done) << c.name << " mode " << mode << " piece " << max_piece;
          EXPECT_TRUE(r.output == single)
              << c.name << " mode " << mode << " piece " << max_piece << " fresh " << fresh
              << ": " << r.output.size() << " bytes";
        }
      }
    }
  }
}

TEST_F(multicall, failures_and_stalls) {
  const bytes payload = sample_payload(20000, 33);
  const bytes stream = xz_compress(payload, "-T1 --check=crc32 --arm --lzma2=preset=6");

  // A dictionary above the window limit.
  {
    const piecewise_result r =
        decode_piecewise(stream, payload.size(), fixed_window, 1u << 20, 1, 100, true);
    EXPECT_EQ(r.result, xz_over_limit);
  }
  // Damage is found as in single_call.
  {
    bytes damaged = stream;
    damaged[damaged.size() - 30] ^= 0x01;  // inside the Index or the Check
    const piecewise_result r =
        decode_piecewise(damaged, payload.size(), growing_window, 64u << 20, 2, 50, true);
    EXPECT_EQ(r.result, xz_corrupt);
  }
  // Two calls in a row that can do nothing: the second one stalls.
  for (const uint32_t mode : {fixed_window, growing_window}) {
    xz_stream_decoder* s = xz_decoder_new(mode, 8u << 20);
    ASSERT_NE(s, nullptr);
    bytes output(payload.size());
    xz_io_window io{stream.data(), 0, 100, output.data(), 0, 10};
    uint32_t r = xz_progress;
    for (int i = 0; i < 20 && r == xz_progress; ++i) {
      r = xz_decode_stream(s, &io);
    }
    EXPECT_EQ(r, xz_stalled) << mode;
    // More room clears the flag: progress again.
    io.output_size = static_cast<uint32_t>(output.size());
    EXPECT_EQ(xz_decode_stream(s, &io), xz_progress) << mode;
    io.input_size = static_cast<uint32_t>(stream.size());
    EXPECT_EQ(xz_decode_stream(s, &io), xz_done) << mode;
    EXPECT_EQ(output, payload) << mode;
    xz_decoder_free(s);
  }
  EXPECT_EQ(heap_live_count, 0);
}

}  // namespace
