// The TPM event log, copied for the kernel.
//
// The firmware hands out where its log starts and where its last entry
// starts, never how long the log is: the stub sizes the last entry from its
// own header. Every size it reads is the firmware's word, so every step is
// checked against what the log can hold before anything is read: the log
// and each event must end inside the 32-bit address space, the log must fit
// a record whose size is a UINTN, and no header field is read before the
// bytes it needs are known to belong to the log.
#include "uefi/event_log.h"

#include "boot/string_routines.h"
#include "uefi/console.h"
#include "uefi/entry.h"
#include "uefi/memory.h"

namespace {

// TCG_PCR_EVENT, the TPM 1.2 layout (also that of the Spec ID event): PCR
// index, event type, 20-byte SHA-1 digest, event size, event data.
constexpr uint32_t pcr_event_type_offset = 4;
constexpr uint32_t pcr_event_digest_offset = 8;
constexpr uint32_t pcr_event_digest_size = 20;
constexpr uint32_t pcr_event_size_offset = 28;
constexpr uint32_t pcr_event_header_size = 32;

// The Spec ID event's data as far as it is read: the signature, then the
// number of algorithms and their list of (u16 id, u16 digest size).
constexpr uint32_t spec_signature_offset = 32;
constexpr uint32_t spec_algorithm_count_offset = 56;
constexpr uint32_t spec_algorithms_offset = 60;
constexpr uint32_t spec_algorithm_entry_size = 4;
constexpr char spec_signature[16] = "Spec ID Event03";
static_assert(sizeof(spec_signature) == 16, "the signature is compared with its NUL");

constexpr uint32_t ev_no_action = 3;

// TCG_PCR_EVENT2: PCR index, event type, digest count, then the digests
// (u16 algorithm id and the digest each), the event size and the data.
constexpr uint32_t event2_type_offset = 4;
constexpr uint32_t event2_digest_count_offset = 8;
constexpr uint32_t event2_digests_offset = 12;

// The largest log whose record size (log + overhead) is still a UINTN.
constexpr uint32_t largest_log = 0xFFFFFFFFu - event_log_record_overhead;

constexpr uint64_t address_space_end = 0x100000000ull;

// Fields are read bytewise: events are packed and need not be aligned.
uint32_t read_le16(const uint8_t* bytes) { return bytes[0] | (static_cast<uint32_t>(bytes[1]) << 8); }

uint32_t read_le32(const uint8_t* bytes) {
  return bytes[0] | (static_cast<uint32_t>(bytes[1]) << 8) | (static_cast<uint32_t>(bytes[2]) << 16) |
         (static_cast<uint32_t>(bytes[3]) << 24);
}

const uint8_t* address_bytes(uint64_t address) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

uint64_t smaller(uint64_t a, uint64_t b) { return a < b ? a : b; }

void report_unusable_log() { stub_log("\x01" "3ERROR: Unable to allocate memory for event log\n"); }

// Whether spec is a Spec ID event whose algorithm list lies within its
// spec_room bytes; then *algorithms is its number of algorithms.
bool check_spec_id_event(const uint8_t* spec, uint32_t spec_room, uint32_t* algorithms) {
  if (spec_room < spec_algorithms_offset) return false;
  if (read_le32(spec) != 0 || read_le32(spec + pcr_event_type_offset) != ev_no_action) return false;
  for (uint32_t i = 0; i < pcr_event_digest_size; ++i) {
    if (spec[pcr_event_digest_offset + i] != 0) return false;
  }
  if (boot_memcmp(spec + spec_signature_offset, spec_signature, sizeof(spec_signature)) != 0) return false;
  const uint32_t count = read_le32(spec + spec_algorithm_count_offset);
  if (count == 0 || count > (spec_room - spec_algorithms_offset) / spec_algorithm_entry_size) return false;
  *algorithms = count;
  return true;
}

// The bytes of the events in the final-events table at table, sized against
// the Spec ID event at spec (spec_room bytes of log from there). False when an
// event runs past the 32-bit address space.
bool count_final_events(const uint8_t* table, const uint8_t* spec, uint32_t spec_room, uint32_t* bytes) {
  *bytes = 0;
  const uint64_t first = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(table)) + final_events_first_offset;
  if (first > address_space_end) return false;
  const uint32_t events_low = read_le32(table + final_events_count_offset);
  const uint32_t events_high = read_le32(table + final_events_count_offset + 4);
  if (events_low == 0 && events_high == 0) return true;

  // The count is the low word taken as signed: a negative one counts nothing.
  const int32_t events = static_cast<int32_t>(events_low);
  uint64_t offset = 0;
  for (int32_t i = 0; i < events; ++i) {
    const uint64_t at = first + offset;
    const uint32_t room = static_cast<uint32_t>(address_space_end - at);
    const uint64_t size = crypto_agile_event_size(address_bytes(at), spec, room, spec_room);
    if (size > room) return false;
    // An event that cannot be sized stays where it is: every later step
    // would see it again and add nothing, so the count ends here.
    if (size == 0) break;
    offset += size;
  }
  *bytes = static_cast<uint32_t>(offset);
  return true;
}

}  // namespace

