// Files named by command-line options: every name that follows the option
// word in the raw UTF-16 load options is opened on the volume that its
// device-path text leads to, or on the image's own volume, and read into one
// page allocation that grows as the files are added, each file directly
// behind the one before.
#include "uefi/files.h"

#include "boot/string_routines.h"
#include "uefi/command_line.h"
#include "uefi/console.h"
#include "uefi/entry.h"
#include "uefi/memory.h"

namespace {

// A name holds at most this many units before its terminating NUL.
constexpr uint32_t name_capacity = 255;

// GetInfo's buffer: the fixed part of EFI_FILE_INFO and a FileName of 256
// units.
constexpr uint32_t file_info_buffer_size = 0x250;

union file_info_buffer {
  EFI_FILE_INFO info;
  uint8_t bytes[file_info_buffer_size];
};
static_assert(sizeof(file_info_buffer) == file_info_buffer_size);

bool ends_name(CHAR16 unit) { return unit == 0 || unit == u' ' || unit == u'\n'; }

// Where the files go: the pages held (base, and the byte count they were
// taken for; 0 when none) and the bytes loaded into them.
struct files_buffer {
  uint32_t base;
  uint32_t held_size;
  uint32_t total;
};

// The window of load options still to search.
struct options_window {
  const CHAR16* units;
  int32_t count;
};

// Finds the next occurrence of the option (length bytes, units of them)
// that is followed by at least one more unit, and copies the name behind it
// into name; the window then starts behind the name. False when there is
// none.
bool take_next_name(options_window* window, const CHAR16* option, uint32_t length, int32_t units, CHAR16* name) {
  int32_t k = 0;
  while (k < window->count - units && boot_memcmp(window->units + k, option, length) != 0) ++k;
  if (k >= window->count - units) return false;

  int32_t at = k + units;
  while (at < window->count && (window->units[at] == u'\\' || window->units[at] == u'/')) ++at;
  uint32_t n = 0;
  while (at < window->count && n < name_capacity) {
    const CHAR16 unit = window->units[at++];
    if (ends_name(unit)) break;
    name[n++] = unit;
  }
  name[n] = 0;
  window->units += at;
  window->count -= at;
  return true;
}

// The volume that the name's device-path text leads to, with the name
// replaced by the path's file text: EFI_SUCCESS with *root open; EFI_NOT_FOUND
// when the image's volume is to be used instead; otherwise a failure.
EFI_STATUS open_volume_of_path(CHAR16* name, EFI_FILE_PROTOCOL** root) {
  EFI_BOOT_SERVICES* boot = system_table->BootServices;
  if (text_to_path_protocol == nullptr) {
    text_to_path_protocol = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL*>(
        locate_protocol_interface(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID));
    if (text_to_path_protocol == nullptr) return EFI_NOT_FOUND;
  }

  EFI_DEVICE_PATH_PROTOCOL* path = text_to_path_protocol->ConvertTextToDevicePath(name);
  EFI_GUID fs_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
  EFI_HANDLE handle = nullptr;
  if (boot->LocateDevicePath(&fs_guid, &path, &handle) != EFI_SUCCESS) return EFI_NOT_FOUND;
  void* interface = nullptr;
  if (handle_protocol_interface(handle, fs_guid, &interface) != EFI_SUCCESS) return EFI_NOT_FOUND;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* file_system = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface);

  // Nodes are not aligned: read the header byte by byte. A file-path node
  // shorter than its header is as unexpected as any other node.
  const uint8_t* node = reinterpret_cast<const uint8_t*>(path);
  const uint32_t node_length = node[2] | static_cast<uint32_t>(node[3]) << 8;
  if (node[0] != MEDIA_DEVICE_PATH || node[1] != MEDIA_FILEPATH_DP || node_length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    stub_log("\x01" "4WARNING: Unexpected device path node type: (%x, %x)\n", node[0], node[1]);
    return EFI_LOAD_ERROR;
  }
  // The text ends at its own NUL, at the end of the node, or after
  // name_capacity units, whichever comes first.
  uint32_t text_bytes = (node_length - sizeof(EFI_DEVICE_PATH_PROTOCOL)) & ~1u;
  if (text_bytes > name_capacity * sizeof(CHAR16)) text_bytes = name_capacity * sizeof(CHAR16);
  boot_memcpy(name, node + sizeof(EFI_DEVICE_PATH_PROTOCOL), text_bytes);
  name[text_bytes / sizeof(CHAR16)] = 0;

