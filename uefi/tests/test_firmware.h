// The host tests' UEFI firmware.
//
// A TestFirmware owns a real EFI_SYSTEM_TABLE with its boot and runtime
// services tables, a text console, a loaded image and a handle database;
// constructing one points the stub's `system_table` at it (one instance at a
// time), destroying it clears the pointer and gives back every allocation.
//
// What it simulates:
//   - a memory map of descriptors (settable; entries reported descriptor_size
//     bytes apart, the bytes past the 40-byte record filled with 0xEE) that
//     AllocatePages and FreePages split and join as firmware does, and whose
//     map key changes with every change of memory or configuration tables;
//   - page allocations (AllocateAnyPages and AllocateMaxAddress top-down,
//     AllocateAddress exactly) only from EfiConventionalMemory, refusing any
//     other page; pages below 4 GiB are backed by host memory mapped at the
//     very address, so the stub can write to them;
//   - pool allocations from the host heap, filled with 0xAF, each tracked with
//     its type and size;
//   - configuration tables, variables, console output capture, keyboard
//     input, protocols on handles, the TCG2 and confidential-computing
//     measurement protocols and the memory-attribute protocol;
//   - volumes with files, the Device Path From Text protocol and device paths
//     on handles (see "volumes, files and device paths" below);
//   - a LoadFile2 device, the RNG protocol, SetVariable, and the bytes of
//     freed pool blocks (see "RAM-disk device, RNG protocol, ..." below);
//   - graphics outputs with their modes, timer events, the console input's
//     WaitForKey event and Stall (see "graphics output, events" below);
//   - the event logs of the measurement protocols, PCI functions with their
//     configuration space and DisconnectController (see "event logs of the
//     measurement protocols, PCI I/O" below);
//   - a call counter per service, a log of calls in order, and injected
//     failures ("the N-th call of X returns S"). An injected failure changes
//     nothing and writes no output: the service just returns S.
// Simulated: AllocatePages, FreePages, GetMemoryMap, AllocatePool, FreePool,
// InstallConfigurationTable, HandleProtocol, OpenProtocol, CloseProtocol,
// LocateProtocol, LocateHandle, LocateHandleBuffer (its buffer is a live pool
// allocation of EfiBootServicesData for the caller to free),
// InstallProtocolInterface, UninstallProtocolInterface, RaiseTPL,
// RestoreTPL, CopyMem, SetMem; GetVariable, SetVariable; ConOut.OutputString;
// ConIn.Reset and ReadKeyStroke; HashLogExtendEvent of TCG2 and CC,
// MapPcrToMrIndex; the three memory-attribute calls. Every other service
// counts the call, fails the test and returns EFI_UNSUPPORTED (unless a
// failure is injected for it).
//
// Records of calls (call_log, variable_reads, measurements,
// memory_attribute_calls, cc_map_requests, load_file_calls, rng_calls,
// variable_writes) are kept for every call, also one that an injected
// failure answers.
#pragma once
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "uefi/efi.h"

