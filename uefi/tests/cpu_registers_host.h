// The host tests' processor: each register read of cpu_registers.h returns
// the matching field, which a test sets before calling the stub.
#pragma once
#include <stdint.h>

struct host_cpu_registers {
  uint32_t cpsr;
  uint32_t sctlr;
  uint32_t hsctlr;
  uint32_t id_mmfr0;
};

extern host_cpu_registers host_cpu;
