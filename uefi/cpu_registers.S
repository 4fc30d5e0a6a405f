/*
 * Processor-register reads of the UEFI stub (declared in cpu_registers.h).
 * Each takes nothing, returns the register in r0 and clobbers nothing else.
 * ARMv4 returns ("mov pc, lr"), like the rest of the image's code.
 */
#include "boot/asm.h"
#include "boot/cp15.h"

func read_cpsr
	mrs	r0, cpsr
	mov	pc, lr
endfunc read_cpsr

func read_sctlr
	ldcopr	r0, SCTLR
	mov	pc, lr
endfunc read_sctlr

/* HSCTLR is reachable in HYP mode only: the caller checks the mode first. */
func read_hsctlr
	ldcopr	r0, HSCTLR
	mov	pc, lr
endfunc read_hsctlr

func read_id_mmfr0
	ldcopr	r0, ID_MMFR0
	mov	pc, lr
endfunc read_id_mmfr0
