// Graphics output and the screen record.
//
// The output is the first graphics output tagged as a console-out device,
// else the first one at all, among those whose current mode is usable: a
// pixel format with a frame buffer (red-green-blue, blue-green-red or a bit
// mask) whose numbers the record holds without truncation. Its mode changes
// only when the "video=efifb:" request asks for another usable mode; the
// record then describes the mode in force.
//
// The firmware's numbers are checked before they are used: a mode record
// without information or with a short information block is refused, and so
// is a mode whose width, height or line length exceed the record's 16-bit
// fields or whose frame buffer would end past the 64-bit address space.
#include "uefi/graphics.h"

#include "boot/string_routines.h"
#include "uefi/console.h"
#include "uefi/entry.h"
#include "uefi/memory.h"
#include "uefi/video_option.h"

namespace {

typedef EFI_GRAPHICS_OUTPUT_PROTOCOL output_protocol;
typedef EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_information;

constexpr uint32_t list_wait_microseconds = 10000000;
// The timer counts in units of 100 ns.
constexpr uint64_t timer_units_per_microsecond = 10;
// Width, height and line length are 16-bit fields of the record.
constexpr uint64_t record_field_limit = 0xFFFF;
constexpr uint32_t handle_size_shift = 2;
static_assert(sizeof(EFI_HANDLE) == 1u << handle_size_shift);

// Number of the lowest and of the highest set bit of a mask that is not 0.
uint32_t lowest_bit(uint32_t mask) {
  uint32_t n = 0;
  while ((mask & (1u << n)) == 0) ++n;
  return n;
}

uint32_t highest_bit(uint32_t mask) {
  uint32_t n = 31;
  while ((mask & (1u << n)) == 0) --n;
  return n;
}

bool format_is_usable(uint32_t pixel_format) {
  return pixel_format == PixelRedGreenBlueReserved8BitPerColor ||
         pixel_format == PixelBlueGreenRedReserved8BitPerColor || pixel_format == PixelBitMask;
}

// Bit sizes and positions of the four channels, and their sum.
struct pixel_layout {
  uint8_t red_size, red_position;
  uint8_t green_size, green_position;
  uint8_t blue_size, blue_position;
  uint8_t reserved_size, reserved_position;
  uint32_t bits_per_pixel;
};

// The layout of a usable format.
pixel_layout layout_of(const mode_information& info) {
  pixel_layout layout;
  if (info.PixelFormat == PixelBitMask) {
    const EFI_PIXEL_BITMASK& masks = info.PixelInformation;
    mask_to_position_and_width(masks.RedMask, &layout.red_position, &layout.red_size);
    mask_to_position_and_width(masks.GreenMask, &layout.green_position, &layout.green_size);
    mask_to_position_and_width(masks.BlueMask, &layout.blue_position, &layout.blue_size);
    mask_to_position_and_width(masks.ReservedMask, &layout.reserved_position, &layout.reserved_size);
    layout.bits_per_pixel = static_cast<uint32_t>(layout.red_size) + layout.green_size + layout.blue_size +
                            layout.reserved_size;
    return layout;
  }
  const bool red_first = info.PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
  layout.red_size = layout.green_size = layout.blue_size = layout.reserved_size = 8;
  layout.red_position = red_first ? 0 : 16;
  layout.green_position = 8;
  layout.blue_position = red_first ? 16 : 0;
  layout.reserved_position = 24;
  layout.bits_per_pixel = 32;
  return layout;
}

// Bytes per line of a usable format, exact (a 64-bit product).
uint64_t line_length_of(const mode_information& info, uint32_t bits_per_pixel) {
  return (static_cast<uint64_t>(info.PixelsPerScanLine) * bits_per_pixel) >> 3;
}

enum class mode_verdict { usable, unusable_format, too_large };

mode_verdict judge_mode(const mode_information& info) {
  if (!format_is_usable(info.PixelFormat)) return mode_verdict::unusable_format;
  if (info.HorizontalResolution > record_field_limit || info.VerticalResolution > record_field_limit) {
    return mode_verdict::too_large;
  }
  if (line_length_of(info, layout_of(info).bits_per_pixel) > record_field_limit) return mode_verdict::too_large;
  return mode_verdict::usable;
}

uint8_t depth_of(const mode_information& info) {
  const EFI_PIXEL_BITMASK& masks = info.PixelInformation;
  return pixel_depth_of_format(info.PixelFormat, masks.RedMask, masks.GreenMask, masks.BlueMask,
                               masks.ReservedMask);
}

void log_invalid_mode_record() { stub_log("\x01" "3ERROR: Graphics output has an invalid mode record\n"); }

void log_mode_too_large() { stub_log("\x01" "3ERROR: Graphics mode does not fit the screen record\n"); }

// The information of the output's current mode, or null when its mode
// record is unsound: missing, without information or with a block shorter
// than the structure.
const mode_information* current_mode_information(const output_protocol* output) {
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode = output->Mode;
  if (mode == nullptr || mode->Info == nullptr || mode->SizeOfInfo < sizeof(mode_information)) return nullptr;
  return mode->Info;
}

// QueryMode into *info; the firmware's block is freed once read. False when
// the query fails or answers without a whole information block.
bool query_mode(output_protocol* output, uint32_t mode_number, mode_information* info) {
  UINTN size = 0;
  mode_information* answer = nullptr;
  if (output->QueryMode(output, mode_number, &size, &answer) != EFI_SUCCESS || answer == nullptr) return false;
  const bool whole = size >= sizeof(mode_information);
  if (whole) boot_memcpy(info, answer, sizeof *info);
  system_table->BootServices->FreePool(answer);
  return whole;
}

// The first usable output tagged as a console-out device, else the first
// usable one, or null.
output_protocol* choose_output(EFI_HANDLE* handles, uint32_t count, EFI_GUID* gop_guid) {
  EFI_BOOT_SERVICES* const boot = system_table->BootServices;
  output_protocol* first_usable = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    void* interface = nullptr;
    if (handle_protocol_interface(handles[i], *gop_guid, &interface) != EFI_SUCCESS) continue;
    output_protocol* output = static_cast<output_protocol*>(interface);
    const mode_information* info = current_mode_information(output);
    if (info == nullptr) {
      log_invalid_mode_record();
      continue;
    }
    const mode_verdict verdict = judge_mode(*info);
    if (verdict == mode_verdict::too_large) log_mode_too_large();
    if (verdict != mode_verdict::usable) continue;

    EFI_GUID console_out_guid = EFI_CONSOLE_OUT_DEVICE_GUID;
    void* tag = nullptr;
    if (boot->HandleProtocol(handles[i], &console_out_guid, &tag) == EFI_SUCCESS) return output;
    if (first_usable == nullptr) first_usable = output;
  }
  return first_usable;
}

