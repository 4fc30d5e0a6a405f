/*
 * Makes XZ test inputs in two ways: by running the xz tool on temporary files, and by assembling
 * Streams field by field with CRCs computed here. Hand-built Streams start from a filter body and
 * LZMA2 chunks, which build_stream wraps in headers, Index and Footer, optionally with chosen
 * fields damaged. Two wrappers run the one-shot decoder and collect its result and message through
 * a file-level string. The fixture sets the global heap variables and builds the CRC table before
 * each test.
 */
#include "xz/tests/xz_test_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <utility>

#include "boot/boot_heap.h"

const char* const message_corrupt = "XZ-compressed data is corrupt";
const char* const message_unsupported =
    "Input was encoded with settings that are not supported by this XZ decoder";
const char* const message_bad_magic = "Input is not in the XZ format (wrong magic bytes)";

void xz_test::SetUp() {
  use_heap(64 * 1024);
  crc32_build_table();
}

// Replaces the heap's backing memory, so a fixture may call it again for a larger size, but only
// while no block is in use: earlier pointers die with the old buffer.
void xz_test::use_heap(size_t size) {
  heap_buffer.assign(size, 0);
  heap_start = reinterpret_cast<uintptr_t>(heap_buffer.data());
  heap_end = heap_start + size;
  heap_cursor = 0;
  heap_live_count = 0;
}

bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

namespace {

void write_file(const std::string& path, const bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The callback receives only the message and no context pointer, so the text has to pass through a
// variable outside the call.
std::string captured_message;
void capture_message(const char* message) { captured_message = message; }

void put_varint(bytes& out, uint64_t value) {
  const bytes encoded = varint(value);
  out.insert(out.end(), encoded.begin(), encoded.end());
}

void put_le32(bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

}  // namespace

// Seven bits per byte, lowest first, with the top bit set on all but the last. 300 gives 0xAC
// 0x02, and 0 still gives one byte.
bytes varint(uint64_t value) {
  bytes out;
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
  return out;
}

bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// The options go unquoted into a shell command, so one string can carry several switches. A
// failing command is reported as a test failure, yet whatever it wrote is still returned.
bytes xz_compress(const bytes& data, const std::string& options) {
  char dir_template[] = "/tmp/xz-test-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const std::string in = std::string(dir) + "/in";
  const std::string out = std::string(dir) + "/out";
  write_file(in, data);
  const std::string command = "xz -c -q " + options + " " + in + " > " + out;
  const int status = std::system(command.c_str());
  bytes result = read_file(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  // rmdir removes only an empty directory, so both files must go first.
  rmdir(dir);
  if (status != 0) {
    ADD_FAILURE() << "failed: " << command;
  }
  return result;
}

bytes xz_decompress(const bytes& stream, const std::string& options) {
  return xz_compress(stream, "-d " + options);
}

bytes sample_payload(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes out;
  out.reserve(size);
  static const char* const words[] = {"boot ", "image ", "kernel ", "window ", "chunk ",
                                      "match ", "literal ", "stream ", "\n"};
  while (out.size() < size) {
    const uint32_t kind = rng() % 4;
    // Counts loop steps, not bytes: a text step appends a whole word, so the output can overshoot
    // and is cut at the end.
    const size_t length = 64 + rng() % 4096;
    for (size_t i = 0; i < length && out.size() < size; ++i) {
      switch (kind) {
        case 0: {  // ARM words, many of them BL with condition AL
          // Zero bytes first bring the output to a multiple of four, because the ARM filter looks
          // at aligned words only.
          if ((out.size() & 3) != 0) {
            out.push_back(0);
            break;
          }
          const uint32_t word = (rng() % 3 == 0) ? (0xEB000000u | (rng() % 4096))
                                                 : (0xE1A00000u | (rng() % 64));
          for (int b = 0; b < 4; ++b) {
            out.push_back(static_cast<uint8_t>(word >> (8 * b)));
          }
          i += 3;
          break;
        }
        case 1: {  // text
          for (const char* w = words[rng() % 9]; *w != '\0'; ++w) {
            out.push_back(static_cast<uint8_t>(*w));
          }
          break;
        }
        case 2:  // incompressible
          out.push_back(static_cast<uint8_t>(rng()));
          break;
        default:  // runs
          out.push_back(static_cast<uint8_t>(length));
          break;
      }
    }
  }
  out.resize(size);
  return out;
}

// Works bit by bit without a table, so expected values do not depend on crc32_build_table. Empty
// input gives 0.
uint32_t reference_crc32(const uint8_t* data, size_t size) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < size; ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) {
      c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0);
    }
  }
  return ~c;
}

whole_result decode_whole_into(const uint8_t* input, uint32_t input_size, uint8_t* output,
                               uint32_t room) {
  captured_message.clear();
  whole_result r;
  r.result = xz_decode_whole(input, input_size, output, room, capture_message);
  r.message = captured_message;
  return r;
}

