/*
 * Entry of the sample kernel: the first byte of the unpacked kernel.
 *
 * Records the state it was entered in before touching anything (r0-r2, the
 * CPSR, its own address, SCTLR, HSCTLR when in HYP mode, MIDR and, where
 * the core has the generic timer, CNTVCT), clears its zero-initialised
 * data, sets up its stack there and hands the record to report_entry_state, which
 * never returns. Position independent: everything is found relative to the
 * running code. ARMv4 code (the timer read apart), so that it runs on every core under test.
 */
#include "boot/cp15.h"

	.section .text.entry, "ax", %progbits
	.arm
	.global	sample_kernel_entry
	.type	sample_kernel_entry, %function
sample_kernel_entry:
	mov	r4, r0
	mov	r5, r1
	mov	r6, r2
	mrs	r7, cpsr
	adr	r8, sample_kernel_entry

	/* The timer first: CNTVCT exists on CPUID-scheme cores with ID_PFR1.GenTimer. */
	mov	r9, #0
	mov	r10, #0
	mov	r11, #0
	ldcopr	r3, MIDR
	and	r0, r3, #0x000f0000
	cmp	r0, #0x000f0000
	bne	1f
	ldcopr	r0, ID_PFR1
	tst	r0, #0x000f0000
	beq	1f
	mov	r9, #1
	.arch	armv7-a
	mrrc	p15, 1, r10, r11, c14		@ CNTVCT
	.arch	armv4
1:
	ldcopr	r1, SCTLR
	mov	r2, #0
	and	r0, r7, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	2f
	ldcopr	r2, HSCTLR
2:
	/* Clear the zero-initialised data (the stack among it). */
	ldr	r0, .Lbss_refs
	ldr	r12, .Lbss_refs + 4
.Lbss_base:
	add	r0, pc, r0
	add	r12, pc, r12
	mov	sp, #0
3:	cmp	r0, r12
	strlo	sp, [r0], #4
	blo	3b
	ldr	r0, .Lstack_top_ref
.Lstack_top_base:
	add	sp, pc, r0
	/* struct entry_state: sctlr, hsctlr, midr, r0, r1, r2, cpsr, entry,
	 * has_timer, cntvct_lo, cntvct_hi */
	stmfd	sp!, {r1-r11}
	mov	r0, sp
	bl	report_entry_state
4:	b	4b

.Lbss_refs:
	.word	sample_kernel_bss_start - (.Lbss_base + 8)
	.word	sample_kernel_bss_end - (.Lbss_base + 12)
.Lstack_top_ref:
	.word	sample_kernel_stack_top - (.Lstack_top_base + 8)
	.size	sample_kernel_entry, . - sample_kernel_entry

	/* The checksum of the loaded bytes, written in by the build. */
	.section .rodata.checksum, "a", %progbits
	.balign	4
	.global	sample_kernel_checksum
	.type	sample_kernel_checksum, %object
sample_kernel_checksum:
	.word	0
	.size	sample_kernel_checksum, 4

	.section .bss.stack, "aw", %nobits
	.balign	8
	.space	8192
	.global	sample_kernel_stack_top
sample_kernel_stack_top:
