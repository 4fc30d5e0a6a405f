// Processor check and state record, against the test firmware.
#include <gtest/gtest.h>

#include "uefi/console.h"
#include "uefi/cpu_check.h"
#include "uefi/tests/cpu_registers_host.h"
#include "uefi/tests/test_firmware.h"

namespace {

// The low five bits of a CPSR value hold the processor mode: here 0xd3 & 0x1f = 0x13 is SVC, while
// the next two end in 0x1a for HYP and 0x1f for System.
constexpr uint32_t svc_cpsr = 0x600001d3;
constexpr uint32_t hyp_cpsr = 0x000001da;
constexpr uint32_t sys_cpsr = 0x000001df;

const char mode_svc_mmu_on[] = "EFI stub: Entering in SVC mode with MMU enabled\n";
const char no_lpae[] = "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\n";

// The processor and the record pointer are globals, so SetUp rebuilds them before each test: SVC
// mode, SCTLR with bit 0 (MMU enable) set, HSCTLR with it clear, and a VMSA field of 5, which the
// check accepts.
class CpuCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_log_level = 7;
    cpu_state_record_pointer = nullptr;
    host_cpu = {};
    host_cpu.cpsr = svc_cpsr;
    host_cpu.sctlr = 0x00c5187d;
    host_cpu.hsctlr = 0x30c50830;
    host_cpu.id_mmfr0 = 0x10201105;
  }
  // The log level is global too, so a test that lowers it must not silence the tests that run
  // after it.
  void TearDown() override { stub_log_level = 7; }
};

struct EntryCase {
  const char* name;
  uint32_t cpsr;
  uint32_t sctlr;
  uint32_t hsctlr;
  uint32_t vmsa;  // ID_MMFR0[3:0]
  // Null skips the exact comparison; a refused row is still searched for the LPAE error.
  const char* console;
  EFI_STATUS status;
  // Expected entry_control: the SCTLR value for SVC and System rows, the HSCTLR value for HYP
  // rows. Refused rows leave no record, so their 0 is not compared.
  uint32_t recorded_control;
};

TEST_F(CpuCheck, ModeMessageRecordAndLpaeDecision) {
  // In the HYP and System rows the two control registers disagree on bit 0, so reading the wrong
  // one changes both the message and the recorded word. The VMSA values 5, 6 and 7 pass, while 8
  // and 15 are refused, so a plain "at least 5" test would fail here.
  const EntryCase cases[] = {
      {"svc, mmu on", svc_cpsr, 0x00c5187d, 0, 5, mode_svc_mmu_on, EFI_SUCCESS, 0x00c5187d},
      {"svc, mmu off", svc_cpsr, 0x00c50878, 0, 7,
       "EFI stub: Entering in SVC mode with MMU disabled\n", EFI_SUCCESS, 0x00c50878},
      {"hyp, hyp mmu on", hyp_cpsr, 0x00c50878, 0x30c5187d, 6,
       "EFI stub: Entering in HYP mode with MMU enabled\n", EFI_SUCCESS, 0x30c5187d},
      {"hyp, hyp mmu off", hyp_cpsr, 0x00c5187d, 0x30c50830, 5,
       "EFI stub: Entering in HYP mode with MMU disabled\n", EFI_SUCCESS, 0x30c50830},
      {"system mode reads as svc", sys_cpsr, 0x00c5187d, 0x30c50830, 5, mode_svc_mmu_on, EFI_SUCCESS,
       0x00c5187d},
      {"vmsa 4 refused", svc_cpsr, 0x00c5187d, 0, 4,
       "EFI stub: Entering in SVC mode with MMU enabled\nEFI stub: ERROR: This LPAE kernel is not "
       "supported by your CPU\n",
       EFI_UNSUPPORTED, 0},
      {"vmsa 0 refused", svc_cpsr, 0x00c5187d, 0, 0, nullptr, EFI_UNSUPPORTED, 0},
      {"vmsa 8 refused", svc_cpsr, 0x00c5187d, 0, 8, nullptr, EFI_UNSUPPORTED, 0},
      {"vmsa 15 refused", svc_cpsr, 0x00c5187d, 0, 15, nullptr, EFI_UNSUPPORTED, 0},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    // Cleared for each row, since the pointer would otherwise still refer to the previous row's
    // firmware.
    cpu_state_record_pointer = nullptr;
    host_cpu.cpsr = c.cpsr;
    host_cpu.sctlr = c.sctlr;
    host_cpu.hsctlr = c.hsctlr;
    // The constant's low nibble is zero, so the OR puts the row's value there unchanged: 5 gives
    // 0x10201105.
    host_cpu.id_mmfr0 = 0x10201100 | c.vmsa;

    EXPECT_EQ(check_cpu_and_record_entry_state(), c.status);
    if (c.console != nullptr) {
      EXPECT_EQ(fw.console_messages(), c.console);
    }
    void* installed = fw.configuration_table(cpu_state_table_guid);
    if (c.status == EFI_SUCCESS) {
      ASSERT_NE(installed, nullptr);
      EXPECT_EQ(installed, cpu_state_record_pointer);
      const PoolAllocation* pool = fw.pool_allocation(installed);
      ASSERT_NE(pool, nullptr);
      EXPECT_EQ(pool->type, EfiLoaderData);
      // Four 32-bit words: CPSR and control register at entry, then the same pair at exit.
      EXPECT_EQ(pool->size, 16u);
      EXPECT_EQ(cpu_state_record_pointer->entry_cpsr, c.cpsr);
      EXPECT_EQ(cpu_state_record_pointer->entry_control, c.recorded_control);
      EXPECT_EQ(fw.pool_allocations().size(), 1u);
    } else {
      EXPECT_NE(fw.console_messages().find(no_lpae), std::string::npos);
      EXPECT_EQ(installed, nullptr);
      EXPECT_TRUE(fw.pool_allocations().empty());
    }
  }
}

