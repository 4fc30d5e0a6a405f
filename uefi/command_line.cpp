// The kernel command line from the loaded image's load options: UTF-16 text
// that the boot manager or shell passes, measured as it is, converted to
// UTF-8 and cut back to whole arguments when it would reach 1024 bytes.
#include "uefi/command_line.h"

#include "uefi/console.h"
#include "uefi/entry.h"
#include "uefi/measure.h"
#include "uefi/options.h"
#include "uefi/print.h"

namespace {

// A line reaching this many bytes of UTF-8 is cut.
constexpr uint32_t command_line_limit = 1024;

bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Bytes of UTF-8 of the units before the first line feed or NUL, as the print
// engine writes them (an unpaired surrogate as the 3 bytes of U+FFFD, a high
// surrogate as the last unit not at all). When the count reaches the limit,
// the length before the last white space outside quotes, after a message.
uint32_t command_line_length(const CHAR16* units, uint32_t unit_count) {
  uint32_t length = 0;
  uint32_t safe_length = 0;  // before the last white space outside quotes
  bool quoted = false;
  for (uint32_t i = 0; i < unit_count; ++i) {
    const uint32_t unit = units[i];
    if (unit < 0x80) {
      if (unit == '\n' || unit == 0) break;
      if (unit == '"') {
        quoted = !quoted;
      } else if (!quoted && (char_class_table[unit] & char_class_space)) {
        safe_length = length;
      }
      length += 1;
    } else if (unit < 0x800) {
      length += 2;
    } else if (!is_high_surrogate(unit)) {
      length += 3;
    } else if (i + 1 == unit_count) {
      break;
    } else if (is_low_surrogate(units[i + 1])) {
      length += 4;
      ++i;
    } else {
      length += 3;
    }
    if (length >= command_line_limit) {
      stub_log("\x01" "3ERROR: Command line is too long: truncated to %d bytes\n", static_cast<int>(safe_length));
      return safe_length;
    }
  }
  return length;
}

EFI_STATUS parse_or_free(const char* options, char* line) {
  const EFI_STATUS status = parse_command_line_options(options);
  if (status != EFI_SUCCESS) {
    stub_log("\x01" "3ERROR: Failed to parse options\n");
    system_table->BootServices->FreePool(line);
  }
  return status;
}

}  // namespace

extern "C" {

const char builtin_command_line[] = "";

EFI_STATUS fetch_and_parse_command_line(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, char** command_line) {
  uint32_t size;
  char* const line = load_options_to_command_line(loaded_image, &size);
  if (line == nullptr) {
    stub_log("\x01" "3ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS status;
  if (line[0] == 0) {
    status = parse_or_free(builtin_command_line, line);
    if (status != EFI_SUCCESS) return status;
  }
  status = parse_or_free(line, line);
  if (status != EFI_SUCCESS) return status;
  *command_line = line;
  return EFI_SUCCESS;
}

char* load_options_to_command_line(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, uint32_t* size) {
  const uint32_t options_size = loaded_image->LoadOptionsSize;
  const CHAR16* const options = static_cast<const CHAR16*>(loaded_image->LoadOptions);
  // All of the options are measured, also what lies behind the end of the
  // line or is cut; the result is the measurement's own business.
  if (options_size != 0 && options != nullptr) {
    extend_pcr_with_tagged_event(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(options)), options_size,
                                 measured_event_load_options);
  }

  const uint32_t length = options != nullptr ? command_line_length(options, options_size / 2) : 0;
  void* buffer = nullptr;
  if (system_table->BootServices->AllocatePool(EfiLoaderData, length + 1, &buffer) != EFI_SUCCESS) return nullptr;
  char* const line = static_cast<char*>(buffer);
  format_to_buffer(line, length + 1, "%.*ls", static_cast<int>(length), options);
  *size = length + 1;
  return line;
}

void adjust_load_options_hook(void** load_options, uint32_t* load_options_size) {
  (void)load_options;
  (void)load_options_size;
}

}
