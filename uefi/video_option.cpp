// Grammar of the "video=efifb:" option.
//
// The text is a comma-separated list of items, read from left to right:
//   mode=N               a mode number (base 0: 0x.. hexadecimal, 0.. octal)
//   WxH[-rgb|-bgr|-D]    a resolution, optionally with a pixel format or a
//                        depth in bits (decimal numbers, a lower-case 'x')
//   auto, list
// An item counts only when it ends at a ',' or at the end of the text; any
// other item is skipped. Nothing is trimmed and the words are case-sensitive.
#include "uefi/video_option.h"

#include "boot/string_routines.h"
#include "uefi/efi.h"
#include "uefi/options.h"

namespace {

bool ends_item(char c) { return c == ',' || c == 0; }

bool is_decimal_digit(char c) { return (char_class_table[static_cast<uint8_t>(c)] & char_class_digit) != 0; }

uint32_t read_number(const char* text, const char** end, uint32_t base) {
  return static_cast<uint32_t>(parse_unsigned_number(text, end, base));
}

// "mode=N" at item; its end goes to end.
bool read_mode_item(const char* item, const char** end, uint32_t* mode) {
  if (!string_begins_with(item, "mode=")) return false;
  *mode = read_number(item + boot_strlen("mode="), end, 0);
  return ends_item(**end);
}

// A resolution at item, with its optional pixel format or depth.
bool read_resolution_item(const char* item, const char** end, video_request_record* request) {
  if (!is_decimal_digit(*item)) return false;
  const char* p;
  const uint32_t width = read_number(item, &p, 10);
  if (*p != 'x' || !is_decimal_digit(p[1])) return false;
  const uint32_t height = read_number(p + 1, &p, 10);

  int32_t pixel_format = -1;
  uint8_t depth = 0;
  if (*p == '-') {
    ++p;
    if (string_begins_with(p, "rgb")) {
      pixel_format = PixelRedGreenBlueReserved8BitPerColor;
      p += 3;
    } else if (string_begins_with(p, "bgr")) {
      pixel_format = PixelBlueGreenRedReserved8BitPerColor;
      p += 3;
    } else if (is_decimal_digit(*p)) {
      depth = static_cast<uint8_t>(read_number(p, &p, 10));
    } else {
      return false;
    }
  }
  if (!ends_item(*p)) return false;

  request->kind = video_request_resolution;
  request->mode_or_width = width;
  request->height = height;
  request->pixel_format = pixel_format;
  request->depth = depth;
  *end = p;
  return true;
}

// The item word alone at item.
bool read_word_item(const char* item, const char* word, const char** end) {
  const size_t length = boot_strlen(word);
  if (!string_begins_with(item, word) || !ends_item(item[length])) return false;
  *end = item + length;
  return true;
}

}  // namespace

extern "C" {

video_request_record video_request = {};

void parse_video_options(const char* text) {
  const char* p = text;
  while (*p != 0) {
    const char* end;
    uint32_t mode;
    video_request_record resolution;
    if (read_mode_item(p, &end, &mode)) {
      video_request.kind = video_request_mode;
      video_request.mode_or_width = mode;
    } else if (read_resolution_item(p, &end, &resolution)) {
      video_request.kind = resolution.kind;
      video_request.mode_or_width = resolution.mode_or_width;
      video_request.height = resolution.height;
      video_request.pixel_format = resolution.pixel_format;
      video_request.depth = resolution.depth;
    } else if (read_word_item(p, "auto", &end)) {
      video_request.kind = video_request_auto;
    } else if (read_word_item(p, "list", &end)) {
      video_request.kind = video_request_list;
    } else {
      end = p;
      while (!ends_item(*end)) ++end;
    }
    p = *end == ',' ? end + 1 : end;
  }
}

int string_begins_with(const char* string, const char* prefix) {
  return compare_bounded(string, prefix, boot_strlen(prefix)) == 0 ? 1 : 0;
}

}