// Every service the firmware answers, for call counts, the call log and
// injected failures.
enum class FirmwareService : uint32_t {
  // Boot services
  raise_tpl,
  restore_tpl,
  allocate_pages,
  free_pages,
  get_memory_map,
  allocate_pool,
  free_pool,
  create_event,
  set_timer,
  wait_for_event,
  signal_event,
  close_event,
  check_event,
  install_protocol_interface,
  reinstall_protocol_interface,
  uninstall_protocol_interface,
  handle_protocol,
  register_protocol_notify,
  locate_handle,
  locate_device_path,
  install_configuration_table,
  load_image,
  start_image,
  exit,
  unload_image,
  exit_boot_services,
  get_next_monotonic_count,
  stall,
  set_watchdog_timer,
  connect_controller,
  disconnect_controller,
  open_protocol,
  close_protocol,
  open_protocol_information,
  protocols_per_handle,
  locate_handle_buffer,
  locate_protocol,
  install_multiple_protocol_interfaces,
  uninstall_multiple_protocol_interfaces,
  calculate_crc32,
  copy_mem,
  set_mem,
  create_event_ex,
  // Runtime services
  get_time,
  set_time,
  get_wakeup_time,
  set_wakeup_time,
  set_virtual_address_map,
  convert_pointer,
  get_variable,
  get_next_variable_name,
  set_variable,
  get_next_high_monotonic_count,
  reset_system,
  update_capsule,
  query_capsule_capabilities,
  query_variable_info,
  // Text console (ConOut) and keyboard (ConIn)
  con_out_reset,
  con_out_output_string,
  con_out_test_string,
  con_out_query_mode,
  con_out_set_mode,
  con_out_set_attribute,
  con_out_clear_screen,
  con_out_set_cursor_position,
  con_out_enable_cursor,
  con_in_reset,
  con_in_read_key_stroke,
  // TCG2 protocol
  tcg2_get_capability,
  tcg2_get_event_log,
  tcg2_hash_log_extend_event,
  tcg2_submit_command,
  tcg2_get_active_pcr_banks,
  tcg2_set_active_pcr_banks,
  tcg2_get_result_of_set_active_pcr_banks,
  // Confidential-computing measurement protocol
  cc_get_capability,
  cc_get_event_log,
  cc_hash_log_extend_event,
  cc_map_pcr_to_mr_index,
  // Memory-attribute protocol
  get_memory_attributes,
  set_memory_attributes,
  clear_memory_attributes,
  // Device Path From Text protocol
  convert_text_to_device_node,
  convert_text_to_device_path,
  // Simple File System protocol and file protocol
  open_volume,
  file_open,
  file_close,
  file_delete,
  file_read,
  file_write,
  file_get_position,
  file_set_position,
  file_get_info,
  file_set_info,
  file_flush,
  // LoadFile2 protocol (the RAM-disk device)
  load_file2_load_file,
  // RNG protocol
  rng_get_info,
  rng_get_rng,
  // Graphics output protocol
  gop_query_mode,
  gop_set_mode,
  gop_blt,
  // PCI I/O protocol
  pci_io_get_location,
  pci_io_config_read,
  pci_io_config_write,
  count
};

// The service's name as in the UEFI tables ("AllocatePages", ...).
const char* firmware_service_name(FirmwareService service);

// One descriptor of the memory map.
struct MapEntry {
  EFI_MEMORY_TYPE type;
  uint64_t start;
  uint64_t pages;
  uint64_t attribute;
  bool operator==(const MapEntry&) const = default;
};

// A live page allocation made through AllocatePages (what FreePages has not
// given back yet; a partial free trims or splits it).
struct PageAllocation {
  uint64_t address;
  uint64_t pages;
  EFI_MEMORY_TYPE type;
  bool operator==(const PageAllocation&) const = default;
};

// A live pool allocation.
struct PoolAllocation {
  void* buffer;
  uint32_t size;
  EFI_MEMORY_TYPE type;
  bool operator==(const PoolAllocation&) const = default;
};

// One GetVariable call as the stub made it.
struct VariableRead {
  std::u16string name;
  EFI_GUID vendor;
  bool wants_attributes;  // a non-null Attributes pointer
  uint32_t data_size;     // *DataSize on entry
  EFI_STATUS status;      // what the firmware answered
};

// One descriptor of a virtual map.
struct VirtualMapEntry {
  EFI_MEMORY_TYPE type;
  uint64_t physical_start;
  uint64_t virtual_start;
  uint64_t pages;
  uint64_t attribute;
  bool operator==(const VirtualMapEntry&) const = default;
};

// One SetVirtualAddressMap call as the stub made it.
struct VirtualMapCall {
  uint32_t map_size;
  uint32_t descriptor_size;
  uint32_t descriptor_version;
  std::vector<VirtualMapEntry> entries;  // the map's descriptors, descriptor_size apart
  EFI_STATUS status;                     // what the firmware answered
};

// One HashLogExtendEvent call of either measurement protocol.
struct MeasurementCall {
  FirmwareService service;  // tcg2_hash_log_extend_event or cc_hash_log_extend_event
  uint64_t flags;
  uint64_t data_address;
  uint64_t data_length;
  std::vector<uint8_t> event;  // the event record, as many bytes as its Size field says
};

