// xz-boot-bench FILE.xz [REPETITIONS]
//
// Decodes one .xz stream with the boot decoder's one-shot entry and with
// liblzma's single-threaded buffer decoder, REPETITIONS times each (default
// 10), checks that both produce the same bytes, and prints the best
// throughput of each (MB/s of output, 1 MB = 10^6 bytes), their ratio and
// the highest boot-heap use of the boot decoder.
//
// The heap peak is measured, not computed: the program is linked with
// --wrap=heap_alloc, so every allocation the decoder makes passes through
// the wrapper below, which records how far the bump cursor has moved from
// the heap's start after each successful allocation. The boot heap never
// moves the cursor back while a block is live, so the highest value seen is
// the decoder's peak.
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/boot_heap.h"
#include "xz/bench/stream_size.h"
#include "xz/xz.h"

extern "C" void* __real_heap_alloc(int32_t size);

namespace {

alignas(8) uint8_t boot_heap_window[64 * 1024];
uintptr_t heap_peak = 0;
const char* decoder_message = nullptr;

void record_message(const char* message) { decoder_message = message; }

void reset_heap() {
  heap_start = reinterpret_cast<uintptr_t>(boot_heap_window);
  heap_end = heap_start + sizeof(boot_heap_window);
  heap_cursor = 0;
  heap_live_count = 0;
}

bool read_file(const char* path, std::vector<uint8_t>* data) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    return false;
  }
  uint8_t chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof(chunk), f)) > 0) {
    data->insert(data->end(), chunk, chunk + got);
  }
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

extern "C" void* __wrap_heap_alloc(int32_t size) {
  void* block = __real_heap_alloc(size);
  if (block != nullptr) {
    heap_peak = std::max(heap_peak, heap_cursor - heap_start);
  }
  return block;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: xz-boot-bench FILE.xz [REPETITIONS]\n");
    return 2;
  }
  const int repetitions = argc == 3 ? std::atoi(argv[2]) : 10;
  std::vector<uint8_t> input;
  uint64_t size = 0;
  if (repetitions < 1 || !read_file(argv[1], &input) ||
      !stream_size(input.data(), input.size(), &size) || size > 0xffffffffu ||
      input.size() > 0xffffffffu) {
    std::fprintf(stderr, "xz-boot-bench: %s is not a readable single .xz stream\n", argv[1]);
    return 2;
  }

  std::vector<uint8_t> ours(size != 0 ? size : 1);
  std::vector<uint8_t> theirs(size != 0 ? size : 1);
  double best_ours = 1e30;
  double best_theirs = 1e30;
  for (int i = 0; i < repetitions; ++i) {
    reset_heap();
    auto start = std::chrono::steady_clock::now();
    const int result = xz_decode_whole(input.data(), static_cast<uint32_t>(input.size()),
                                       ours.data(), static_cast<uint32_t>(size), record_message);
    best_ours = std::min(best_ours, seconds_since(start));
    if (result != 0) {
      std::fprintf(stderr, "xz-boot-bench: boot decoder failed: %s\n", decoder_message);
      return 1;
    }
    if (heap_live_count != 0) {
      std::fprintf(stderr, "xz-boot-bench: %d heap blocks left live\n", heap_live_count);
      return 1;
    }

    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0;
    size_t out_pos = 0;
    start = std::chrono::steady_clock::now();
    const lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, input.data(), &in_pos,
                                                   input.size(), theirs.data(), &out_pos, size);
    best_theirs = std::min(best_theirs, seconds_since(start));
    if (ret != LZMA_OK || out_pos != size) {
      std::fprintf(stderr, "xz-boot-bench: liblzma failed (%d)\n", static_cast<int>(ret));
      return 1;
    }
  }
  if (std::memcmp(ours.data(), theirs.data(), size) != 0) {
    std::fprintf(stderr, "xz-boot-bench: the two decoders' outputs differ\n");
    return 1;
  }

  const double mb = static_cast<double>(size) / 1e6;
  std::printf("stream:       %zu bytes -> %llu bytes, %d repetitions, best time each\n",
              input.size(), static_cast<unsigned long long>(size), repetitions);
  std::printf("boot decoder: %8.1f MB/s (%.4f s)\n", mb / best_ours, best_ours);
  std::printf("liblzma:      %8.1f MB/s (%.4f s)\n", mb / best_theirs, best_theirs);
  std::printf("ratio:        %8.2f (boot decoder / liblzma)\n", best_theirs / best_ours);
  std::printf("heap peak:    %8llu bytes of %zu\n", static_cast<unsigned long long>(heap_peak),
              sizeof(boot_heap_window));
  return 0;
}
