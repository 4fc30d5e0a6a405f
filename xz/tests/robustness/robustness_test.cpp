// Robustness of the one-shot entry on damaged and hostile input, built with
// AddressSanitizer and UndefinedBehaviorSanitizer so that every stray access
// of the decoder stops the test.
//
// Every decode here gets an input buffer of exactly the bytes it may read
// and an output room with guard bytes on both sides. After each decode the
// guards must be intact, the heap must have all its blocks back, a failure
// must have called the callback exactly once with one of the decoder's
// messages, and a success on a CRC32-checked stream must have produced the
// original bytes.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "boot/boot_heap.h"
#include "xz/tests/xz_test_support.h"

namespace {

constexpr size_t guard_size = 64;
constexpr uint8_t guard_byte = 0xA5;

alignas(8) uint8_t heap_window[64 * 1024];
int callback_calls;
std::string callback_message;

void record_message(const char* message) {
  ++callback_calls;
  callback_message = message;
}

// A heap of the image's size, all free.
void reset_heap() {
  heap_start = reinterpret_cast<uintptr_t>(heap_window);
  heap_end = heap_start + sizeof(heap_window);
  heap_cursor = 0;
  heap_live_count = 0;
}

// Decodes input with the given room; checks guards, heap and callback.
whole_result decode(const bytes& input, uint32_t room) {
  // An input buffer of exactly input.size() bytes: a read past it is an
  // AddressSanitizer report.
  std::unique_ptr<uint8_t[]> in(new uint8_t[input.size()]);
  std::copy(input.begin(), input.end(), in.get());
  bytes buffer(room + 2 * guard_size, guard_byte);
  uint8_t* out = buffer.data() + guard_size;

  reset_heap();
  callback_calls = 0;
  callback_message.clear();

  whole_result o;
  o.result = xz_decode_whole(in.get(), static_cast<uint32_t>(input.size()), out, room,
                             record_message);
  for (size_t i = 0; i < guard_size; ++i) {
    EXPECT_EQ(buffer[i], guard_byte) << "write before the output at -" << guard_size - i;
    EXPECT_EQ(buffer[guard_size + room + i], guard_byte) << "write past the room at +" << i;
  }
  EXPECT_EQ(heap_live_count, 0) << "heap blocks left live";
  EXPECT_TRUE(heap_cursor == 0 || heap_cursor == heap_start) << "heap not rewound";
  if (o.result == 0) {
    EXPECT_EQ(callback_calls, 0);
  } else {
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(callback_calls, 1);
    EXPECT_TRUE(callback_message == message_corrupt || callback_message == message_unsupported ||
                callback_message == message_bad_magic)
        << "unexpected message: " << callback_message;
  }
  o.message = callback_message;
  o.output.assign(out, out + room);
  return o;
}

// ARM-like words (BL instructions among others), some text, a zero run and
// a few incompressible bytes: every kind of chunk and symbol in a few KiB.
bytes sample(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes out;
  while (out.size() < size) {
    switch (rng() % 4) {
      case 0:
        for (int i = 0; i < 64; ++i) {
          const uint32_t word = rng() % 3 == 0 ? 0xEB000000u | (rng() & 0xFFFF)
                                               : 0xE0000000u | (rng() % 4096) << 12;
          for (int b = 0; b < 4; ++b) {
            out.push_back(static_cast<uint8_t>(word >> (8 * b)));
          }
        }
        break;
      case 1:
        for (const char* s = "the decoder copies matches from its own output; "; *s; ++s) {
          out.push_back(static_cast<uint8_t>(*s));
        }
        break;
      case 2:
        out.insert(out.end(), 100 + rng() % 300, 0);
        break;
      default:
        for (int i = 0; i < 40; ++i) {
          out.push_back(static_cast<uint8_t>(rng()));
        }
    }
  }
  out.resize(size);
  return out;
}

struct stream_case {
  const char* name;
  size_t size;
  const char* options;
  bool crc32;
  bool incompressible;  // random bytes, which xz stores
};

// Small streams covering both checks, both filter chains, several Blocks and
// Block Headers with and without size fields.
const stream_case stream_cases[] = {
    {"image_form", 6000, "-T1 --check=crc32 --arm --lzma2=preset=9", true, false},
    {"lzma2_blocks_with_sizes", 7000, "-T2 --check=crc32 --lzma2=preset=6 --block-size=2501", true,
     false},
    {"check_none", 5000, "-T1 --check=none --arm --lzma2=preset=1,lc=1,lp=2,pb=0", false, false},
    {"stored_chunks", 3000, "-T1 --check=crc32 --lzma2=preset=0", true, true},
    {"empty", 0, "-T1 --check=crc32 --lzma2=preset=6", true, false},
};

class robustness : public ::testing::TestWithParam<stream_case> {
 protected:
  void SetUp() override {
    original = sample(GetParam().size, 7);
    if (GetParam().incompressible) {
      std::mt19937 rng(11);
      for (auto& b : original) {
        b = static_cast<uint8_t>(rng());
      }
    }
    stream = xz_compress(original, GetParam().options);
    ASSERT_GT(stream.size(), 12u);
    const whole_result whole = decode(stream, static_cast<uint32_t>(original.size()));
    ASSERT_EQ(whole.result, 0) << whole.message;
    ASSERT_EQ(whole.output, original);
  }

