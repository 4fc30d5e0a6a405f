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
//   - a call counter per service, a log of calls in order, and injected
//     failures ("the N-th call of X returns S"). An injected failure changes
//     nothing and writes no output: the service just returns S.
// Simulated: AllocatePages, FreePages, GetMemoryMap, AllocatePool, FreePool,
// InstallConfigurationTable, HandleProtocol, OpenProtocol, CloseProtocol,
// LocateProtocol, LocateHandle, LocateHandleBuffer (its buffer is a live pool
// allocation of EfiBootServicesData for the caller to free),
// InstallProtocolInterface, UninstallProtocolInterface, RaiseTPL,
// RestoreTPL, CopyMem, SetMem; GetVariable; ConOut.OutputString;
// ConIn.Reset and ReadKeyStroke; HashLogExtendEvent of TCG2 and CC,
// MapPcrToMrIndex; the three memory-attribute calls. Every other service
// counts the call, fails the test and returns EFI_UNSUPPORTED (unless a
// failure is injected for it).
//
// Records of calls (call_log, variable_reads, measurements,
// memory_attribute_calls, cc_map_requests) are kept for every call, also one
// that an injected failure answers.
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
  // map grows by this many descriptors (one-page EfiBootServicesData ranges
  // above the highest range of the map, apart from each other), as when
  // firmware allocates between a size query and the read.
  void grow_map_after_size_query(uint32_t descriptors);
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
