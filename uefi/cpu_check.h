// Processor check at entry and the processor-state record for the kernel.
#pragma once
#include "uefi/efi.h"

// The record left for the kernel as a configuration table: the CPSR and the
// control register (HSCTLR in HYP mode, else SCTLR) at the check and just
// before the hand-off.
struct cpu_state_record {
  UINT32 entry_cpsr;
  UINT32 entry_control;
  UINT32 exit_cpsr;
  UINT32 exit_control;
};
static_assert(sizeof(cpu_state_record) == 16);
static_assert(offsetof(cpu_state_record, exit_cpsr) == 8);

constexpr EFI_GUID cpu_state_table_guid =
    EFI_GUID_OF(0xef79e4aa, 0x3c3d, 0x4989, 0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2);

extern "C" {
// The installed record; null until the check has allocated it.
extern cpu_state_record* cpu_state_record_pointer;

// Logs the entry mode, installs the record with the entry state and refuses
// a processor without the long-descriptor translation format
// (EFI_UNSUPPORTED, record removed and freed).
EFI_STATUS check_cpu_and_record_entry_state();
// Writes the exit state into the record; calls no firmware service.
void record_exit_cpu_state();
}
