// What the fuzz targets share: their input format and one checked run of a
// decoder entry.
//
// An input is a 4-byte little-endian prefix followed by the stream: its low
// 20 bits are the output room; when its top bit is set, the CRC32 fields of
// the Stream Header, the first Block Header, the Index and the Stream Footer
// are first recomputed (over the bytes where they would lie), so that
// mutations of the fields they guard reach the code behind them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "xz/xz.h"

// A decoder's one-shot entry in the form of xz_decode_whole_length.
using fuzz_decode_entry = int (*)(const uint8_t* input, uint32_t input_size, uint8_t* output,
                                  uint32_t output_room, xz_error_callback callback,
                                  uint32_t* produced);

struct fuzz_case {
  uint32_t room;
  uint32_t stream_size;
  // Exactly the stream's bytes, so that a read past them is a report.
  std::unique_ptr<uint8_t[]> stream;
};

struct fuzz_run {
  int result;
  const char* message;  // the callback's text; null on success
  uint32_t produced;    // bytes written, on success
  // Guard bytes, the output room, guard bytes. The room starts as a fixed
  // pattern, the same in every run, so that runs compare byte for byte
  // whether they succeeded or not.
  std::vector<uint8_t> buffer;
};

// False when the input is too short to hold the prefix.
bool read_fuzz_case(const uint8_t* data, size_t size, fuzz_case& c);

// Runs entry on the case with a fresh 64 KiB heap. Stops the run (abort)
// when the decoder writes outside its room, keeps heap blocks after it
// returns, or calls the callback other than exactly once on failure, with
// one of its messages for damaged input.
fuzz_run run_fuzz_decoder(fuzz_decode_entry entry, const fuzz_case& c);

// The output room of a run.
const uint8_t* fuzz_output(const fuzz_run& run);

[[noreturn]] void fuzz_fault(const char* what);
