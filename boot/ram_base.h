// The RAM-base decision of the start path, from the device tree that the boot
// loader passes. It runs before the global address table is fixed up, so it
// and everything it calls use only the stack and constant data.
#pragma once
#include <stdint.h>

extern "C" {
// Returns the RAM base: the candidate (the start code's address rounded down
// to 128 MiB) unless the tree at boot_params_pointer names a better one, the
// lowest usable start of memory below 4 GiB rounded up to 2 MiB. Only the
// first word is read unless it is the device-tree magic. Never fails.
uint32_t ram_base_from_device_tree(uint32_t ram_base_candidate, uintptr_t boot_params_pointer);
}
