// Random seed for the kernel.
//
// The new record's size is reserved before any source is read: 32 bytes
// when the RNG protocol exists, the variable's size as first reported, and
// the earlier table's seed when it is taken over. A source that fails
// leaves the end of the reservation unused. Seed bytes that are not handed
// over are overwritten with zeros before their memory goes back to the
// firmware.
#include "uefi/random_seed.h"

#include "boot/string_routines.h"
#include "uefi/console.h"
#include "uefi/entry.h"
#include "uefi/memory.h"

namespace {

constexpr uint32_t rng_seed_size = 32;

// Logged when an earlier seed table exists but no new record replaces it.
// The text has no line end.
void warn_if_retaining(const random_seed_record* earlier) {
  if (earlier != nullptr) stub_log("\x01" "4WARNING: Retaining bootloader-supplied seed only");
}

// Zeroes the whole record and frees it.
void drop_record(random_seed_record* record, uint32_t size) {
  boot_memset(record, 0, size);
  system_table->BootServices->FreePool(record);
}

}  // namespace

extern "C" {

EFI_STATUS install_random_seed_table() {
  EFI_BOOT_SERVICES* const boot = system_table->BootServices;
  EFI_RUNTIME_SERVICES* const runtime = system_table->RuntimeServices;

  EFI_GUID rng_guid = EFI_RNG_PROTOCOL_GUID;
  EFI_RNG_PROTOCOL* rng = nullptr;
  EFI_STATUS status = boot->LocateProtocol(&rng_guid, nullptr, reinterpret_cast<void**>(&rng));
  if (status == EFI_SUCCESS && rng == nullptr) status = EFI_NOT_FOUND;
  if (status != EFI_SUCCESS) rng = nullptr;

  // The size query's status says nothing more than the size does.
  EFI_GUID seed_guid = random_seed_table_guid;
  CHAR16* const variable_name = const_cast<CHAR16*>(u"RandomSeed");
  UINTN variable_size = 0;
  runtime->GetVariable(variable_name, &seed_guid, nullptr, &variable_size, nullptr);

  if (rng == nullptr && variable_size == 0) return status;

  random_seed_record* const earlier = static_cast<random_seed_record*>(find_configuration_table(random_seed_table_guid));
  const bool take_earlier = earlier != nullptr && earlier->seed_size <= random_seed_earlier_limit;
  const uint32_t earlier_size = take_earlier ? earlier->seed_size : 0;

  // Summed in 64 bits: a reservation that does not fit in 32 bits is
  // refused, since a wrapped size would give a block too small for what is
  // then copied into it.
  const uint64_t reserved = uint64_t{sizeof(random_seed_record)} + (rng != nullptr ? rng_seed_size : 0) +
                            uint64_t{variable_size} + earlier_size;
  void* pool = nullptr;
  EFI_STATUS allocated = EFI_OUT_OF_RESOURCES;
  if (reserved <= UINT32_MAX) {
    allocated = boot->AllocatePool(EfiACPIReclaimMemory, static_cast<UINTN>(reserved), &pool);
  }
  if (allocated != EFI_SUCCESS) {
    stub_log("\x01" "4WARNING: Failed to allocate memory for RNG seed.\n");
    warn_if_retaining(earlier);
    return allocated;
  }
  random_seed_record* const record = static_cast<random_seed_record*>(pool);
  const uint32_t record_size = static_cast<uint32_t>(reserved);

  uint32_t count = 0;
  if (rng != nullptr) {
    EFI_RNG_ALGORITHM raw = EFI_RNG_ALGORITHM_RAW;
    status = rng->GetRNG(rng, &raw, rng_seed_size, record->seed);
    if (status == EFI_UNSUPPORTED) status = rng->GetRNG(rng, nullptr, rng_seed_size, record->seed);
    if (status == EFI_SUCCESS) count = rng_seed_size;
  }

  if (variable_size != 0) {
    uint8_t* const area = record->seed + count;
    UINTN read_size = variable_size;
    EFI_STATUS read = runtime->GetVariable(variable_name, &seed_guid, nullptr, &read_size, area);
    // A successful read that claims more than the area set aside is not
    // believed: those bytes would lie past the reservation.
    if (read == EFI_SUCCESS && read_size > variable_size) read = EFI_BAD_BUFFER_SIZE;
    if (read == EFI_SUCCESS) read = runtime->SetVariable(variable_name, &seed_guid, 0, 0, nullptr);
    if (read == EFI_SUCCESS) {
      count += read_size;
    } else {
      boot_memset(area, 0, read_size < variable_size ? read_size : variable_size);
      status = read;
    }
  }

  if (count == 0) {
    drop_record(record, record_size);
    stub_log("\x01" "4WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    warn_if_retaining(earlier);
    return status;
  }

  if (take_earlier) {
    boot_memcpy(record->seed + count, earlier->seed, earlier_size);
    count += earlier_size;
  }
  record->seed_size = count;

  status = install_table_record(random_seed_table_guid, record, record_size);
  if (status != EFI_SUCCESS) {
    stub_log("\x01" "4WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    warn_if_retaining(earlier);
    return status;
  }
  if (take_earlier) {
    boot_memset(earlier->seed, 0, earlier_size);
    boot->FreePool(earlier);
  }
  return EFI_SUCCESS;
}

EFI_STATUS rng_protocol_read(uint32_t size, void* buffer) {
  EFI_GUID rng_guid = EFI_RNG_PROTOCOL_GUID;
  EFI_RNG_PROTOCOL* rng = nullptr;
  const EFI_STATUS status =
      system_table->BootServices->LocateProtocol(&rng_guid, nullptr, reinterpret_cast<void**>(&rng));
  if (status != EFI_SUCCESS) return status;
  if (rng == nullptr) return EFI_NOT_FOUND;
  return rng->GetRNG(rng, nullptr, size, static_cast<UINT8*>(buffer));
}

}  // extern "C"