  // A success must reproduce the original when the stream is CRC32-checked.
  void expect_sound(const whole_result& o, const std::string& what) {
    if (o.result == 0 && GetParam().crc32) {
      EXPECT_EQ(o.output, original) << what << ": success with wrong output";
    }
  }

  bytes original;
  bytes stream;
};

TEST_P(robustness, every_truncation_is_corrupt) {
  for (size_t n = 0; n < stream.size(); ++n) {
    const whole_result o =
        decode(bytes(stream.begin(), stream.begin() + n), static_cast<uint32_t>(original.size()));
    ASSERT_EQ(o.result, -1) << "truncated to " << n;
    ASSERT_EQ(o.message, message_corrupt) << "truncated to " << n;
  }
}

TEST_P(robustness, byte_flips_fail_cleanly_or_reproduce_the_original) {
  const uint8_t masks[] = {0x01, 0x10, 0x80, 0xFF};
  for (size_t pos = 0; pos < stream.size(); ++pos) {
    for (const uint8_t mask : masks) {
      bytes damaged = stream;
      damaged[pos] ^= mask;
      const whole_result o = decode(damaged, static_cast<uint32_t>(original.size()));
      expect_sound(o, "byte " + std::to_string(pos) + " ^ " + std::to_string(mask));
      if (::testing::Test::HasFailure()) {
        return;
      }
    }
  }
}

TEST_P(robustness, random_multi_byte_damage_fails_cleanly_or_reproduces_the_original) {
  std::mt19937 rng(static_cast<uint32_t>(stream.size()));
  for (int round = 0; round < 3000; ++round) {
    bytes damaged = stream;
    const int changes = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < changes; ++i) {
      damaged[12 + rng() % (damaged.size() - 12)] = static_cast<uint8_t>(rng());
    }
    const whole_result o = decode(damaged, static_cast<uint32_t>(original.size()));
    expect_sound(o, "round " + std::to_string(round));
    if (::testing::Test::HasFailure()) {
      return;
    }
  }
}

// Bytes after the Stream Footer lie inside the input size but are never
// read: they are poisoned, so a read of them is an AddressSanitizer report.
TEST_P(robustness, bytes_after_the_stream_footer_are_never_read) {
  for (const size_t trailing : {size_t{4}, size_t{64}}) {
    std::unique_ptr<uint8_t[]> in(new uint8_t[stream.size() + trailing]);
    std::copy(stream.begin(), stream.end(), in.get());
    ASAN_POISON_MEMORY_REGION(in.get() + stream.size(), trailing);
    bytes out(original.size() + 1);
    reset_heap();
    const int result =
        xz_decode_whole(in.get(), static_cast<uint32_t>(stream.size() + trailing), out.data(),
                        static_cast<uint32_t>(original.size()), record_message);
    ASAN_UNPOISON_MEMORY_REGION(in.get() + stream.size(), trailing);
    EXPECT_EQ(result, 0) << trailing << " trailing bytes";
    EXPECT_TRUE(std::equal(original.begin(), original.end(), out.begin()));
  }
}

