/*
 * HYP-mode stub.  When the image is started in HYP mode, setup_hyp_stub
 * leaves HYP mode neutral (no traps, no stage-2 translation, MIDR and
 * MPIDR passed through) and points HVBAR at hyp_stub_vector_table, whose
 * HYP trap entry serves two HVC functions from the lower modes:
 *   r0 = 0: HVBAR = r1, returns r0 = 0
 *   r0 = 1: continue at r1 in HYP mode, no return
 *   other:  returns r0 = 0x0badca11
 * Only r0 changes.  Every other exception taken to HYP mode stops at its
 * vector.
 */
#include "boot/asm.h"
#include "boot/cp15.h"

	.arch	armv7-a
	.arch_extension virt

/*
 * setup_hyp_stub: returns at once unless in HYP mode (only ARMv4
 * instructions up to that test, as any core may run it).
 * Expects lr = return.  Clobbers r0 only (r1, r2 of the boot loader and
 * every other register survive).
 */
func setup_hyp_stub, .head.text.80
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	teq	r0, #PSR_MODE_HYP
	movne	pc, lr

	adr	r0, hyp_stub_vector_table
	stcopr	r0, HVBAR
	mov	r0, #0
	stcopr	r0, HCR
	stcopr	r0, HCPTR
	stcopr	r0, HSTR
	stcopr	r0, HSCTLR
	ldcopr	r0, HDCR
	and	r0, r0, #HDCR_HPMN_MASK		@ every trap and enable cleared
	stcopr	r0, HDCR

	ldcopr	r0, SCTLR
	orr	r0, r0, #SCTLR_CP15BEN_BIT
	bic	r0, r0, #(SCTLR_ITD_BIT | SCTLR_SED_BIT)
	bic	r0, r0, #(SCTLR_WXN_BIT | SCTLR_UWXN_BIT)
	stcopr	r0, SCTLR

	ldcopr	r0, MIDR
	stcopr	r0, VPIDR
	ldcopr	r0, MPIDR
	stcopr	r0, VMPIDR

	ldcopr	r0, ID_PFR1
	tst	r0, #ID_PFR1_GIC_MASK
	bxeq	lr				@ no GIC system registers
	ldcopr	r0, ICC_HSRE
	orr	r0, r0, #(ICC_HSRE_SRE_BIT | ICC_HSRE_ENABLE_BIT)
	stcopr	r0, ICC_HSRE
	isb
	ldcopr	r0, ICC_HSRE
	tst	r0, #ICC_HSRE_SRE_BIT
	bxeq	lr
	mov	r0, #0
	stcopr	r0, ICH_HCR
	bx	lr
endfunc setup_hyp_stub

/*
 * hyp_stub_hvc_handler: the HYP trap entry.  r0 = function, r1 = argument;
 * changes r0 only.  Returns to the caller by ERET, except function 1.
 */
func hyp_stub_hvc_handler, .head.text.80
	teq	r0, #0
	bne	1f
	stcopr	r1, HVBAR			@ function 0: set the vector base
	eret					@ r0 = 0 already
1:	teq	r0, #1
	bxeq	r1				@ function 1: jump, stay in HYP
	movw	r0, #0xca11
	movt	r0, #0x0bad
	eret
endfunc hyp_stub_hvc_handler

/*
 * hyp_call_set_vector_base: HVC function 0.  Expects r1 = new HYP vector
 * base (32-byte aligned).  Leaves r0 = 0; changes nothing else.
 */
func hyp_call_set_vector_base, .head.text.80
	mov	r0, #0
	hvc	#0
	bx	lr
endfunc hyp_call_set_vector_base

/*
 * hyp_call_jump: HVC function 1.  Expects r1 = address at which execution
 * goes on in HYP mode; does not return.
 */
func hyp_call_jump, .head.text.80
	mov	r0, #1
	hvc	#0
	b	.
endfunc hyp_call_jump

/* The HYP vector table: only the HYP trap (offset 0x14) is served. */
	.section .head.text.80, "ax", %progbits
	.balign	32				@ HVBAR bits 4-0 are zero
func hyp_stub_vector_table, .head.text.80
	b	.				@ 0x00 not used
	b	.				@ 0x04 undefined instruction
	b	.				@ 0x08 HVC in HYP mode
	b	.				@ 0x0c prefetch abort
	b	.				@ 0x10 data abort
	b	hyp_stub_hvc_handler		@ 0x14 HYP trap
	b	.				@ 0x18 IRQ
	b	.				@ 0x1c FIQ
endfunc hyp_stub_vector_table