extern "C" {

uint64_t crypto_agile_event_size(const void* event_address, const void* spec_address, uint32_t room,
                                 uint32_t spec_room) {
  const uint8_t* const event = static_cast<const uint8_t*>(event_address);
  const uint8_t* const spec = static_cast<const uint8_t*>(spec_address);
  uint32_t algorithms = 0;
  if (!check_spec_id_event(spec, spec_room, &algorithms)) return 0;
  if (room < event2_digests_offset) return event2_digests_offset;
  if (read_le32(event + event2_digest_count_offset) != algorithms) return 0;

  // Each digest is its algorithm id and as many bytes as the Spec ID event
  // gives that algorithm (the first entry with the id).
  const uint8_t* const list = spec + spec_algorithms_offset;
  uint64_t position = event2_digests_offset;
  for (uint32_t digest = 0; digest < algorithms; ++digest) {
    if (position + 2 > room) return position + 2;
    const uint32_t id = read_le16(event + static_cast<uint32_t>(position));
    position += 2;
    uint32_t entry = 0;
    while (entry < algorithms && read_le16(list + entry * spec_algorithm_entry_size) != id) ++entry;
    if (entry == algorithms) return 0;
    position += read_le16(list + entry * spec_algorithm_entry_size + 2);
  }

  if (position + 4 > room) return position + 4;
  const uint32_t event_size = read_le32(event + static_cast<uint32_t>(position));
  if (read_le32(event + event2_type_offset) == 0 && event_size == 0) return 0;
  return position + 4 + event_size;
}

void install_event_log_table(uint32_t version, uint64_t log_location, uint64_t last_entry,
                             const void* final_events) {
  EFI_BOOT_SERVICES* const boot = system_table->BootServices;
  const uint8_t* const log = address_bytes(log_location);

  // The log runs from its location to the end of its last entry.
  uint32_t log_size = 0;
  // How much of the log the Spec ID event at its start may take up: nothing
  // without entries.
  uint32_t spec_room = 0;
  if (last_entry != 0) {
    if (last_entry < log_location || last_entry >= address_space_end || last_entry - log_location > largest_log) {
      report_unusable_log();
      return;
    }
    const uint32_t before_last = static_cast<uint32_t>(last_entry - log_location);
    // What the log can hold from the last entry on.
    const uint32_t room =
        static_cast<uint32_t>(smaller(address_space_end - last_entry, largest_log - before_last));
    const uint8_t* const entry = address_bytes(last_entry);
    // The Spec ID event lies before the last entry, unless it is the last
    // entry itself: then it reaches as far as its own event size (in the
    // TPM 1.2 layout) says, if that is within the room.
    if (before_last != 0) {
      spec_room = before_last;
    } else if (room >= pcr_event_header_size) {
      const uint64_t own = pcr_event_header_size + static_cast<uint64_t>(read_le32(entry + pcr_event_size_offset));
      if (own <= room) spec_room = static_cast<uint32_t>(own);
    }
    uint64_t last_size;
    if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
      last_size = room < pcr_event_header_size
                      ? pcr_event_header_size
                      : pcr_event_header_size + static_cast<uint64_t>(read_le32(entry + pcr_event_size_offset));
    } else {
      last_size = crypto_agile_event_size(entry, log, room, spec_room);
    }
    if (last_size > room) {
      report_unusable_log();
      return;
    }
    // A last entry that cannot be sized is left out: the log ends where it
    // begins.
    log_size = before_last + static_cast<uint32_t>(last_size);
  }

  const uint32_t record_size = log_size + event_log_record_overhead;
  void* pool = nullptr;
  if (boot->AllocatePool(EfiACPIReclaimMemory, record_size, &pool) != EFI_SUCCESS) {
    report_unusable_log();
    return;
  }
  event_log_record* const record = static_cast<event_log_record*>(pool);

  uint32_t final_events_bytes = 0;
  if (final_events != nullptr &&
      !count_final_events(static_cast<const uint8_t*>(final_events), log, spec_room, &final_events_bytes)) {
    boot->FreePool(record);
    report_unusable_log();
    return;
  }

  boot_memset(record, 0, record_size);
  record->log_size = log_size;
  record->final_events_bytes = final_events_bytes;
  record->version = static_cast<uint8_t>(version);
  boot_memcpy(record->log, log, log_size);
  install_table_record(event_log_table_guid, record, record_size);
}

void collect_tpm_event_log() {
  EFI_PHYSICAL_ADDRESS location = 0;
  EFI_PHYSICAL_ADDRESS last_entry = 0;
  BOOLEAN truncated = 0;
  uint32_t version;
  const void* final_events = nullptr;

  EFI_TCG2_PROTOCOL* const tcg2 = static_cast<EFI_TCG2_PROTOCOL*>(locate_protocol_interface(EFI_TCG2_PROTOCOL_GUID));
  if (tcg2 != nullptr) {
    EFI_STATUS status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry, &truncated);
    if (status == EFI_SUCCESS && location != 0) {
      version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
      final_events = find_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
    } else {
      status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last_entry, &truncated);
      if (status != EFI_SUCCESS) return;
      version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    }
  } else {
    // Without TCG2 only the crypto-agile log of the CC protocol is asked for.
    EFI_CC_MEASUREMENT_PROTOCOL* const cc =
        static_cast<EFI_CC_MEASUREMENT_PROTOCOL*>(locate_protocol_interface(EFI_CC_MEASUREMENT_PROTOCOL_GUID));
    if (cc == nullptr) return;
    const EFI_STATUS status = cc->GetEventLog(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry, &truncated);
    final_events = find_configuration_table(EFI_CC_FINAL_EVENTS_TABLE_GUID);
    if (status != EFI_SUCCESS) return;
    version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  }

  if (location == 0) return;
  install_event_log_table(version, location, last_entry, final_events);
}

}  // extern "C"
