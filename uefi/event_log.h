// The firmware's measured-boot event log, copied into a configuration table
// for the kernel.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "uefi/efi.h"

// The configuration table under which the event log record is installed.
constexpr EFI_GUID event_log_table_guid =
    EFI_GUID_OF(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa);

// The record left for the kernel: a pool allocation of EfiACPIReclaimMemory
// of log_size + 12 bytes, zero-filled before the fields are written (so three
// zero bytes follow the log). Little-endian and packed.
struct __attribute__((packed)) event_log_record {
  // Bytes of log that follow.
  uint32_t log_size;
  // Bytes of events that the firmware's final-events table held when the log
  // was copied; 0 without such a table.
  uint32_t final_events_bytes;
  // 1: TPM 1.2 format (TCG_PCR_EVENT); 2: crypto-agile format (TCG_PCR_EVENT2).
  uint8_t version;
  // The log from its first byte up to the end of its last entry.
  uint8_t log[];
};
static_assert(offsetof(event_log_record, log_size) == 0);
static_assert(offsetof(event_log_record, final_events_bytes) == 4);
static_assert(offsetof(event_log_record, version) == 8);
static_assert(offsetof(event_log_record, log) == 9);

// Bytes that the record's allocation holds beside the log.
constexpr uint32_t event_log_record_overhead = 12;

// The firmware's final-events table (TCG2 and CC alike): u64 version, u64
// number of events, then the events logged since the log was first handed
// out, crypto-agile, packed one after the other.
constexpr uint32_t final_events_count_offset = 8;
constexpr uint32_t final_events_first_offset = 16;

extern "C" {
// Copies the event log of the TCG2 protocol (crypto-agile, else TPM 1.2) or,
// without TCG2, of the CC measurement protocol (crypto-agile) into an
// installed event_log_record. Every failure leaves the boot going on; only a
// log that cannot be sized or allocated is reported.
void collect_tpm_event_log();

// Sizes, copies and installs the log at log_location whose last entry starts
// at last_entry (0: no entry, an empty log), with the bytes of events held by
// final_events (null: none). A log that does not fit the 32-bit address space
// or the record, or whose last entry or a final event runs past what the log
// can hold, is reported like an allocation failure and nothing is installed.
void install_event_log_table(uint32_t version, uint64_t log_location, uint64_t last_entry,
                             const void* final_events);

// The size in bytes of the crypto-agile event (TCG_PCR_EVENT2) at event,
// checked against the Spec ID event at spec; room is how many bytes from
// event on belong to the log, spec_room the same for spec. Returns 0 when the
// event cannot be sized (a Spec ID event that does not check out or whose
// algorithm list runs past spec_room, a digest count other than its number of
// algorithms, an algorithm it does not list, or type and event size both 0),
// and a value above room when the event runs past room (at least the bytes it
// would need). Nothing past room or spec_room is read.
uint64_t crypto_agile_event_size(const void* event, const void* spec, uint32_t room, uint32_t spec_room);
}
