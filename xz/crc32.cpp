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
uint32_t crc32_update(const uint8_t* bytes, uint32_t count, uint32_t previous) {
  uint32_t c = ~previous;
  for (uint32_t i = 0; i < count; ++i) {
    c = crc32_lookup[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
  }
  return ~c;
}