whole_result decode_whole(const bytes& input, uint32_t room) {
  // The whole room is returned, not just the part written; untouched bytes stay 0.
  bytes output(room, 0);
  whole_result r =
      decode_whole_into(input.data(), static_cast<uint32_t>(input.size()), output.data(), room);
  r.output = std::move(output);
  return r;
}

bytes lzma2_header_body(uint8_t dictionary_byte) { return {0x00, 0x21, 0x01, dictionary_byte}; }

// The first byte holds the filter count minus one, so 0x01 announces two filters. ARM comes first,
// with a property size of 0.
bytes arm_lzma2_header_body(uint8_t dictionary_byte) {
  return {0x01, 0x07, 0x00, 0x21, 0x01, dictionary_byte};
}

bytes stream_header(uint8_t check_type) {
  bytes out = {0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, check_type};
  put_le32(out, reference_crc32(out.data() + 6, 2));
  return out;
}

bytes block_header(const bytes& header_body) {
  bytes header = {0};
  header.insert(header.end(), header_body.begin(), header_body.end());
  while (header.size() % 4 != 0) {
    header.push_back(0);
  }
  // The size byte counts the CRC too and must be set before the CRC is taken over it. A four-byte
  // body pads to 8, so (8 + 4) / 4 - 1 = 2, meaning 12 bytes.
  header[0] = static_cast<uint8_t>((header.size() + 4) / 4 - 1);
  put_le32(header, reference_crc32(header.data(), header.size()));
  return header;
}

// Damage to the Index and Footer fields goes in before their CRCs are computed, so the CRCs still
// match and the decoder has to notice the field itself.
bytes build_stream(uint8_t check_type, const std::vector<block_spec>& blocks,
                   const stream_damage& damage) {
  bytes out = stream_header(check_type);

  struct record {
    uint64_t unpadded;
    uint64_t uncompressed;
  };
  std::vector<record> records;
  for (const block_spec& b : blocks) {
    const bytes header = block_header(b.header_body);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), b.data.begin(), b.data.end());
    // Padding stays out of this size: a 12-byte header, 5 data bytes and a 4-byte CRC32 record 21,
    // though the Block takes 24.
    uint64_t unpadded = header.size() + b.data.size();
    for (size_t i = b.data.size(); i % 4 != 0; ++i) {
      out.push_back(damage.block_padding_byte);
    }
    if (check_type == 1) {
      put_le32(out, reference_crc32(b.uncompressed.data(), b.uncompressed.size()));
      unpadded += 4;
    }
    records.push_back({unpadded, b.uncompressed.size()});
  }
  if (!records.empty()) {
    records[0].unpadded += damage.unpadded_delta;
    records[0].uncompressed += damage.uncompressed_delta;
  }
  // Swapping follows the deltas, so with both in use the altered record ends up second.
  if (damage.swap_records && records.size() >= 2) {
    std::swap(records[0], records[1]);
  }

  bytes index = {0x00};
  put_varint(index, records.size() + damage.index_records_delta);
  for (const record& r : records) {
    put_varint(index, r.unpadded);
    put_varint(index, r.uncompressed);
  }
  while (index.size() % 4 != 0) {
    index.push_back(damage.index_padding_byte);
  }
  put_le32(index, reference_crc32(index.data(), index.size()));
  out.insert(out.end(), index.begin(), index.end());

  bytes footer;
  put_le32(footer, static_cast<uint32_t>(index.size() / 4 - 1 + damage.backward_size_delta));
  footer.push_back(damage.footer_flags_byte);
  // 0xff means the header's check type is repeated.
  footer.push_back(damage.footer_check_type == 0xff ? check_type : damage.footer_check_type);
  bytes footer_crc;
  put_le32(footer_crc, reference_crc32(footer.data(), footer.size()));
  out.insert(out.end(), footer_crc.begin(), footer_crc.end());
  out.insert(out.end(), footer.begin(), footer.end());
  out.push_back('Y');
  out.push_back('Z');
  return out;
}

// A chunk stores its size minus one in 16 bits, hence the 65536 limit. 140000 bytes become 65536,
// 65536 and 8928, the last with size bytes 0x22 0xDF. Only the first chunk resets the dictionary;
// empty data leaves just the end marker.
bytes stored_lzma2(const bytes& data) {
  bytes out;
  for (size_t at = 0; at < data.size(); at += 65536) {
    const size_t n = std::min<size_t>(65536, data.size() - at);
    out.push_back(at == 0 ? 0x01 : 0x02);
    out.push_back(static_cast<uint8_t>((n - 1) >> 8));
    out.push_back(static_cast<uint8_t>(n - 1));
    out.insert(out.end(), data.begin() + static_cast<long>(at),
               data.begin() + static_cast<long>(at + n));
  }
  out.push_back(0x00);
  return out;
}

bytes raw_lzma2(const bytes& data, const std::string& options) {
  return xz_compress(data, "--format=raw " + options);
}
