// Processor check at entry and the processor-state record for the kernel.
#include "uefi/cpu_check.h"

#include "uefi/console.h"
#include "uefi/cpu_registers.h"
#include "uefi/entry.h"
#include "uefi/memory.h"

namespace {

// CPSR bits 0 to 4 hold the processor mode, so the other bits must be masked off before the
// comparison with 0x1a.
constexpr uint32_t cpsr_mode_mask = 0x1f;
constexpr uint32_t cpsr_mode_hyp = 0x1a;
constexpr uint32_t control_m_bit = 1u << 0;
constexpr uint32_t id_mmfr0_vmsa_mask = 0xf;
// The first VMSA support value whose translation system has the
// long-descriptor format; the field reads as a signed 4-bit number.
constexpr int32_t vmsa_long_descriptors = 5;

bool in_hyp_mode(uint32_t cpsr) {
  return (cpsr & cpsr_mode_mask) == cpsr_mode_hyp;
}

// Takes the CPSR as an argument so that the register choice and the recorded mode come from one
// read; HSCTLR may be read in HYP mode only.
uint32_t control_register_for(uint32_t cpsr) {
  return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr();
}

}  // namespace

extern "C" {

cpu_state_record* cpu_state_record_pointer = nullptr;

EFI_STATUS check_cpu_and_record_entry_state() {
  const uint32_t cpsr = read_cpsr();
  const uint32_t control = control_register_for(cpsr);
  stub_log("\x01" "6Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
           (control & control_m_bit) != 0 ? "en" : "dis");

  EFI_BOOT_SERVICES* const boot = system_table->BootServices;
  void* buffer = nullptr;
  EFI_STATUS status = boot->AllocatePool(EfiLoaderData, sizeof(cpu_state_record), &buffer);
  if (status != EFI_SUCCESS) {
    stub_log("\x01" "3ERROR: allocate_pool() failed\n");
    return status;
  }
  cpu_state_record_pointer = static_cast<cpu_state_record*>(buffer);
  cpu_state_record_pointer->entry_cpsr = cpsr;
  cpu_state_record_pointer->entry_control = control;

  status = install_table_record(cpu_state_table_guid, cpu_state_record_pointer, sizeof(cpu_state_record));
  if (status != EFI_SUCCESS) {
    stub_log("\x01" "3ERROR: install_configuration_table() failed\n");
    return status;
  }

  // Sign-extend the 4-bit field: 8 to 15 read as negative and are refused.
  const int32_t vmsa = static_cast<int32_t>((read_id_mmfr0() & id_mmfr0_vmsa_mask) << 28) >> 28;
  // A field of 5 shifts to 0x50000000 and back to 5, which passes; 15 shifts to 0xF0000000 and
  // comes back as -1, which is refused.
  if (vmsa < vmsa_long_descriptors) {
    stub_log("\x01" "3ERROR: This LPAE kernel is not supported by your CPU\n");
    EFI_GUID guid = cpu_state_table_guid;
    // A null table pointer removes the entry for this GUID. It must come before FreePool, or the
    // configuration table would still point at freed memory.
    boot->InstallConfigurationTable(&guid, nullptr);
    boot->FreePool(cpu_state_record_pointer);
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// Needs the record that the entry check allocated, because the pointer is used without a null
// test. CPSR is read again, so a mode change since entry shows in exit_cpsr and also selects the
// matching control register.
void record_exit_cpu_state() {
  const uint32_t cpsr = read_cpsr();
  cpu_state_record_pointer->exit_cpsr = cpsr;
  cpu_state_record_pointer->exit_control = control_register_for(cpsr);
}

}
