// libFuzzer target for the one-shot entry. An input is a 4-byte
// little-endian prefix followed by the stream: its low 20 bits are the
// output room; when its top bit is set, the CRC32 fields of the Stream
// Header, the first Block Header, the Index and the Stream Footer are first
// recomputed (over the bytes where they would lie), so that mutations of the
// fields they guard reach the code behind them.
//
// Stops the run (abort) when the decoder writes outside its room, keeps heap
// blocks after it returns, calls the callback other than once on failure or
// with another text than its messages for damaged input, or succeeds where
// liblzma, given the same stream and room, fails or produces other bytes.
// The boot decoder ignores the first range-coder byte of an LZMA chunk,
// which liblzma requires to be zero; before the comparison that byte is set
// to zero in every chunk.
#include <lzma.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "boot/boot_heap.h"
#include "xz/xz.h"

namespace {

constexpr size_t guard_size = 64;
constexpr uint8_t guard_byte = 0xA5;
constexpr uint64_t liblzma_memory_limit = 256u << 20;

alignas(8) uint8_t heap_window[64 * 1024];
int callback_calls;
const char* callback_message;

void record_message(const char* message) {
  ++callback_calls;
  callback_message = message;
}

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz_decode_whole: %s\n", what);
  std::abort();
}

bool is_decoder_message(const char* m) {
  return std::strcmp(m, "XZ-compressed data is corrupt") == 0 ||
         std::strcmp(m, "Input was encoded with settings that are not supported by this XZ "
                        "decoder") == 0 ||
         std::strcmp(m, "Input is not in the XZ format (wrong magic bytes)") == 0;
}

uint32_t crc32_of(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(lzma_crc32(p, n, 0));
}

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

void repair_header_crcs(std::vector<uint8_t>& s) {
  if (s.size() < 12) {
    return;
  }
  put_le32(&s[8], crc32_of(&s[6], 2));
  if (s.size() > 12 && s[12] != 0x00) {
    const size_t header = (size_t{s[12]} + 1) * 4;
    if (12 + header <= s.size()) {
      put_le32(&s[12 + header - 4], crc32_of(&s[12], header - 4));
    }
  }
  if (s.size() < 24) {
    return;
  }
  const size_t footer = s.size() - 12;
  put_le32(&s[footer], crc32_of(&s[footer + 4], 6));
  const uint64_t index_size =
      (uint64_t{s[footer + 4]} | uint64_t{s[footer + 5]} << 8 | uint64_t{s[footer + 6]} << 16 |
       uint64_t{s[footer + 7]} << 24) * 4 + 4;
  if (index_size <= footer - 12) {
    const size_t index = footer - static_cast<size_t>(index_size);
    put_le32(&s[footer - 4], crc32_of(&s[index], static_cast<size_t>(index_size) - 4));
  }
}

// Sets the first range-coder initialisation byte of every LZMA chunk to 0.
// Only called on a stream that the boot decoder accepted, so its structure
// is sound; the walk still stays inside the bytes.
void zero_range_coder_lead_bytes(std::vector<uint8_t>& s) {
  const bool crc32 = s[7] == 0x01;
  size_t p = 12;
  while (p < s.size() && s[p] != 0x00) {
    const size_t block_start = p;
    p += (size_t{s[p]} + 1) * 4;
    while (p < s.size() && s[p] != 0x00) {
      const uint8_t control = s[p];
      if (p + 2 >= s.size()) {
        return;
      }
      if (control < 0x80) {  // stored chunk
        p += 3 + ((size_t{s[p + 1]} << 8) | s[p + 2]) + 1;
        continue;
      }
      if (p + 4 >= s.size()) {
        return;
      }
      const size_t packed = ((size_t{s[p + 3]} << 8) | s[p + 4]) + 1;
      const size_t data = p + 5 + (control >= 0xc0 ? 1 : 0);
      if (data < s.size()) {
        s[data] = 0x00;
      }
      p = data + packed;
    }
    ++p;  // the end marker
    while ((p - block_start) % 4 != 0) {
      ++p;
    }
    p += crc32 ? 4 : 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size - 4 > 0xffffffffu) {
    return 0;
  }
  const uint32_t prefix =
      data[0] | (uint32_t{data[1]} << 8) | (uint32_t{data[2]} << 16) | (uint32_t{data[3]} << 24);
  const uint32_t room = prefix % (1u << 20);
  std::vector<uint8_t> input(data + 4, data + size);
  if ((prefix & 0x80000000u) != 0) {
    repair_header_crcs(input);
  }
  // Exactly the stream's bytes, so that a read past them is a report.
  const uint32_t stream_size = static_cast<uint32_t>(input.size());
  std::unique_ptr<uint8_t[]> stream_bytes(new uint8_t[stream_size]);
  std::copy(input.begin(), input.end(), stream_bytes.get());
  const uint8_t* stream = stream_bytes.get();

  std::vector<uint8_t> buffer(room + 2 * guard_size, guard_byte);
  uint8_t* out = buffer.data() + guard_size;
  heap_start = reinterpret_cast<uintptr_t>(heap_window);
  heap_end = heap_start + sizeof(heap_window);
  heap_cursor = 0;
  heap_live_count = 0;
  callback_calls = 0;
  callback_message = nullptr;

  const int result = xz_decode_whole(stream, stream_size, out, room, record_message);

  for (size_t i = 0; i < guard_size; ++i) {
    if (buffer[i] != guard_byte || buffer[guard_size + room + i] != guard_byte) {
      fault("write outside the output room");
    }
  }
  if (heap_live_count != 0) {
    fault("heap blocks left live");
  }
  if (result != 0) {
    if (result != -1 || callback_calls != 1 || !is_decoder_message(callback_message)) {
      fault("failure not reported as exactly one decoder message");
    }
    return 0;
  }
  if (callback_calls != 0) {
    fault("callback called on success");
  }

  // A success must be one for liblzma too, with the same bytes.
  std::vector<uint8_t> normalised(stream, stream + stream_size);
  zero_range_coder_lead_bytes(normalised);
  std::vector<uint8_t> expected(room != 0 ? room : 1);
  uint64_t memory_limit = liblzma_memory_limit;
  size_t in_pos = 0;
  size_t out_pos = 0;
  const lzma_ret ret = lzma_stream_buffer_decode(&memory_limit, 0, nullptr, normalised.data(),
                                                 &in_pos, stream_size, expected.data(), &out_pos,
                                                 room);
  if (ret == LZMA_MEMLIMIT_ERROR) {
    return 0;  // a dictionary liblzma will not allocate here; nothing to compare
  }
  if (ret != LZMA_OK) {
    std::fprintf(stderr, "liblzma result %d\n", static_cast<int>(ret));
    fault("accepted a stream that liblzma refuses");
  }
  if (std::memcmp(out, expected.data(), out_pos) != 0) {
    fault("output differs from liblzma's");
  }
  return 0;
}
