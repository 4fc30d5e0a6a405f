/*
 * Turns raw fuzzer bytes into a decoding case and runs a decoder entry on it under common checks.
 * read_fuzz_case splits a 4-byte prefix from the stream and can recompute its checksums;
 * run_fuzz_decoder then decodes into a patterned room between two guard areas and aborts through
 * fuzz_fault when a rule is broken. The boot heap's globals and the callback record are shared
 * state that each run resets, so runs must follow one another, not overlap.
 */
#include "xz/fuzz/fuzz_support.h"

#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boot/boot_heap.h"

namespace {

constexpr size_t guard_size = 64;
constexpr uint8_t guard_byte = 0xA5;

alignas(8) uint8_t heap_window[64 * 1024];
int callback_calls;
const char* callback_message;

void record_message(const char* message) {
  ++callback_calls;
  callback_message = message;
}

// Compares whole texts, so a decoder message worded differently counts as a fault.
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

// Makes altered header fields match their CRCs again, so that decoding can get beyond the checksum
// tests. Parts that the stream is too short to hold are left alone.
void repair_header_crcs(std::vector<uint8_t>& s) {
  if (s.size() < 12) {
    return;
  }
  put_le32(&s[8], crc32_of(&s[6], 2));
  if (s.size() > 12 && s[12] != 0x00) {
    // A size byte of 2 means a 12-byte header, with its CRC at s[20].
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
  // Computed in 64 bits: a stored 0xffffffff would wrap to 0 in 32 bits and pass the test below.
  const uint64_t index_size =
      (uint64_t{s[footer + 4]} | uint64_t{s[footer + 5]} << 8 | uint64_t{s[footer + 6]} << 16 |
       uint64_t{s[footer + 7]} << 24) * 4 + 4;
  if (index_size <= footer - 12) {
    const size_t index = footer - static_cast<size_t>(index_size);
    put_le32(&s[footer - 4], crc32_of(&s[index], static_cast<size_t>(index_size) - 4));
  }
}

}  // namespace

bool read_fuzz_case(const uint8_t* data, size_t size, fuzz_case& c) {
  if (size < 4 || size - 4 > 0xffffffffu) {
    return false;
  }
  const uint32_t prefix =
      data[0] | (uint32_t{data[1]} << 8) | (uint32_t{data[2]} << 16) | (uint32_t{data[3]} << 24);
  std::vector<uint8_t> input(data + 4, data + size);
  if ((prefix & 0x80000000u) != 0) {
    repair_header_crcs(input);
  }
  // The prefix 0x80000010 asks for repair and a room of 16 bytes.
  c.room = prefix % (1u << 20);
  c.stream_size = static_cast<uint32_t>(input.size());
  c.stream.reset(new uint8_t[c.stream_size]);
  std::copy(input.begin(), input.end(), c.stream.get());
  return true;
}

fuzz_run run_fuzz_decoder(fuzz_decode_entry entry, const fuzz_case& c) {
  fuzz_run run{};
  run.buffer.assign(c.room + 2 * guard_size, guard_byte);
  uint8_t* const out = run.buffer.data() + guard_size;
  // The pattern repeats every 256 bytes; copied a block at a time, which
  // costs far less than a byte loop under the fuzzer's instrumentation.
  uint8_t pattern[4096];
  for (uint32_t i = 0; i < sizeof(pattern); ++i) {
    // The same pattern on every run lets callers compare whole rooms, unwritten bytes included.
    pattern[i] = static_cast<uint8_t>(i * 167 + 11);
  }
  for (uint32_t at = 0; at < c.room; at += sizeof(pattern)) {
    std::memcpy(out + at, pattern, std::min<size_t>(sizeof(pattern), c.room - at));
  }
  heap_start = reinterpret_cast<uintptr_t>(heap_window);
  heap_end = heap_start + sizeof(heap_window);
  heap_cursor = 0;
  heap_live_count = 0;
  callback_calls = 0;
  callback_message = nullptr;

  run.result = entry(c.stream.get(), c.stream_size, out, c.room, record_message, &run.produced);
  run.message = callback_message;

  for (size_t i = 0; i < guard_size; ++i) {
    if (run.buffer[i] != guard_byte || run.buffer[guard_size + c.room + i] != guard_byte) {
      fuzz_fault("write outside the output room");
    }
  }
  if (heap_live_count != 0) {
    fuzz_fault("heap blocks left live");
  }
  if (run.result != 0) {
    // The call count is tested before the text, so a null message from a missing call never
    // reaches strcmp.
    if (run.result != -1 || callback_calls != 1 || !is_decoder_message(callback_message)) {
      fuzz_fault("failure not reported as exactly one decoder message");
    }
  } else if (callback_calls != 0) {
    fuzz_fault("callback called on success");
  }
  return run;
}

// Points into run's own buffer, so it is valid only while run lives.
const uint8_t* fuzz_output(const fuzz_run& run) { return run.buffer.data() + guard_size; }

void fuzz_fault(const char* what) {
  std::fprintf(stderr, "fuzz target: %s\n", what);
  std::abort();
}
