// One-shot .xz decoder: the only entry point of the decoder in the image.
#pragma once
#include <stdint.h>

extern "C" {
// Receives one message text when decoding fails.
typedef void (*xz_error_callback)(const char* message);

// Unpacks the single .xz stream at input (input_size bytes available; bytes
// after the Stream Footer are never read) straight to output. Nothing is
// written at or beyond output + output_room; a stream that needs more room is
// reported as corrupt. Returns 0 on success; on failure calls callback once
// with one of the decoder's messages and returns -1.
int xz_decode_whole(const uint8_t* input, uint32_t input_size, uint8_t* output,
                    uint32_t output_room, xz_error_callback callback);

#ifdef TAVIK_HOST
// Host tools only: xz_decode_whole that also stores, on success, the number
// of bytes written to output in *produced (left alone on failure).
int xz_decode_whole_length(const uint8_t* input, uint32_t input_size, uint8_t* output,
                           uint32_t output_room, xz_error_callback callback,
                           uint32_t* produced);
#endif
}