TEST_F(CpuCheck, ExitStateWrittenOnlyAtTheHandOff) {
  TestFirmware firmware;
  ASSERT_EQ(check_cpu_and_record_entry_state(), EFI_SUCCESS);
  cpu_state_record* record = cpu_state_record_pointer;
  // Copied now because record_exit_cpu_state overwrites both words; the copies are compared at the
  // end.
  const uint32_t exit_words_before[] = {record->exit_cpsr, record->exit_control};

  // The state after the exit from boot services: HYP with the HYP MMU off.
  host_cpu.cpsr = hyp_cpsr;
  host_cpu.hsctlr = 0x30c50830;
  // Boot services are gone when the exit state is recorded, so the call log must not grow across
  // that step.
  const uint32_t calls_before = static_cast<uint32_t>(firmware.call_log.size());
  record_exit_cpu_state();
  EXPECT_EQ(firmware.call_log.size(), calls_before);
  EXPECT_EQ(record->entry_cpsr, svc_cpsr);
  EXPECT_EQ(record->entry_control, 0x00c5187du);
  EXPECT_EQ(record->exit_cpsr, hyp_cpsr);
  // SCTLR still holds 0x00c5187d from SetUp, so this value can only have come from HSCTLR.
  EXPECT_EQ(record->exit_control, 0x30c50830u);
  // The check itself left the exit words as the allocation had them.
  EXPECT_EQ(exit_words_before[0], 0xafafafafu);
  EXPECT_EQ(exit_words_before[1], 0xafafafafu);
}

TEST_F(CpuCheck, FirmwareFailuresLeaveNothingBehind) {
  struct Failure {
    FirmwareService service;
    const char* message;
  } failures[] = {
      {FirmwareService::allocate_pool, "EFI stub: ERROR: allocate_pool() failed\n"},
      {FirmwareService::install_configuration_table,
       "EFI stub: ERROR: install_configuration_table() failed\n"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(firmware_service_name(f.service));
    TestFirmware fw;
    fw.fail_next_call(f.service, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(check_cpu_and_record_entry_state(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_messages(), std::string(mode_svc_mmu_on) + f.message);
    // When the installation fails the record has already been allocated, so an empty pool list
    // shows that it was freed again.
    EXPECT_TRUE(fw.pool_allocations().empty());
    EXPECT_EQ(fw.configuration_table(cpu_state_table_guid), nullptr);
  }
}

TEST_F(CpuCheck, QuietHidesTheModeMessageButNotTheErrors) {
  TestFirmware firmware;
  stub_log_level = 4;
  host_cpu.id_mmfr0 = 0x10201104;
  EXPECT_EQ(check_cpu_and_record_entry_state(), EFI_UNSUPPORTED);
  // Exact equality, unlike a search, also proves that the mode message is absent at level 4.
  EXPECT_EQ(firmware.console_messages(), no_lpae);
}

}  // namespace
