// Random bytes for the kernel, left in a configuration table: from the
// firmware's RNG protocol, the "RandomSeed" variable and a seed table that
// the boot loader installed before the stub ran.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "uefi/efi.h"

// The configuration table of random_seed_record, and the vendor GUID of the
// "RandomSeed" variable.
constexpr EFI_GUID random_seed_table_guid =
    EFI_GUID_OF(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b);

// An earlier seed table is taken over only up to this many seed bytes.
constexpr uint32_t random_seed_earlier_limit = 512;

// The seed for the kernel: seed_size bytes follow the size field (RNG bytes,
// then the variable's, then an earlier table's, without gaps).
struct random_seed_record {
  uint32_t seed_size;
  uint8_t seed[];
};
static_assert(sizeof(random_seed_record) == 4);
static_assert(offsetof(random_seed_record, seed) == 4);

extern "C" {
// Gathers the seed and installs it as a new record in EfiACPIReclaimMemory
// pool, replacing an earlier table. Without RNG protocol and variable nothing
// changes. Every failure is a warning; seed bytes that are not handed over
// are overwritten with zeros before their memory is freed.
EFI_STATUS install_random_seed_table();

// size bytes from the RNG protocol's default algorithm into buffer: the
// status of LocateProtocol when that fails, else that of GetRNG.
EFI_STATUS rng_protocol_read(uint32_t size, void* buffer);
}
