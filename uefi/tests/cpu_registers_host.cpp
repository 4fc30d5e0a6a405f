// Register reads of the host tests: the fields of host_cpu.
#include "uefi/cpu_registers.h"
#include "uefi/tests/cpu_registers_host.h"

host_cpu_registers host_cpu{};

uint32_t read_cpsr() { return host_cpu.cpsr; }
uint32_t read_sctlr() { return host_cpu.sctlr; }
uint32_t read_hsctlr() { return host_cpu.hsctlr; }
uint32_t read_id_mmfr0() { return host_cpu.id_mmfr0; }
