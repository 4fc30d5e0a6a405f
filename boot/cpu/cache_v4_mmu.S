/*
 * ARMv4/ARMv5 MMU processors (ARM720T, ARM926EJ-S, StrongARM, XScale,
 * Marvell, generic ARMv4T/v5TE/v5TEJ): caches with the flat section map.
 * The disable routine also serves FA526 and ARMv6.
 * Assembled for ARMv4 (no BX, BLX or CLZ): they serve ARMv4 cores.
 */
#include "boot/asm.h"
#include "boot/cp15.h"
#include "boot/cpu/cpu_defs.h"

	.arch	armv4

/*
 * enable_caches_v4_mmu: flat map, then MMU, D-cache, I-cache, write buffer.
 * Expects r4 = kernel address (bit 0 clear), MMU off.
 * Clobbers r0-r3, r5, r11, r12, flags.
 */
func enable_caches_v4_mmu, .head.text.20.1
	mov	r5, lr
	mov	r0, #SECTION_CACHED_V4
	bl	build_flat_page_table		@ r3 = table
	mov	r0, #0
	stcopr	r0, CP15DSB			@ drain the write buffer
	stcopr	r0, TLBIALL
	ldcopr	r0, SCTLR
	orr	r0, r0, #(SCTLR_P_BIT | SCTLR_D_BIT)
	orr	r0, r0, #(SCTLR_I_BIT | SCTLR_RR_BIT)
	bl	enable_caches_shared_tail
	mov	r0, #0
	stcopr	r0, TLBIALL
	mov	pc, r5
endfunc enable_caches_v4_mmu

/*
 * disable_caches_v4_mmu: MMU, D-cache and write buffer off, then both
 * caches and the TLBs invalidated.  Expects nothing.  Clobbers r0.
 */
func disable_caches_v4_mmu, .head.text.40.1
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, IDC_INV_ALL
	stcopr	r0, TLBIALL
	mov	pc, lr
endfunc disable_caches_v4_mmu

/*
 * clean_caches_v4: write the data cache back by reading twice its size
 * from the code, then invalidate both caches and drain the write buffer.
 * Size and line length come from the cache type register, unless it reads
 * as MIDR (no such register): then 64 KiB in 32-byte steps.
 * Expects r4 (returns at once when bit 0 is set), r9 = MIDR.
 * Clobbers r0, r2, r3, r11, r12, flags.
 */
func clean_caches_v4, .head.text.50.1
	tst	r4, #1
	movne	pc, lr
	mov	r2, #0x10000			@ span
	mov	r3, #32				@ stride
	ldcopr	r12, CTR
	teq	r12, r9
	beq	1f
	mov	r11, r12, lsr #18
	and	r11, r11, #7			@ D-cache size field
	mov	r2, #0x400
	mov	r2, r2, lsl r11
	tst	r12, #(1 << 14)			@ M: half as much again
	addne	r2, r2, r2, lsr #1
	mov	r11, r12, lsr #12
	and	r11, r11, #3			@ D-cache line length field
	mov	r3, #8
	mov	r3, r3, lsl r11
1:	bic	r12, pc, #0x3f
	add	r2, r2, r12			@ end of the reads
2:	ldr	r11, [r12], r3
	teq	r12, r2
	bne	2b
	mov	r0, #0
	stcopr	r0, ICIALLU
	stcopr	r0, DC_INV_ALL
	stcopr	r0, CP15DSB
	mov	pc, lr
endfunc clean_caches_v4
