// xz-boot-decode INPUT ROOM OUTPUT
//
// Runs the boot decoder's one-shot entry on the whole file INPUT with ROOM
// bytes of output room and a 64 KiB heap like the image's. On success it
// writes the bytes produced to OUTPUT and exits 0; on failure it prints the
// decoder's message on stderr and exits 1, leaving OUTPUT alone. Usage and
// file errors exit 2.
//
// It decodes once, through the host variant of the entry that also reports
// how many bytes it wrote, and costs little beyond that decode: the output
// room is an untouched mapping with huge pages where the kernel gives them,
// and OUTPUT is overwritten in place and then cut to length rather than
// truncated first (ext4 flushes a file truncated to zero when it is closed).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/boot_heap.h"
#include "xz/xz.h"

namespace {

alignas(8) uint8_t boot_heap_window[64 * 1024];
std::string decoder_message;

void record_message(const char* message) { decoder_message = message; }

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
  struct stat input_stat;
  if (fstat(fileno(f), &input_stat) == 0 && S_ISREG(input_stat.st_mode)) {
    input.reserve(static_cast<size_t>(input_stat.st_size));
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

  const size_t mapped = room != 0 ? static_cast<size_t>(room) : 1;
  void* room_map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room_map == MAP_FAILED) {
    std::fprintf(stderr, "xz-boot-decode: cannot allocate %llu bytes of output room\n", room);
    return 2;
  }
  madvise(room_map, mapped, MADV_HUGEPAGE);  // advice only: without it, small pages
  uint8_t* const output = static_cast<uint8_t*>(room_map);
  uint32_t produced = 0;
  const int result =
      xz_decode_whole_length(input.data(), static_cast<uint32_t>(input.size()), output,
                             static_cast<uint32_t>(room), record_message, &produced);
  if (result != 0) {
    std::fprintf(stderr, "%s\n", decoder_message.c_str());
    return 1;
  }

  const int out_fd = open(argv[3], O_WRONLY | O_CREAT, 0666);
  FILE* out = out_fd >= 0 ? fdopen(out_fd, "wb") : nullptr;
  if (out == nullptr) {
    std::fprintf(stderr, "xz-boot-decode: cannot create %s: %s\n", argv[3], std::strerror(errno));
    if (out_fd >= 0) {
      close(out_fd);
    }
    return 2;
  }
  struct stat out_stat;
  const bool regular = fstat(out_fd, &out_stat) == 0 && S_ISREG(out_stat.st_mode);
  const bool write_failed =
      std::fwrite(output, 1, static_cast<size_t>(produced), out) != produced ||
      std::fflush(out) != 0 ||
      (regular && ftruncate(out_fd, static_cast<off_t>(produced)) != 0);
  if (std::fclose(out) != 0 || write_failed) {
    std::fprintf(stderr, "xz-boot-decode: cannot write %s\n", argv[3]);
    return 2;
  }
  return 0;
}
