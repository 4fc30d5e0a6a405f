// Grammar of the "video=efifb:" option: the graphics mode that the command
// line asks for.
#pragma once
#include <stdint.h>

enum video_request_kind : uint32_t {
  video_request_none = 0,
  video_request_mode = 1,        // a mode number
  video_request_resolution = 2,  // width, height, pixel format, depth
  video_request_auto = 3,
  video_request_list = 4,
};

// What the command line asks for; an accepted item writes only the fields
// that it names.
struct video_request_record {
  uint32_t kind;           // video_request_kind
  uint32_t mode_or_width;  // the mode number, or the width in pixels
  uint32_t height;         // pixels
  int32_t pixel_format;    // -1 any, 0 red-green-blue, 1 blue-green-red
  uint8_t depth;           // bits per pixel, 0 any
};

extern "C" {
// All zero at load: no request.
extern video_request_record video_request;

// Reads the comma-separated items of the text after "efifb:" into
// video_request; an item that fits no form is skipped.
void parse_video_options(const char* text);

// 1 when string starts with prefix, else 0.
int string_begins_with(const char* string, const char* prefix);
}
