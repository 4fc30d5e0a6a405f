/*
 * ARMv7 and later (CPUID scheme), with or without an MMU: the CP15 barrier
 * operations are enabled first (SCTLR.CP15BEN) and used throughout.
 * In HYP mode these act on the PL1 SCTLR, never on HSCTLR.
 */
#include "boot/asm.h"
#include "boot/cp15.h"
#include "boot/cpu/cpu_defs.h"

	.arch	armv7-a

	.equ	DACR_D0_CLIENT, 0xfffffffd	@ domain 0 client, 1-15 manager

/*
 * enable_caches_v7: with an MMU (ID_MMFR0 VMSA field not 0) the flat map,
 * short-descriptor TTBR0 walks, MMU on; in any case D-cache, I-cache and
 * round-robin replacement on, A and TRE off, U on.
 * Expects r4 = kernel address (bit 0 clear), MMU off.
 * Clobbers r0-r3, r5, r9, r11, r12, flags.
 */
func enable_caches_v7, .head.text.20.1
	ldcopr	r0, SCTLR
	tst	r0, #SCTLR_CP15BEN_BIT
	bne	1f
	orr	r0, r0, #SCTLR_CP15BEN_BIT
	stcopr	r0, SCTLR
	isb
1:	mov	r5, lr
	ldcopr	r9, ID_MMFR0
	ands	r9, r9, #ID_MMFR0_VMSA_MASK	@ r9 != 0: MMU
	movne	r0, #SECTION_CACHED_V7
	blne	build_flat_page_table		@ r3 = table
	mov	r0, #0
	stcopr	r0, CP15DSB
	cmp	r9, #0
	beq	2f
	stcopr	r0, TLBIALL
2:	ldcopr	r0, SCTLR
	bic	r0, r0, #SCTLR_TRE_BIT
	orr	r0, r0, #(SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_P_BIT | SCTLR_CP15BEN_BIT)
	orr	r0, r0, #(SCTLR_I_BIT | SCTLR_RR_BIT)
	bic	r0, r0, #SCTLR_A_BIT
	orr	r0, r0, #SCTLR_U_BIT
	cmp	r9, #0
	beq	3f
	orr	r0, r0, #SCTLR_M_BIT
	ldcopr	r1, TTBCR
	bic	r1, r1, #TTBCR_EAE_BIT
	bic	r1, r1, #(TTBCR_PD0_BIT | TTBCR_N_MASK)
	stcopr	r3, TTBR0
	mvn	r2, #(~DACR_D0_CLIENT)
	stcopr	r2, DACR
	stcopr	r1, TTBCR
3:	mov	r1, #0
	stcopr	r1, CP15ISB
	stcopr	r0, SCTLR
	ldcopr	r0, SCTLR
	stcopr	r1, CP15ISB
	bx	r5
endfunc enable_caches_v7

/*
 * disable_caches_v7: MMU and D-cache off, then TLBs and branch predictors
 * invalidated, DSB, ISB.  Expects nothing.  Clobbers r0.
 */
func disable_caches_v7, .head.text.40.1
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, TLBIALL
	stcopr	r0, BPIALL
	stcopr	r0, CP15DSB
	stcopr	r0, CP15ISB
	bx	lr
endfunc disable_caches_v7

/*
 * clean_caches_v7: clean and invalidate the data cache, whole when the
 * processor has L1 whole-cache operations (ID_MMFR1), else line by line
 * over [r0, r1) with the smallest line of CTR; then DSB, invalidate the
 * I-cache, DSB, ISB.  While r4 bit 0 is set only the last four.
 * The by-line loop stops at the last line, so a range that ends at the
 * top of the address space (r1 = 0) ends too.
 * Expects r0 = start, r1 = end (exclusive), r4.
 * Clobbers r0-r3, flags.
 */
func clean_caches_v7, .head.text.50.1
	ldcopr	r2, SCTLR
	tst	r2, #SCTLR_CP15BEN_BIT
	bne	1f
	orr	r2, r2, #SCTLR_CP15BEN_BIT
	stcopr	r2, SCTLR
	isb
1:	tst	r4, #1
	bne	4f
	ldcopr	r2, ID_MMFR1
	tst	r2, #ID_MMFR1_L1_HARVARD_MASK
	beq	2f
	mov	r2, #0
	stcopr	r2, DC_CLEAN_INV_ALL
	b	4f
2:	ldcopr	r2, CTR
	mov	r2, r2, lsr #16
	and	r2, r2, #0xf			@ DminLine, log2 of words
	mov	r3, #4
	mov	r3, r3, lsl r2			@ line length L
	sub	r2, r3, #1
	bic	r0, r0, r2			@ first line
	sub	r1, r1, #1
	bic	r1, r1, r2			@ last line
	cmp	r0, r1
	bhi	4f
3:	stcopr	r0, DCCIMVAC
	cmp	r0, r1
	add	r0, r0, r3
	bne	3b
4:	mov	r2, #0
	stcopr	r2, CP15DSB
	stcopr	r2, ICIALLU
	stcopr	r2, CP15DSB
	stcopr	r2, CP15ISB
	bx	lr
endfunc clean_caches_v7