// One call of the memory-attribute protocol.
struct MemoryAttributeCall {
  FirmwareService service;  // get_, set_ or clear_memory_attributes
  uint64_t base;
  uint64_t length;
  uint64_t attributes;  // the attributes passed (Set, Clear); 0 for Get
};

// A protocol interface on a handle.
struct InstalledProtocol {
  EFI_HANDLE handle;
  EFI_GUID guid;
  void* interface;
};

// A file of a simulated volume.
struct TestFile {
  // The name that Open finds it by (matched exactly, unit for unit).
  std::u16string name;
  std::vector<uint8_t> contents;
  // FileSize as GetInfo reports it: contents.size() unless a test changes it.
  // Read gives the contents only, and 0 bytes at their end.
  uint64_t file_size;
  // FileName as GetInfo reports it: the part of name behind its last '\'.
  std::u16string info_name;
};

// One Open call of the file protocol.
struct FileOpenCall {
  std::u16string name;
  uint64_t mode;
  uint64_t attributes;
  EFI_STATUS status;  // what the firmware answered
};

// One LoadFile call of the LoadFile2 protocol.
struct LoadFileCall {
  const void* file_path;
  BOOLEAN boot_policy;
  uint32_t buffer_size;  // *BufferSize on entry
  uintptr_t buffer;
  EFI_STATUS status;  // what the firmware answered
};

// One GetRNG call of the RNG protocol.
struct RngCall {
  bool default_algorithm;  // a null algorithm
  EFI_GUID algorithm;      // the one asked for, when not null
  uint32_t length;
  EFI_STATUS status;  // what the firmware answered
};

// One SetVariable call as the stub made it.
struct VariableWrite {
  std::u16string name;
  EFI_GUID vendor;
  uint32_t attributes;
  uint32_t data_size;
  EFI_STATUS status;  // what the firmware answered
};

// A pool block as FreePool found it.
struct FreedPool {
  void* buffer;
  EFI_MEMORY_TYPE type;
  std::vector<uint8_t> bytes;
};

// A graphics output protocol on a handle of its own, with its modes (see
// TestFirmware::add_graphics_output). A test may change any member, also to
// values that no sound firmware reports.
struct GraphicsOutput {
  EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;  // protocol.Mode is &mode
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
  // The modes that QueryMode and SetMode know; mode.Info points at the
  // current one. QueryMode answers EFI_INVALID_PARAMETER and SetMode
  // EFI_UNSUPPORTED for a number past them.
  std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes;
  EFI_HANDLE handle;
  // The SizeOfInfo that QueryMode reports (its block holds at least the
  // whole structure).
  UINTN query_size_of_info = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  // SetMode switches to this mode instead of the one asked for (-1: the one
  // asked for), then answers set_mode_answer; an injected failure switches
  // nothing.
  int32_t set_mode_lands_on = -1;
  EFI_STATUS set_mode_answer = EFI_SUCCESS;
  // The mode numbers of every QueryMode and SetMode call.
  std::vector<uint32_t> queried;
  std::vector<uint32_t> set_modes;
};

// An event that CreateEvent made.
struct EventRecord {
  uint32_t type;
  EFI_TPL notify_tpl;
  EFI_EVENT_NOTIFY notify_function;
  void* notify_context;
  bool closed;     // by CloseEvent
  bool timer_set;  // by SetTimer, with a type other than TimerCancel
};

// One SetTimer call.
struct TimerSetting {
  EFI_EVENT event;
  EFI_TIMER_DELAY type;
  uint64_t trigger_time;  // 100 ns units
};

// What GetEventLog of a measurement protocol answers for one log format: its
// status, and what it writes to the three outputs (also with a failure).
struct EventLogAnswer {
  EFI_STATUS status;
  uint64_t location;
  uint64_t last_entry;
  BOOLEAN truncated;
};

// A PCI function with its PCI I/O protocol on a handle of its own (see
// TestFirmware::add_pci_function). A test may change any member.
struct PciFunction {
  EFI_PCI_IO_PROTOCOL protocol;
  EFI_HANDLE handle;
  UINTN segment;
  UINTN bus;
  UINTN device;
  UINTN function;
  // The configuration space that Pci.Read and Pci.Write reach, little-endian.
  uint8_t config[256];
  // Cleared by DisconnectController of the handle.
  bool connected;
  // The 16-bit word at the offset of config.
  uint16_t config_word(uint32_t offset) const;
};

// One Pci.Read or Pci.Write of a function's configuration space.
struct PciConfigAccess {
  FirmwareService service;  // pci_io_config_read or pci_io_config_write
  EFI_HANDLE handle;
  EFI_PCI_IO_PROTOCOL_WIDTH width;
  uint32_t offset;
  uint32_t count;
  // Written: the first element passed; read: the first element read (0
  // when the read failed).
  uint32_t value;
};

// One DisconnectController call.
struct DisconnectCall {
  EFI_HANDLE controller;
  EFI_HANDLE driver_image;
  EFI_HANDLE child;
};

bool operator==(const EFI_GUID& a, const EFI_GUID& b);

class TestFirmware {
 public:
  TestFirmware();
  ~TestFirmware();
  TestFirmware(const TestFirmware&) = delete;
  TestFirmware& operator=(const TestFirmware&) = delete;

  // The instance that the services answer for.
  static TestFirmware& active();

  // ---- the tables (the stub's system_table points at `table`) ------------------
  EFI_SYSTEM_TABLE table;
  EFI_BOOT_SERVICES boot_services;
  EFI_RUNTIME_SERVICES runtime_services;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
  SIMPLE_TEXT_OUTPUT_MODE con_out_mode;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in;

  // ---- the loaded image ------------------------------------------------------------
  // The image handle carries `loaded_image` under EFI_LOADED_IMAGE_PROTOCOL_GUID.
  EFI_HANDLE image_handle;
  EFI_LOADED_IMAGE_PROTOCOL loaded_image;
  // Sets LoadOptions to a copy of the units (no terminating 0 unless given)
  // and LoadOptionsSize to their size in bytes.
  void set_load_options(std::u16string_view units);
  // The same from raw bytes (for odd sizes).
  void set_load_options_bytes(const std::vector<uint8_t>& bytes);
  // LoadOptions null with LoadOptionsSize bytes claimed all the same.
  void set_null_load_options(uint32_t size);

  // ---- memory map ------------------------------------------------------------------
  // Initially one range of EfiConventionalMemory: 0x80000000, 0x8000 pages
  // (128 MiB), EFI_MEMORY_WB. Setting the map requires no live page
  // allocation; the entries are kept in the order given.
  void set_memory_map(const std::vector<MapEntry>& entries);
  const std::vector<MapEntry>& memory_map() const;
  // Reported by GetMemoryMap; at least sizeof(EFI_MEMORY_DESCRIPTOR).
  UINTN descriptor_size = 48;
  UINT32 descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  UINTN map_key() const;
  // After the next GetMemoryMap call that answers EFI_BUFFER_TOO_SMALL, the
  // map grows by this many descriptors (one-page ranges of the type and
  // attribute, EfiBootServicesData and EFI_MEMORY_WB unless given, above the
  // highest range of the map, apart from each other), as when firmware
  // allocates between a size query and the read.
  void grow_map_after_size_query(uint32_t descriptors, EFI_MEMORY_TYPE type = EfiBootServicesData,
                                 uint64_t attribute = EFI_MEMORY_WB);
  // When set (the default), an AllocatePages result below 4 GiB is backed by
  // host memory at that address; a result whose host range is taken fails
  // the test. Clear it for maps whose pages are never touched.
  bool back_page_allocations = true;

  // ---- allocation accounting -------------------------------------------------------
  // Live page allocations ordered by address, live pool allocations in the
  // order they were made.
  std::vector<PageAllocation> page_allocations() const;
  const std::vector<PoolAllocation>& pool_allocations() const;
  // The live pool allocation at `buffer`, or null.
  const PoolAllocation* pool_allocation(const void* buffer) const;
  // A live pool allocation made by the test itself (not counted as a call).
  void* make_pool(EFI_MEMORY_TYPE type, uint32_t size);

  // ---- configuration tables --------------------------------------------------------
  // Appends an entry as it stands, also under a GUID already present.
  void add_configuration_table(const EFI_GUID& guid, void* vendor_table);
  // The first entry's table under the GUID, or null.
  void* configuration_table(const EFI_GUID& guid) const;
  // Entries in order (also the stub's view through table.ConfigurationTable).
  std::vector<EFI_CONFIGURATION_TABLE> configuration_tables() const;

  // ---- variables -------------------------------------------------------------------
  void set_variable(std::u16string_view name, const EFI_GUID& vendor, uint32_t attributes,
                    const std::vector<uint8_t>& data);
  void remove_variable(std::u16string_view name, const EFI_GUID& vendor);
  std::vector<VariableRead> variable_reads;

  // ---- console ---------------------------------------------------------------------
  // Every unit that OutputString received, and each call's units apart.
  std::u16string console_units;
  std::vector<std::u16string> console_writes;
  // The captured units as UTF-8 (surrogate pairs joined, a lone surrogate as U+FFFD).
  std::string console_text() const;
  // The same with each CR LF read as LF: the messages as the stub wrote them.
  std::string console_messages() const;
  void clear_console();
  // Keys for ReadKeyStroke, first in first out (EFI_NOT_READY when empty).
  void push_key(EFI_INPUT_KEY key);

  // ---- handles and protocols ------------------------------------------------------
  EFI_HANDLE create_handle();
  void install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
  void uninstall_protocol(EFI_HANDLE handle, const EFI_GUID& guid);
  const std::vector<InstalledProtocol>& protocols() const;

  // ---- measurement protocols -------------------------------------------------------
  // Each installs its interface on a handle of its own.
  EFI_TCG2_PROTOCOL tcg2;
  EFI_CC_MEASUREMENT_PROTOCOL cc_measurement;
  void install_tcg2();
  void install_cc_measurement();
  // HashLogExtendEvent calls of both protocols in order.
  std::vector<MeasurementCall> measurements;
  // MapPcrToMrIndex: PCR 0 gives 0, 1 and 7 give 1, 2 to 6 give 2, 8 to 15
  // give 3, others EFI_INVALID_PARAMETER; this overrides one PCR.
  void set_cc_mr_index(uint32_t pcr, uint32_t mr_index);
  // The PCR index of every MapPcrToMrIndex call.
  std::vector<uint32_t> cc_map_requests;

  // ---- memory-attribute protocol ---------------------------------------------------
  EFI_MEMORY_ATTRIBUTE_PROTOCOL memory_attribute;
  void install_memory_attribute_protocol();
  // What GetMemoryAttributes reports.
  uint64_t memory_attributes = 0;
  std::vector<MemoryAttributeCall> memory_attribute_calls;

  // ---- leaving boot services -------------------------------------------------------
  // ExitBootServices with the image handle and the current map key ends boot
  // services; another handle or key (a stale one) gives EFI_INVALID_PARAMETER.
  // Once they have ended, every call of a boot service, the console or a
  // protocol fails the test; only the runtime services answer.
  bool boot_services_ended() const;
  // SetVirtualAddressMap calls in order. It answers EFI_UNSUPPORTED before
  // the exit and after a successful call, EFI_INVALID_PARAMETER for a
  // descriptor size or version other than GetMemoryMap's or a map size that
  // is no multiple of the descriptor size, EFI_NO_MAPPING when a runtime
  // range of the memory map is missing from the map (same start and pages).
  std::vector<VirtualMapCall> virtual_map_calls;

  // ---- volumes, files and device paths ---------------------------------------------
  // Simulated: OpenVolume; Open, Close, Read, GetInfo (EFI_FILE_INFO_ID
  // only; EFI_BUFFER_TOO_SMALL with the size needed), GetPosition and
  // SetPosition of the file protocol; ConvertTextToDevicePath;
  // LocateDevicePath (the handle with the protocol whose installed
  // EFI_DEVICE_PATH_PROTOCOL is the longest whole-node prefix of the path;
  // the path is advanced over it). An injected failure of
  // ConvertTextToDevicePath makes it return null.
  //
  // Installs a Simple File System protocol on the handle and, when
  // device_path is not empty, a copy of it as the handle's device path.
  void add_volume(EFI_HANDLE handle, const std::vector<uint8_t>& device_path = {});
  // A volume on the loaded image's DeviceHandle (a new handle when it is
  // null); returns that handle.
  EFI_HANDLE add_image_volume();
  // Adds a file to the volume on the handle; the record stays valid for the
  // firmware's life, so a test may change it.
  TestFile& add_file(EFI_HANDLE volume, std::u16string_view name, const std::vector<uint8_t>& contents);
  // At most this many bytes per Read (0: as many as asked and available).
  uint32_t read_limit = 0;
  // Every Open call in order.
  std::vector<FileOpenCall> file_opens;
  // Root and file handles that OpenVolume and Open gave and Close has not
  // closed yet. Closing a handle twice fails the test.
  uint32_t open_file_handles() const;

  // The Device Path From Text protocol, on a handle of its own once
  // installed.
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL device_path_from_text;
  void install_device_path_from_text();
  // ConvertTextToDevicePath of this text gives a pool copy (EfiBootServicesData,
  // the caller's to free) of the path; of any other text, null.
  void add_device_path_text(std::u16string_view text, const std::vector<uint8_t>& path);
  // Every text given to ConvertTextToDevicePath, in order.
  std::vector<std::u16string> converted_texts;

  // ---- RAM-disk device, RNG protocol, variable writes, freed pool bytes -----------
  // LoadFile of load_file2: with no buffer or a buffer size below the size to
  // report, EFI_BUFFER_TOO_SMALL and that size; otherwise the contents (as
  // many bytes as fit) and their size. The two sizes reported can be made
  // to lie, as a faulty device would (0: the contents' size).
  EFI_LOAD_FILE2_PROTOCOL load_file2;
  std::vector<uint8_t> load_file2_contents;
  uint32_t load_file2_query_size = 0;
  uint32_t load_file2_loaded_size = 0;
  std::vector<LoadFileCall> load_file_calls;
  // Installs load_file2 and a copy of the device path on a new handle;
  // returns the handle.
  EFI_HANDLE install_load_file2(const std::vector<uint8_t>& device_path);

  // GetRNG accepts the algorithms listed (GetInfo lists them), the first as
  // the default for a null algorithm, and answers EFI_UNSUPPORTED for
  // others; it fills the buffer with consecutive byte values starting at
  // rng_next_byte, which goes on from call to call.
  EFI_RNG_PROTOCOL rng;
  std::vector<EFI_GUID> rng_algorithms{EFI_RNG_ALGORITHM_RAW};
  uint8_t rng_next_byte = 0x01;
  std::vector<RngCall> rng_calls;
  // On a handle of its own.
  void install_rng();

  // SetVariable with data size 0 or attributes 0 deletes the variable
  // (EFI_NOT_FOUND when there is none); otherwise it stores the value.
  std::vector<VariableWrite> variable_writes;
  bool has_variable(std::u16string_view name, const EFI_GUID& vendor) const;
  // A firmware that misreports a variable's size (0: its data's size):
  // GetVariable answers a DataSize below query_size with EFI_BUFFER_TOO_SMALL
  // and query_size; a read that succeeds gets the data (as many bytes as
  // fit) and read_size.
  void misreport_variable_size(std::u16string_view name, const EFI_GUID& vendor, uint32_t query_size,
                               uint32_t read_size);

  // When set, FreePool keeps a copy of every block's bytes as they were at
  // the call (for checks that secrets were cleared before the free).
  bool record_freed_pools = false;
  std::vector<FreedPool> freed_pools;

  // ---- graphics output, events -----------------------------------------------------
  // Simulated: QueryMode (a pool copy of the mode's information,
  // EfiBootServicesData, the caller's to free) and SetMode of graphics
  // outputs; CreateEvent, SetTimer, WaitForEvent, CloseEvent and Stall.
  //
  // A graphics output with these modes on a new handle, in mode `current`:
  // MaxMode is the number of modes, Info the current one's, SizeOfInfo the
  // structure's, FrameBufferSize 4 bytes a pixel of PixelsPerScanLine times
  // the height. Tagged with EFI_CONSOLE_OUT_DEVICE_GUID when
  // console_out_device. The record stays valid for the firmware's life.
  GraphicsOutput& add_graphics_output(const std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION>& modes,
                                      uint32_t current, bool console_out_device = false,
                                      uint64_t frame_buffer_base = 0x90000000ull);
  // The console input's WaitForKey event (the firmware's own, in
  // con_in.WaitForKey).
  EFI_EVENT key_event() const;
  // The events that CreateEvent made, in order; and how many of them
  // CloseEvent has not closed. Using an event that is not open fails the
  // test.
  std::vector<EventRecord> events() const;
  uint32_t open_events() const;
  std::vector<TimerSetting> timer_settings;
  // The events of every WaitForEvent call, in order.
  std::vector<std::vector<EFI_EVENT>> waits;
  // The index that the next WaitForEvent reports, first in first out.
  // Without one queued it reports the key event when a key is queued, else
  // the first timer that is set, else it fails the test (it would wait
  // forever).
  void answer_next_wait(UINTN index);
  // The microseconds of every Stall call.
  std::vector<UINTN> stalls;

  // ---- event logs of the measurement protocols, PCI I/O ----------------------------
  // Simulated: GetEventLog of TCG2 and CC, DisconnectController, and
  // GetLocation, Pci.Read and Pci.Write of PCI I/O protocols (their other
  // members are null).
  //
  // GetEventLog answers what is set for the format asked for; a format with
  // nothing set answers EFI_INVALID_PARAMETER and writes nothing. The formats
  // asked for are recorded, also those that an injected failure answers.
  void set_tcg2_event_log(uint32_t format, const EventLogAnswer& answer);
  void set_cc_event_log(uint32_t format, const EventLogAnswer& answer);
  std::vector<uint32_t> tcg2_event_log_requests;
  std::vector<uint32_t> cc_event_log_requests;
  // A copy of the bytes that ends where an inaccessible page begins, so that
  // a read past its end faults; it lives as long as the firmware.
  uint8_t* guarded_copy(const std::vector<uint8_t>& bytes);

  // A PCI function at segment 0 and the bus, device and function, with its
  // PCI I/O protocol on a new handle; its configuration space is zero but for
  // the class word (offset 0x0a) and the command register (offset 0x04).
  // Pci.Read and Pci.Write take widths of 8, 16 and 32 bits within the 256
  // bytes (EFI_UNSUPPORTED beyond). The record stays valid for the
  // firmware's life.
  PciFunction& add_pci_function(uint32_t bus, uint32_t device, uint32_t function, uint16_t class_word,
                                uint16_t command);
  // Pci.Read and Pci.Write calls in order, also those that an injected
  // failure answers.
  std::vector<PciConfigAccess> pci_config_accesses;
  // DisconnectController calls in order, also those that an injected failure
  // answers (which leave the function connected).
  std::vector<DisconnectCall> disconnect_calls;

  // ---- calls and injected failures -------------------------------------------------
  // Calls of a service since construction.
  uint32_t calls(FirmwareService service) const;
  // Every call in order.
  std::vector<FirmwareService> call_log;
  // The call_log entries of one service set only (for ordering assertions).
  std::vector<FirmwareService> calls_among(const std::vector<FirmwareService>& services) const;
  // The n-th call (1-based, counted since construction) of the service
  // returns `status`.
  void fail_call(FirmwareService service, uint32_t n, EFI_STATUS status);
  // The next call of the service returns `status`.
  void fail_next_call(FirmwareService service, EFI_STATUS status);
  // Every call from the n-th on returns `status`.
  void fail_calls_from(FirmwareService service, uint32_t n, EFI_STATUS status);

 private:
  friend struct FirmwareCalls;
  struct State;  // the simulation's state, in test_firmware.cpp
  State* state_;
};
