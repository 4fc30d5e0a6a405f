// Graphics output: the choice of the output and its mode, the screen record
// that describes it to the kernel, the mode listing and the timed key wait.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "uefi/efi.h"

// The screen record left for the kernel as a configuration table: 64 bytes,
// little-endian and packed (the words at 0x36 and 0x3A are not aligned).
// Bytes without a field of their own stay 0.
struct __attribute__((packed)) screen_record {
  uint8_t unused_00[0x0F];
  uint8_t screen_type;          // 0x0F: screen_type_firmware_frame_buffer
  uint8_t unused_10[2];
  uint16_t width;               // 0x12: pixels
  uint16_t height;              // 0x14: pixels
  uint16_t bits_per_pixel;      // 0x16
  uint32_t frame_buffer_low;    // 0x18: base address, low 32 bits
  uint32_t frame_buffer_size;   // 0x1C: bytes, line_length * height
  uint8_t unused_20[4];
  uint16_t line_length;         // 0x24: bytes
  uint8_t red_size;             // 0x26: bits
  uint8_t red_position;         // 0x27: number of the lowest bit
  uint8_t green_size;
  uint8_t green_position;
  uint8_t blue_size;
  uint8_t blue_position;
  uint8_t reserved_size;
  uint8_t reserved_position;    // 0x2D
  uint8_t unused_2e[4];
  uint16_t always_one;          // 0x32: 1
  uint8_t unused_34[2];
  uint32_t flags;               // 0x36: screen_flag_*
  uint32_t frame_buffer_high;   // 0x3A: base address, high 32 bits
  uint8_t unused_3e[2];
};
static_assert(sizeof(screen_record) == 64);
static_assert(offsetof(screen_record, screen_type) == 0x0F);
static_assert(offsetof(screen_record, width) == 0x12);
static_assert(offsetof(screen_record, bits_per_pixel) == 0x16);
static_assert(offsetof(screen_record, frame_buffer_low) == 0x18);
static_assert(offsetof(screen_record, frame_buffer_size) == 0x1C);
static_assert(offsetof(screen_record, line_length) == 0x24);
static_assert(offsetof(screen_record, red_size) == 0x26);
static_assert(offsetof(screen_record, reserved_position) == 0x2D);
static_assert(offsetof(screen_record, always_one) == 0x32);
static_assert(offsetof(screen_record, flags) == 0x36);
static_assert(offsetof(screen_record, frame_buffer_high) == 0x3A);

// A linear frame buffer that the firmware set up.
constexpr uint8_t screen_type_firmware_frame_buffer = 0x70;
// Set whenever the record describes an output.
constexpr uint32_t screen_flag_filled = 1u << 0;
// The frame buffer's base address has high bits (frame_buffer_high != 0).
constexpr uint32_t screen_flag_base_above_4gib = 1u << 1;

constexpr EFI_GUID screen_record_table_guid =
    EFI_GUID_OF(0xe03fc20a, 0x85dc, 0x406e, 0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95);

extern "C" {
// The record for the graphics step: create_screen_record_table()'s answer.
screen_record* obtain_screen_record();

// A new zero-filled record of EfiACPIReclaimMemory installed under
// screen_record_table_guid, or null (nothing left allocated or installed).
screen_record* create_screen_record_table();

// Removes the table and frees the record; nothing for null.
void release_screen_record_table(screen_record* record);

// Chooses a graphics output among the handles with the protocol gop_guid
// (handle_buffer_size bytes of handles as LocateHandle reported), changes
// its mode when video_request asks for another, and fills the record from
// the mode then in force. EFI_SUCCESS also when the requested mode could not
// be had; EFI_NOT_FOUND without a usable output; the status of the handle
// buffer's allocation or of LocateHandle; EFI_BAD_BUFFER_SIZE when
// LocateHandle reports more handles than the buffer holds; EFI_DEVICE_ERROR
// or EFI_UNSUPPORTED when the final mode has no sound mode record or does
// not fit the record. On failure the record stays zero.
EFI_STATUS configure_graphics_output(screen_record* record, EFI_GUID* gop_guid, UINTN handle_buffer_size);

// Bits per pixel of a format: 32 for every format but PixelBitMask; for
// PixelBitMask the span from the lowest to the highest bit set in any mask
// (0 when all masks are 0).
uint8_t pixel_depth_of_format(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask, uint32_t blue_mask,
                              uint32_t reserved_mask);

// The lowest set bit of mask and the span up to its highest; 0 and 0 for 0.
void mask_to_position_and_width(uint32_t mask, uint8_t* position, uint8_t* size);

// Waits for a key or for the time to run out: EFI_TIMEOUT, the status of
// ReadKeyStroke (the key in *key), EFI_UNSUPPORTED without console input, or
// the status of a failing CreateEvent, SetTimer or WaitForEvent. The timer
// is closed again on every return after its creation.
EFI_STATUS wait_for_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY* key);
}
