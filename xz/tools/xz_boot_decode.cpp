// xz-boot-decode INPUT ROOM OUTPUT
//
// Runs the boot decoder's one-shot entry on the whole file INPUT with ROOM
// bytes of output room and a 64 KiB heap like the image's. On success it
// writes the bytes produced to OUTPUT and exits 0; on failure it prints the
// decoder's message on stderr and exits 1, leaving OUTPUT alone. Usage and
// file errors exit 2.
//
// The entry reports no output length, so after a success the tool runs the
// decoder's container once more over the same input and output, which
// writes the same bytes again, and takes the length from the output position
// it ends at.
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

// The bytes that a successful decode of input wrote.
uint32_t produced_length(const std::vector<uint8_t>& input, uint8_t* output, uint32_t room) {
  heap_cursor = 0;
  heap_live_count = 0;
  xz_stream_decoder* decoder = xz_decoder_new(single_call, 0);
  if (decoder == nullptr) {
    return 0;
  }
  xz_io_window io{input.data(), 0, static_cast<uint32_t>(input.size()), output, 0, room};
  const uint32_t r = xz_decode_stream(decoder, &io);
  xz_decoder_free(decoder);
  return r == xz_done ? io.output_position : 0;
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

  const uint32_t produced = produced_length(input, output.data(), static_cast<uint32_t>(room));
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