  const EFI_STATUS status = file_system->OpenVolume(file_system, root);
  if (status != EFI_SUCCESS) {
    stub_log("\x01" "3ERROR: Failed to open volume\n");
    return status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED ? EFI_NOT_FOUND : status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS open_image_volume(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, EFI_FILE_PROTOCOL** root) {
  void* interface = nullptr;
  EFI_STATUS status =
      handle_protocol_interface(loaded_image->DeviceHandle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
  if (status != EFI_SUCCESS) {
    stub_log("\x01" "3ERROR: Failed to handle fs_proto\n");
    return status;
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* file_system = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface);
  status = file_system->OpenVolume(file_system, root);
  if (status != EFI_SUCCESS) stub_log("\x01" "3ERROR: Failed to open volume\n");
  return status;
}

// Makes room for size more bytes behind those loaded: new pages only when
// the total crosses into a page not held yet, the loaded bytes moved over.
EFI_STATUS grow_buffer(files_buffer* buffer, uint32_t size, uint32_t soft_limit, uint32_t hard_limit) {
  const uint32_t new_total = buffer->total + size;
  if (page_count(new_total) <= page_count(buffer->total)) return EFI_SUCCESS;

  uint32_t base = 0;
  EFI_STATUS status;
  if (soft_limit < hard_limit) {
    status = allocate_pages_below(new_total, &base, soft_limit);
    if (status == EFI_OUT_OF_RESOURCES) status = allocate_pages_below(new_total, &base, hard_limit);
  } else {
    status = allocate_pages_below(new_total, &base, hard_limit);
  }
  if (status != EFI_SUCCESS) {
    stub_log("\x01" "3ERROR: Failed to allocate memory for files\n");
    return status;
  }
  if (buffer->held_size != 0) {
    boot_memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(base)),
                reinterpret_cast<const void*>(static_cast<uintptr_t>(buffer->base)), buffer->total);
    release_pages(buffer->held_size, buffer->base);
  }
  buffer->base = base;
  buffer->held_size = new_total;
  return EFI_SUCCESS;
}

// Reads size bytes of the file to the end of the loaded bytes.
EFI_STATUS read_file(EFI_FILE_PROTOCOL* file, const files_buffer& buffer, uint32_t size) {
  uint8_t* destination = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(buffer.base + buffer.total));
  uint32_t remaining = size;
  while (remaining != 0) {
    UINTN count = remaining;
    EFI_STATUS status = file->Read(file, &count, destination);
    // A read that gives nothing before the reported size: the file is
    // shorter than it claimed.
    if (status == EFI_SUCCESS && count == 0) status = EFI_END_OF_FILE;
    if (status != EFI_SUCCESS) {
      stub_log("\x01" "3ERROR: Failed to read file\n");
      return status;
    }
    destination += count;
    remaining -= count;
  }
  return EFI_SUCCESS;
}

// Opens, sizes and reads one file on the open volume root and adds it to
// the buffer; closes the file. The root stays open.
EFI_STATUS load_file(EFI_FILE_PROTOCOL* root, CHAR16* name, files_buffer* buffer, uint32_t soft_limit,
                     uint32_t hard_limit) {
  for (CHAR16* unit = name; *unit != 0; ++unit) {
    if (*unit == u'/') *unit = u'\\';
  }
  EFI_FILE_PROTOCOL* file = nullptr;
  EFI_STATUS status = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
  if (status != EFI_SUCCESS) {
    stub_log("\x01" "3ERROR: Failed to open file: %ls\n", name);
    return status;
  }

  file_info_buffer info;
  EFI_GUID info_guid = EFI_FILE_INFO_ID;
  UINTN info_size = sizeof info;
  status = file->GetInfo(file, &info_guid, &info_size, &info);
  if (status != EFI_SUCCESS) {
    stub_log("\x01" "3ERROR: Failed to get file info\n");
  } else if (info.info.FileSize > max_files_total - buffer->total) {
    // More than the pages of a 32-bit total can hold.
    stub_log("\x01" "3ERROR: Failed to allocate memory for files\n");
    status = EFI_OUT_OF_RESOURCES;
  } else {
    const uint32_t size = static_cast<uint32_t>(info.info.FileSize);
    status = grow_buffer(buffer, size, soft_limit, hard_limit);
    if (status == EFI_SUCCESS) status = read_file(file, *buffer, size);
    if (status == EFI_SUCCESS) buffer->total += size;
  }
  file->Close(file);
  return status;
}

}  // namespace

extern "C" {

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* text_to_path_protocol = nullptr;

EFI_STATUS load_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const CHAR16* option,
                                      uint32_t option_length, uint32_t soft_limit, uint32_t hard_limit,
                                      uint32_t* address, uint32_t* size) {
  if (address == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;

  void* load_options = loaded_image->LoadOptions;
  uint32_t load_options_size = loaded_image->LoadOptionsSize;
  adjust_load_options_hook(&load_options, &load_options_size);
  // Null options are an empty line whatever size they claim.
  if (load_options == nullptr) load_options_size = 0;
  options_window window{static_cast<const CHAR16*>(load_options), static_cast<int32_t>(load_options_size / 2)};
  const int32_t option_units = static_cast<int32_t>(option_length / 2);

  files_buffer buffer{0, 0, 0};
  CHAR16 name[name_capacity + 1];
  while (take_next_name(&window, option, option_length, option_units, name)) {
    EFI_FILE_PROTOCOL* root = nullptr;
    EFI_STATUS status = open_volume_of_path(name, &root);
    if (status == EFI_NOT_FOUND) status = open_image_volume(loaded_image, &root);
    if (status == EFI_SUCCESS) {
      status = load_file(root, name, &buffer, soft_limit, hard_limit);
      root->Close(root);
    }
    if (status != EFI_SUCCESS) {
      release_pages(buffer.held_size, buffer.base);
      return status;
    }
  }

  *address = buffer.base;
  *size = buffer.total;
  return buffer.total == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}

}  // extern "C"