TEST_P(robustness, too_little_room_is_corrupt_and_stays_inside_it) {
  if (original.empty()) {
    GTEST_SKIP() << "no output to run short of";
  }
  for (const size_t shortfall : {size_t{1}, size_t{3}, original.size() / 2, original.size()}) {
    const whole_result o = decode(stream, static_cast<uint32_t>(original.size() - shortfall));
    EXPECT_EQ(o.result, -1) << "room short by " << shortfall;
    EXPECT_EQ(o.message, message_corrupt) << "room short by " << shortfall;
  }
}

INSTANTIATE_TEST_SUITE_P(streams, robustness, ::testing::ValuesIn(stream_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Random bytes behind a valid Stream Header and a valid Block Header (the
// image's: ARM filter and LZMA2, or LZMA2 alone), so that the chunk reader,
// the range coder and the symbol decoder see hostile data.
bytes hostile_stream(std::mt19937& rng) {
  bytes s = stream_header(0x01);
  const bool arm = rng() % 2 == 0;
  const uint8_t dictionary_byte = static_cast<uint8_t>(rng() % 41);
  const bytes header = block_header(arm ? arm_lzma2_header_body(dictionary_byte)
                                        : lzma2_header_body(dictionary_byte));
  s.insert(s.end(), header.begin(), header.end());
  // A first chunk that resets the dictionary and sets properties, then
  // random bytes: often a compressed size that ends the chunk inside them
  // and valid properties, so that later chunk headers are read as well.
  const size_t chunk_at = s.size();
  const size_t body = 6 + rng() % 3000;
  s.push_back(static_cast<uint8_t>(0xE0 | (rng() % 32)));
  for (size_t i = 0; i < 5 + body; ++i) {
    s.push_back(static_cast<uint8_t>(rng()));
  }
  if (rng() % 2 == 0) {
    const size_t packed = 1 + rng() % body;
    s[chunk_at + 3] = static_cast<uint8_t>((packed - 1) >> 8);
    s[chunk_at + 4] = static_cast<uint8_t>(packed - 1);
  }
  if (rng() % 4 != 0) {
    const uint32_t lc = rng() % 5;
    const uint32_t lp = rng() % (5 - lc);
    const uint32_t pb = rng() % 5;
    s[chunk_at + 5] = static_cast<uint8_t>((pb * 5 + lp) * 9 + lc);
  }
  return s;
}

TEST(robustness_random, random_bytes_never_crash_or_leave_the_room) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 4000; ++round) {
    bytes input(rng() % 200);
    for (auto& b : input) {
      b = static_cast<uint8_t>(rng());
    }
    if (round % 2 == 0 && input.size() >= 6) {
      const uint8_t magic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
      std::copy(magic, magic + 6, input.begin());
    }
    const whole_result o = decode(input, rng() % 4096);
    ASSERT_EQ(o.result, -1) << "round " << round;
    if (::testing::Test::HasFailure()) {
      return;
    }
  }
}

TEST(robustness_random, hostile_lzma2_data_never_crash_or_leave_the_room) {
  std::mt19937 rng(99);
  for (int round = 0; round < 20000; ++round) {
    const bytes input = hostile_stream(rng);
    const uint32_t rooms[] = {0, 1, 17, 4096, 300000};
    decode(input, rooms[rng() % 5]);
    if (::testing::Test::HasFailure()) {
      FAIL() << "round " << round;
    }
  }
}

}  // namespace
