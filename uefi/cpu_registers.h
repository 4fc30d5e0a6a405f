// Processor-register reads of the stub: the one layer between its logic and
// the processor. In the image they are the instructions of cpu_registers.S;
// in the host tests they return the values of tests/cpu_registers_host.h.
#pragma once
#include <stdint.h>

extern "C" {
uint32_t read_cpsr();      // MRS CPSR
uint32_t read_sctlr();     // system control register
uint32_t read_hsctlr();    // HYP system control register: read in HYP mode only
uint32_t read_id_mmfr0();  // memory model feature register 0
}