uint32_t target_for_mode_number(output_protocol* output, uint32_t requested) {
  const uint32_t current = output->Mode->Mode;
  if (requested == current) return current;
  if (requested >= output->Mode->MaxMode) {
    stub_log("\x01" "3ERROR: Requested mode is invalid\n");
    return current;
  }
  mode_information info;
  if (!query_mode(output, requested, &info)) {
    stub_log("\x01" "3ERROR: Couldn't get mode information\n");
    return current;
  }
  const mode_verdict verdict = judge_mode(info);
  if (verdict == mode_verdict::unusable_format) {
    stub_log("\x01" "3ERROR: Invalid PixelFormat\n");
    return current;
  }
  if (verdict == mode_verdict::too_large) {
    log_mode_too_large();
    return current;
  }
  return requested;
}

bool matches_resolution_request(const mode_information& info) {
  const video_request_record& request = video_request;
  return info.HorizontalResolution == request.mode_or_width && info.VerticalResolution == request.height &&
         (request.pixel_format == -1 || static_cast<uint32_t>(request.pixel_format) == info.PixelFormat) &&
         (request.depth == 0 || request.depth == depth_of(info));
}

uint32_t target_for_resolution(output_protocol* output, const mode_information& current_info) {
  const uint32_t current = output->Mode->Mode;
  if (matches_resolution_request(current_info)) return current;
  const uint32_t modes = output->Mode->MaxMode;
  for (uint32_t m = 0; m < modes; ++m) {
    mode_information info;
    if (m == current || !query_mode(output, m, &info) || judge_mode(info) != mode_verdict::usable) continue;
    if (matches_resolution_request(info)) return m;
  }
  stub_log("\x01" "3ERROR: Couldn't find requested mode\n");
  return current;
}

