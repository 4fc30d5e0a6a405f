/*
 * ARMv6 cores reporting architecture code 7 (ARM1136): unaligned-access
 * model on, then the ARMv4 MMU enable; whole-cache clean.  Disable is
 * disable_caches_v4_mmu.
 */
#include "boot/asm.h"
#include "boot/cp15.h"

/*
 * enable_caches_v6_mmu: clear A, set U, then enable_caches_v4_mmu.
 * Expects r4 = kernel address (bit 0 clear), MMU off.
 * Clobbers r0-r3, r5, r11, r12, flags.
 */
func enable_caches_v6_mmu, .head.text.20.1
	ldcopr	r0, SCTLR
	bic	r0, r0, #SCTLR_A_BIT
	orr	r0, r0, #SCTLR_U_BIT
	stcopr	r0, SCTLR
	b	enable_caches_v4_mmu
endfunc enable_caches_v6_mmu

/*
 * clean_caches_v6: clean and invalidate the data cache, invalidate the
 * I-cache, clean and invalidate the unified cache, drain the write buffer;
 * while r4 bit 0 is set only the I-cache invalidate and the drain.
 * Expects r4.  Clobbers r2, flags.
 */
func clean_caches_v6, .head.text.50.1
	mov	r2, #0
	tst	r4, #1				@ flags kept to the end
	bne	1f
	stcopr	r2, DC_CLEAN_INV_ALL
1:	stcopr	r2, ICIALLU
	bne	2f
	stcopr	r2, UC_CLEAN_INV_ALL
2:	stcopr	r2, CP15DSB
	mov	pc, lr
endfunc clean_caches_v6
