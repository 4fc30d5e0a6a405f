// Measurement of tagged events.
//
// The event handed to HashLogExtendEvent is the TCG2 event (the CC
// measurement protocol's event has the same layout): the 4-byte size, the
// 14-byte header with the register and the type EV_EVENT_TAG, and then the
// tagged event: its id, its data size and its data, the fixed text naming
// what was measured. The firmware hashes the caller's data itself.
#include "uefi/measure.h"

#include "boot/string_routines.h"
#include "uefi/console.h"
#include "uefi/entry.h"
#include "uefi/memory.h"

namespace {

constexpr uint32_t ev_event_tag = 6;

// The size and the header, then the tagged event's id and data size.
constexpr uint32_t tagged_event_header_size = offsetof(EFI_TCG2_EVENT, Event) + 8;
static_assert(tagged_event_header_size == 26);

}  // namespace

extern "C" {

const measured_event_entry measured_event_descriptor[2] = {
    {9, 0x8f3b22ec, 13, "Tavik initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

EFI_STATUS extend_pcr_with_tagged_event(uint32_t data_address, uint32_t data_size, uint32_t event_index) {
  const measured_event_entry& entry = measured_event_descriptor[event_index];
  const uint32_t event_size = tagged_event_header_size + entry.data_length;
  EFI_BOOT_SERVICES* const services = system_table->BootServices;

  EFI_TCG2_PROTOCOL* const tcg2 = static_cast<EFI_TCG2_PROTOCOL*>(locate_protocol_interface(EFI_TCG2_PROTOCOL_GUID));
  EFI_CC_MEASUREMENT_PROTOCOL* cc = nullptr;
  uint32_t register_index = entry.pcr_index;
  EFI_STATUS status = EFI_SUCCESS;
  if (tcg2 == nullptr) {
    cc = static_cast<EFI_CC_MEASUREMENT_PROTOCOL*>(locate_protocol_interface(EFI_CC_MEASUREMENT_PROTOCOL_GUID));
    if (cc == nullptr) return EFI_UNSUPPORTED;
    status = cc->MapPcrToMrIndex(cc, entry.pcr_index, &register_index);
  }

  if (status == EFI_SUCCESS) {
    void* buffer = nullptr;
    status = services->AllocatePool(EfiLoaderData, event_size, &buffer);
    if (status == EFI_SUCCESS) {
      EFI_TCG2_EVENT* const event = static_cast<EFI_TCG2_EVENT*>(buffer);
      event->Size = event_size;
      event->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
      event->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
      event->Header.PCRIndex = register_index;
      event->Header.EventType = ev_event_tag;
      uint8_t* const tagged = event->Event;
      boot_memcpy(tagged, &entry.tag_id, 4);
      boot_memcpy(tagged + 4, &entry.data_length, 4);
      boot_memcpy(tagged + 8, entry.event_data, entry.data_length);

      if (tcg2 != nullptr) {
        status = tcg2->HashLogExtendEvent(tcg2, 0, data_address, data_size, event);
      } else {
        status = cc->HashLogExtendEvent(cc, 0, data_address, data_size, reinterpret_cast<EFI_CC_EVENT*>(event));
      }
      services->FreePool(buffer);
    }
  }

  if (status != EFI_SUCCESS) {
    stub_log("\x01" "4WARNING: Failed to measure data for event %d: 0x%lx\n", static_cast<int>(event_index),
             static_cast<unsigned long>(status));
  }
  return status;
}

}