// The usable mode of the largest area, of those the greatest depth, the
// earliest of those; the current mode wins every tie. Usable modes are at
// most 0xFFFF pixels in each direction, so the areas do not wrap.
uint32_t target_for_auto(output_protocol* output, const mode_information& current_info) {
  uint32_t best = output->Mode->Mode;
  uint32_t best_area = current_info.HorizontalResolution * current_info.VerticalResolution;
  uint8_t best_depth = depth_of(current_info);
  const uint32_t modes = output->Mode->MaxMode;
  for (uint32_t m = 0; m < modes; ++m) {
    mode_information info;
    if (m == output->Mode->Mode || !query_mode(output, m, &info) || judge_mode(info) != mode_verdict::usable) {
      continue;
    }
    const uint32_t area = info.HorizontalResolution * info.VerticalResolution;
    const uint8_t depth = depth_of(info);
    if (area > best_area || (area == best_area && depth > best_depth)) {
      best = m;
      best_area = area;
      best_depth = depth;
    }
  }
  return best;
}

// Lists the modes, then waits for a key for up to 10 seconds.
void list_modes(output_protocol* output) {
  const uint32_t current = output->Mode->Mode;
  const uint32_t modes = output->Mode->MaxMode;
  stub_log("Available graphics modes are 0-%u\n", modes - 1);
  console_write_utf8("  * = current mode\n  - = unusable mode\n");
  for (uint32_t m = 0; m < modes; ++m) {
    mode_information info;
    if (!query_mode(output, m, &info)) continue;
    const char* format_name = "xxx";
    uint32_t depth = 0;
    if (info.PixelFormat == PixelRedGreenBlueReserved8BitPerColor) {
      format_name = "rgb";
    } else if (info.PixelFormat == PixelBlueGreenRedReserved8BitPerColor) {
      format_name = "bgr";
    } else if (info.PixelFormat == PixelBitMask) {
      format_name = "";
      depth = depth_of(info);
    } else if (info.PixelFormat == PixelBltOnly) {
      format_name = "blt";
    }
    stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", m, m == current ? '*' : ' ',
             judge_mode(info) == mode_verdict::usable ? ' ' : '-', info.HorizontalResolution,
             info.VerticalResolution, format_name, depth);
  }
  console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");

  EFI_INPUT_KEY key;
  const EFI_STATUS status = wait_for_key_or_timeout(list_wait_microseconds, &key);
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    stub_log("\x01" "3ERROR: Unable to read key, continuing in 10 seconds\n");
    system_table->BootServices->Stall(list_wait_microseconds);
  }
}

// The mode that the request asks for, or the current one.
uint32_t target_mode(output_protocol* output, const mode_information& current_info) {
  const uint32_t kind = video_request.kind;
  if (kind == video_request_mode) return target_for_mode_number(output, video_request.mode_or_width);
  if (kind == video_request_resolution) return target_for_resolution(output, current_info);
  if (kind == video_request_auto) return target_for_auto(output, current_info);
  if (kind == video_request_list) list_modes(output);
  return output->Mode->Mode;
}

