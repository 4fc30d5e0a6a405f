// The unpacking driver and the fatal-error sink, with test doubles for the
// decoder, the character output and the endless wait (which here ends the
// test case by throwing), and a small payload of their own.
#include "boot/unpack.h"

#include <gtest/gtest.h>

#include <string>

#include "boot/boot_heap.h"
#include "xz/xz.h"

// Six stream bytes, then the unpacked size 0x12345678 least significant first.
asm(R"(
  .pushsection .rodata
  .globl payload_start
payload_start:
  .byte 0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00
  .byte 0x78, 0x56, 0x34, 0x12
  .globl payload_end
payload_end:
  .popsection
)");

namespace {

// Thrown in place of the endless wait, so that a halted boot returns control to the test.
struct Halted {};

// Everything printed through boot_putc, in order; each case clears it first.
std::string shown;

// The second behaviour never returns to the driver, because the callback throws; the third is what
// exercises the driver's own check of the result.
enum class Decoder { succeeds, reports_through_callback, fails_silently };
Decoder decoder_behaviour;

struct DecoderCall {
  const uint8_t* input;
  uint32_t input_size;
  uint8_t* output;
  uint32_t output_room;
  xz_error_callback callback;
  int count;
} decoder_call;

}  // namespace

extern "C" {

void boot_putc(char c) { shown += c; }

// Leaving by an exception keeps the [[noreturn]] promise, and unwinds through halt_with_message
// and its callers.
void boot_wait_forever() { throw Halted{}; }

int xz_decode_whole(const uint8_t* input, uint32_t input_size, uint8_t* output,
                    uint32_t output_room, xz_error_callback callback) {
  // The old count is read before the assignment replaces the record, so repeated calls add up.
  decoder_call = {input, input_size, output, output_room, callback, decoder_call.count + 1};
  switch (decoder_behaviour) {
    case Decoder::succeeds:
      return 0;
    case Decoder::reports_through_callback:
      // With halt_with_message as the callback, Halted passes through here and the return below is
      // not reached.
      callback("XZ decompressor ran out of memory");
      return -1;
    case Decoder::fails_silently:
      break;
  }
  return -1;
}

}  // extern "C"

namespace {

struct UnpackCase {
  const char* what;
  Decoder decoder;
  bool halts;
  const char* text;
};

// The first text is printed before the decoder runs, so it also opens the output of both failures;
// " done" appears only on success.
const UnpackCase unpack_cases[] = {
    {"success", Decoder::succeeds, false, "Uncompressing Tavik... done, booting the kernel.\n"},
    {"the decoder's message ends the boot", Decoder::reports_through_callback, true,
     "Uncompressing Tavik...\n\nXZ decompressor ran out of memory\n\n -- System halted"},
    {"a failure that reaches the driver ends the boot", Decoder::fails_silently, true,
     "Uncompressing Tavik...\n\ndecompressor returned an error\n\n -- System halted"},
};

TEST(UnpackPayload, TableOfCases) {
  for (const UnpackCase& c : unpack_cases) {
    SCOPED_TRACE(c.what);
    shown.clear();
    decoder_behaviour = c.decoder;
    // Clears the count too, so that the check for one call holds for each case by itself.
    decoder_call = {};
    // Values other than 0, so that a driver that reset the allocator's state would be noticed.
    heap_cursor = 0x5550;  // left as they are
    heap_live_count = 7;
    bool halted = false;
    try {
      // When the boot halts, the exception leaves before the return value is compared.
      EXPECT_EQ(unpack_payload(0x40008000, 0x500000, 0x510000, 0x8E0), 0);
    } catch (const Halted&) {
      halted = true;
    }
    EXPECT_EQ(halted, c.halts);
    EXPECT_EQ(shown, c.text);
    // Checked after failures as well: the driver stores these values before it calls the decoder.
    EXPECT_EQ(output_base, 0x40008000u);
    EXPECT_EQ(heap_start, 0x500000u);
    EXPECT_EQ(heap_end, 0x510000u);
    EXPECT_EQ(machine_type_number, 0x8E0u);
    EXPECT_EQ(heap_cursor, 0x5550u);
    EXPECT_EQ(heap_live_count, 7);
    // The whole payload, the unpacked size as the room, halt_with_message as
    // the callback, one call.
    EXPECT_EQ(decoder_call.count, 1);
    EXPECT_EQ(decoder_call.input, payload_start);
    // Six stream bytes and the four of the size word, which the decoder is given too.
    EXPECT_EQ(decoder_call.input_size, 10u);
    // Only compared, never written to: the decoder double leaves the output alone, so the address
    // need not exist on the host.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(decoder_call.output), 0x40008000u);
    // The bytes 78 56 34 12 read least significant first; the opposite order would give
    // 0x78563412.
    EXPECT_EQ(decoder_call.output_room, 0x12345678u);
    EXPECT_EQ(decoder_call.callback, &halt_with_message);
  }
}

struct HaltCase {
  const char* what;
  // A plain function pointer is enough, since the lambdas in the table capture nothing.
  void (*report)();
  const char* text;
};

const HaltCase halt_cases[] = {
    {"a message", [] { halt_with_message("XZ decompressor ran out of memory"); },
     "\n\nXZ decompressor ran out of memory\n\n -- System halted"},
    {"an empty message still shows the fixed texts", [] { halt_with_message(""); },
     "\n\n\n\n -- System halted"},
    {"division by zero", [] { report_division_by_zero(); },
     "\n\nAttempting division by 0!\n\n -- System halted"},
    {"buffer overflow, arguments ignored", [] { report_buffer_overflow(1, "x", 2.0); },
     "\n\ndetected buffer overflow\n\n -- System halted"},
};

TEST(HaltWithMessage, ShowsTheTextsAndWaits) {
  for (const HaltCase& c : halt_cases) {
    SCOPED_TRACE(c.what);
    shown.clear();
    // The exception proves that the wait was reached; the text it leaves behind is compared next.
    EXPECT_THROW(c.report(), Halted);
    EXPECT_EQ(shown, c.text);
  }
}

}  // namespace
