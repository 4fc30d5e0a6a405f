// Measurement of the stub's inputs into the TPM (or a confidential-computing
// measurement register) as tagged events.
#pragma once
#include <stdint.h>

#include "uefi/efi.h"

// What one kind of measured input is logged as.
struct measured_event_entry {
  uint32_t pcr_index;
  uint32_t tag_id;
  uint32_t data_length;  // bytes of event_data used, the text's NUL included
  uint8_t event_data[52];
};
static_assert(sizeof(measured_event_entry) == 64);

// Indexes of measured_event_descriptor.
constexpr uint32_t measured_event_initrd = 0;
constexpr uint32_t measured_event_load_options = 1;

extern "C" {
extern const measured_event_entry measured_event_descriptor[2];

// Hashes data_size bytes at data_address into the register of the event
// (measured_event_initrd or measured_event_load_options) and logs its tagged
// event, through the TCG2 protocol or else the CC measurement protocol.
// Returns EFI_SUCCESS, EFI_UNSUPPORTED when neither protocol exists (silently),
// or the status of the failing service after a warning.
EFI_STATUS extend_pcr_with_tagged_event(uint32_t data_address, uint32_t data_size, uint32_t event_index);
}
