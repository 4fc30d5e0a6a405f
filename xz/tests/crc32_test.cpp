/*
 * Checks crc32_update against known values and reference_crc32, and its lookup table entry by
 * entry. The third argument is the CRC32 of the data so far, 0 at the start. A result can be
 * passed straight back in to continue, with no inversion by the caller.
 */
#include "xz/tests/xz_test_support.h"

namespace {

class crc32 : public xz_test {};

TEST_F(crc32, check_values) {
  struct test_case {
    const char* name;
    bytes data;
    uint32_t expected;
  };
  const test_case cases[] = {
      {"digits 1 to 9", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xCBF43926u},
      {"Stream Flags of check type CRC32", {0x00, 0x01}, 0x36DE2269u},
      {"Stream Flags of check type None", {0x00, 0x00}, 0x41D912FFu},
  };
  for (const test_case& c : cases) {
    EXPECT_EQ(crc32_update(c.data.data(), static_cast<uint32_t>(c.data.size()), 0), c.expected)
        << c.name;
  }
}

TEST_F(crc32, table_is_the_reflected_byte_table) {
  for (uint32_t i = 0; i < 256; ++i) {
    const uint8_t byte = static_cast<uint8_t>(i);
    // The CRC of one byte from the all-ones register is
    // ~(table[byte ^ 0xff] ^ 0x00ffffff).
    EXPECT_EQ(~(crc32_lookup[byte ^ 0xff] ^ 0x00ffffffu), reference_crc32(&byte, 1)) << i;
  }
  EXPECT_EQ(crc32_lookup[0], 0u);
  // Byte 128 is shifted right seven times to reach 1, and the eighth step leaves the polynomial
  // itself.
  EXPECT_EQ(crc32_lookup[128], 0xEDB88320u);
}

TEST_F(crc32, count_zero_returns_previous) {
  for (uint32_t previous : {0u, 1u, 0xCBF43926u, 0xffffffffu}) {
    // With a count of 0 the null pointer must not be read.
    EXPECT_EQ(crc32_update(nullptr, 0, previous), previous);
  }
}

TEST_F(crc32, continuation_at_every_split) {
  const bytes data = sample_payload(300, 7);
  const uint32_t whole = crc32_update(data.data(), static_cast<uint32_t>(data.size()), 0);
  EXPECT_EQ(whole, reference_crc32(data.data(), data.size()));
  // Both ends are included, so either piece may be empty.
  for (uint32_t split = 0; split <= data.size(); ++split) {
    const uint32_t first = crc32_update(data.data(), split, 0);
    EXPECT_EQ(crc32_update(data.data() + split, static_cast<uint32_t>(data.size()) - split, first),
              whole)
        << split;
  }
}

}  // namespace
