/*
 * Faraday FA526: caches with the flat section map; the I-cache bit alone
 * is added before the common tail.  Disable is disable_caches_v4_mmu.
 * Assembled for ARMv4 (no BX, BLX or CLZ), as an ARMv4 build may carry it.
 */
#include "boot/asm.h"
#include "boot/cp15.h"
#include "boot/cpu/cpu_defs.h"

	.arch	armv4

/*
 * enable_caches_fa526: flat map, invalidate both caches, drain, TLBs, then
 * MMU, D-cache, I-cache and write buffer on.
 * Expects r4 = kernel address (bit 0 clear), MMU off.
 * Clobbers r0-r3, r5, r11, r12, flags.
 */
func enable_caches_fa526, .head.text.20.1
	mov	r5, lr
	mov	r0, #SECTION_CACHED_V4
	bl	build_flat_page_table		@ r3 = table
	mov	r0, #0
	stcopr	r0, IDC_INV_ALL
	stcopr	r0, CP15DSB
	stcopr	r0, TLBIALL
	ldcopr	r0, SCTLR
	orr	r0, r0, #SCTLR_I_BIT
	bl	enable_caches_shared_tail
	mov	r0, #0
	stcopr	r0, TLBIALL
	mov	pc, r5
endfunc enable_caches_fa526

/*
 * clean_caches_fa526: clean and invalidate the whole data cache, then
 * invalidate the I-cache and drain.
 * Expects r4 (returns at once when bit 0 is set).  Clobbers r0, flags.
 */
func clean_caches_fa526, .head.text.50.1
	tst	r4, #1
	movne	pc, lr
	mov	r0, #0
	stcopr	r0, DC_CLEAN_INV_ALL
	stcopr	r0, ICIALLU
	stcopr	r0, CP15DSB
	mov	pc, lr
endfunc clean_caches_fa526
