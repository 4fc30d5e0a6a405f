// xz-boot-decode INPUT ROOM OUTPUT
//
// Runs the boot decoder's one-shot entry on the whole file INPUT with ROOM
// bytes of output room and a 64 KiB heap like the image's. On success it
// writes the bytes produced to OUTPUT and exits 0; on failure it prints the
// decoder's message on stderr and exits 1, leaving OUTPUT alone. Usage and
// file errors exit 2.
//
// The entry reports no output length, so the length written is the total of
// the Uncompressed Sizes in the Index of the first Stream. After a success
// the decoder has checked that Index against every Block it decoded, so the
// total is exactly the output it produced. The Stream's end is found as the
// first Stream Footer whose CRC32, Backward Size and Index (Indicator and
// CRC32) all check out.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_heap.h"
#include "xz/xz.h"
#include "xz/xz_internal.h"

namespace {

alignas(8) uint8_t boot_heap_window[64 * 1024];
std::string decoder_message;

void record_message(const char* message) { decoder_message = message; }

uint32_t le32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

bool read_varint(const uint8_t* p, size_t end, size_t* pos, uint64_t* value) {
  *value = 0;
  for (unsigned shift = 0; shift < 63 && *pos < end; shift += 7) {
    const uint8_t byte = p[(*pos)++];
    *value |= uint64_t{byte & 0x7Fu} << shift;
    if (byte < 0x80) {
      return true;
    }
  }
  return false;
}

// Sum of the Index's Uncompressed Sizes for the Index ending before the
// footer at p; false when the bytes there are no Index.
bool index_total(const uint8_t* in, size_t p, uint64_t* total) {
  const uint64_t index_size = (uint64_t{le32(in + p + 4)} + 1) * 4;
  if (index_size > p - 12) {
    return false;
  }
  const size_t start = p - static_cast<size_t>(index_size);
  const size_t crc_at = p - 4;
  if (in[start] != 0x00 ||
      crc32_update(in + start, static_cast<uint32_t>(crc_at - start), 0) != le32(in + crc_at)) {
    return false;
  }
  size_t pos = start + 1;
  uint64_t records = 0;
  if (!read_varint(in, crc_at, &pos, &records)) {
    return false;
  }
  *total = 0;
  for (uint64_t i = 0; i < records; ++i) {
    uint64_t unpadded = 0;
    uint64_t uncompressed = 0;
    if (!read_varint(in, crc_at, &pos, &unpadded) ||
        !read_varint(in, crc_at, &pos, &uncompressed)) {
      return false;
    }
    *total += uncompressed;
  }
  return true;
}

bool first_stream_total(const std::vector<uint8_t>& input, uint64_t* total) {
  const uint8_t* in = input.data();
  for (size_t p = 12; p + 12 <= input.size(); p += 4) {
    if (in[p + 10] == 'Y' && in[p + 11] == 'Z' && crc32_update(in + p + 4, 6, 0) == le32(in + p) &&
        index_total(in, p, total)) {
      return true;
    }
  }
  return false;
}

int usage() {
  std::fprintf(stderr, "usage: xz-boot-decode INPUT ROOM OUTPUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    return usage();
  }
  char* rest = nullptr;
  errno = 0;
  const unsigned long long room = std::strtoull(argv[2], &rest, 10);
  if (argv[2][0] == '\0' || argv[2][0] == '-' || *rest != '\0' || errno != 0 ||
      room > 0xffffffffull) {
    return usage();
  }

  std::vector<uint8_t> input;
  FILE* f = std::fopen(argv[1], "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "xz-boot-decode: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  uint8_t chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof(chunk), f)) > 0) {
    input.insert(input.end(), chunk, chunk + got);
  }
  const bool read_failed = std::ferror(f) != 0;
  std::fclose(f);
  if (read_failed || input.size() > 0xffffffffull) {
    std::fprintf(stderr, "xz-boot-decode: cannot read %s\n", argv[1]);
    return 2;
  }

  heap_start = reinterpret_cast<uintptr_t>(boot_heap_window);
  heap_end = heap_start + sizeof(boot_heap_window);
  heap_cursor = 0;
  heap_live_count = 0;

  std::vector<uint8_t> output(room != 0 ? room : 1);
  const int result = xz_decode_whole(input.data(), static_cast<uint32_t>(input.size()),
                                     output.data(), static_cast<uint32_t>(room), record_message);
  if (result != 0) {
    std::fprintf(stderr, "%s\n", decoder_message.c_str());
    return 1;
  }

  uint64_t produced = 0;
  if (!first_stream_total(input, &produced) || produced > room) {
    std::fprintf(stderr, "xz-boot-decode: decoded stream has no readable Index\n");
    return 2;
  }
  FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "xz-boot-decode: cannot create %s: %s\n", argv[3], std::strerror(errno));
    return 2;
  }
  const bool write_failed =
      std::fwrite(output.data(), 1, static_cast<size_t>(produced), out) != produced;
  if (std::fclose(out) != 0 || write_failed) {
    std::fprintf(stderr, "xz-boot-decode: cannot write %s\n", argv[3]);
    return 2;
  }
  return 0;
}
