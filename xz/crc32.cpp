// CRC-32 of the .xz format (reflected polynomial 0xEDB88320, initial value
// all ones, final inversion), one table lookup per byte.
//
// The table lives in the zero-initialised data and is rebuilt at the start of
// every decode rather than stored in the image.
#include "xz/xz_internal.h"

uint32_t crc32_lookup[256];

void crc32_build_table() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int step = 0; step < 8; ++step) {
      c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    crc32_lookup[i] = c;
  }
}

// Continues a CRC over count more bytes; a new CRC starts from 0, and
// continuing the result of one piece over the next gives the CRC of both.
//
// Still one lookup per byte, but the bytes are taken four at a time where
// they are aligned: the CRC is reflected, so XOR-ing a little-endian word
// into it puts each byte in the place where its own step would XOR it in,
// and the four steps then only look up the low byte and shift.
uint32_t crc32_update(const uint8_t* bytes, uint32_t count, uint32_t previous) {
  const uint32_t* const table = crc32_lookup;
  uint32_t c = ~previous;
  while (count != 0 && (reinterpret_cast<uintptr_t>(bytes) & 3) != 0) {
    c = table[(c ^ *bytes++) & 0xFF] ^ (c >> 8);
    --count;
  }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const uint8_t* const words_end = bytes + (count & ~3u);
  count &= 3;
  while (bytes != words_end) {
    uint32_t word;
    __builtin_memcpy(&word, __builtin_assume_aligned(bytes, 4), 4);
    bytes += 4;
    c ^= word;
    c = table[c & 0xFF] ^ (c >> 8);
    c = table[c & 0xFF] ^ (c >> 8);
    c = table[c & 0xFF] ^ (c >> 8);
    c = table[c & 0xFF] ^ (c >> 8);
  }
#endif
  for (; count != 0; --count) {
    c = table[(c ^ *bytes++) & 0xFF] ^ (c >> 8);
  }
  return ~c;
}