// Fills the record from the output's mode record as it stands, in one pass
// once every number has been checked.
EFI_STATUS fill_screen_record(screen_record* record, const output_protocol* output) {
  const mode_information* info = current_mode_information(output);
  if (info == nullptr) {
    log_invalid_mode_record();
    return EFI_DEVICE_ERROR;
  }
  const mode_verdict verdict = judge_mode(*info);
  if (verdict == mode_verdict::unusable_format) {
    stub_log("\x01" "3ERROR: Invalid PixelFormat\n");
    return EFI_UNSUPPORTED;
  }
  const pixel_layout layout = layout_of(*info);
  const uint16_t width = static_cast<uint16_t>(info->HorizontalResolution);
  const uint16_t height = static_cast<uint16_t>(info->VerticalResolution);
  const uint16_t line_length = static_cast<uint16_t>(line_length_of(*info, layout.bits_per_pixel));
  const uint32_t size = static_cast<uint32_t>(line_length) * height;
  const uint64_t base = output->Mode->FrameBufferBase;
  if (verdict == mode_verdict::too_large || base + size < base) {
    log_mode_too_large();
    return EFI_UNSUPPORTED;
  }

  const uint32_t base_high = static_cast<uint32_t>(base >> 32);
  record->screen_type = screen_type_firmware_frame_buffer;
  record->width = width;
  record->height = height;
  record->frame_buffer_low = static_cast<uint32_t>(base);
  record->frame_buffer_high = base_high;
  record->always_one = 1;
  record->red_size = layout.red_size;
  record->red_position = layout.red_position;
  record->green_size = layout.green_size;
  record->green_position = layout.green_position;
  record->blue_size = layout.blue_size;
  record->blue_position = layout.blue_position;
  record->reserved_size = layout.reserved_size;
  record->reserved_position = layout.reserved_position;
  record->bits_per_pixel = static_cast<uint16_t>(layout.bits_per_pixel);
  record->line_length = line_length;
  record->frame_buffer_size = size;
  record->flags = screen_flag_filled | (base_high != 0 ? screen_flag_base_above_4gib : 0);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" {

screen_record* obtain_screen_record() { return create_screen_record_table(); }

screen_record* create_screen_record_table() {
  void* buffer = nullptr;
  if (system_table->BootServices->AllocatePool(EfiACPIReclaimMemory, sizeof(screen_record), &buffer) !=
      EFI_SUCCESS) {
    return nullptr;
  }
  boot_memset(buffer, 0, sizeof(screen_record));
  if (install_table_record(screen_record_table_guid, buffer, sizeof(screen_record)) != EFI_SUCCESS) return nullptr;
  return static_cast<screen_record*>(buffer);
}

void release_screen_record_table(screen_record* record) {
  if (record == nullptr) return;
  EFI_BOOT_SERVICES* const boot = system_table->BootServices;
  EFI_GUID guid = screen_record_table_guid;
  boot->InstallConfigurationTable(&guid, nullptr);
  boot->FreePool(record);
}

EFI_STATUS configure_graphics_output(screen_record* record, EFI_GUID* gop_guid, UINTN handle_buffer_size) {
  EFI_BOOT_SERVICES* const boot = system_table->BootServices;
  void* buffer = nullptr;
  EFI_STATUS status = boot->AllocatePool(EfiLoaderData, handle_buffer_size, &buffer);
  if (status != EFI_SUCCESS) return status;
  EFI_HANDLE* const handles = static_cast<EFI_HANDLE*>(buffer);

  UINTN size = handle_buffer_size;
  status = boot->LocateHandle(ByProtocol, gop_guid, nullptr, &size, handles);
  if (status != EFI_SUCCESS) {
    boot->FreePool(buffer);
    return status;
  }
  // Handles past the buffer were never written into it.
  if (size > handle_buffer_size) {
    stub_log("\x01" "3ERROR: Graphics handle buffer size is invalid\n");
    boot->FreePool(buffer);
    return EFI_BAD_BUFFER_SIZE;
  }

  output_protocol* const output = choose_output(handles, size >> handle_size_shift, gop_guid);
  if (output == nullptr) {
    boot->FreePool(buffer);
    return EFI_NOT_FOUND;
  }

  mode_information current_info;
  boot_memcpy(&current_info, output->Mode->Info, sizeof current_info);
  const uint32_t current = output->Mode->Mode;
  const uint32_t target = target_mode(output, current_info);
  if (target != current && output->SetMode(output, target) != EFI_SUCCESS) {
    stub_log("\x01" "3ERROR: Failed to set requested mode\n");
  }

  status = fill_screen_record(record, output);
  boot->FreePool(buffer);
  return status;
}

uint8_t pixel_depth_of_format(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask, uint32_t blue_mask,
                              uint32_t reserved_mask) {
  if (pixel_format != PixelBitMask) return 32;
  const uint32_t mask = red_mask | green_mask | blue_mask | reserved_mask;
  if (mask == 0) return 0;
  return static_cast<uint8_t>(highest_bit(mask) + 1 - lowest_bit(mask));
}

void mask_to_position_and_width(uint32_t mask, uint8_t* position, uint8_t* size) {
  if (mask == 0) {
    *position = 0;
    *size = 0;
    return;
  }
  const uint32_t low = lowest_bit(mask);
  *position = static_cast<uint8_t>(low);
  *size = static_cast<uint8_t>(highest_bit(mask) + 1 - low);
}

EFI_STATUS wait_for_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY* key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* const con_in = system_table->ConIn;
  if (con_in == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES* const boot = system_table->BootServices;

  EFI_EVENT timer = nullptr;
  EFI_STATUS status = boot->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != EFI_SUCCESS) return status;
  status = boot->SetTimer(timer, TimerRelative, static_cast<uint64_t>(microseconds) * timer_units_per_microsecond);
  if (status != EFI_SUCCESS) {
    boot->CloseEvent(timer);
    return status;
  }

  // The key first (index 0), then the timer.
  EFI_EVENT events[2] = {con_in->WaitForKey, timer};
  UINTN index = 0;
  status = boot->WaitForEvent(2, events, &index);
  if (status == EFI_SUCCESS) status = index != 0 ? EFI_TIMEOUT : con_in->ReadKeyStroke(con_in, key);
  boot->CloseEvent(timer);
  return status;
}

}  // extern "C"
