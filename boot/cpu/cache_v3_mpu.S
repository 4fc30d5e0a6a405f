/*
 * ARMv3-style protection-unit processors with a unified cache (ARM740T):
 * region 7 over the whole address space, cacheable and bufferable.
 * Assembled for ARMv4 (no BX, BLX or CLZ): these cores predate ARMv5.
 */
#include "boot/asm.h"
#include "boot/cp15.h"
#include "boot/cpu/cpu_defs.h"

	.arch	armv4

/*
 * enable_caches_v3_mpu: region 7 set up, cache invalidated, then
 * protection unit, cache and write buffer on.
 * Expects nothing.  Clobbers r0.
 */
func enable_caches_v3_mpu, .head.text.20.1
	mov	r0, #REGION_4G_ON
	stcopr	r0, MPU_DREGION7
	mov	r0, #REGION7_BIT
	stcopr	r0, MPU_DCACHEABLE
	stcopr	r0, MPU_DBUFFERABLE
	mov	r0, #REGION7_FULL_ACCESS
	stcopr	r0, MPU_DACCESS
	mov	r0, #0
	stcopr	r0, V3_CACHE_INV
	ldcopr	r0, SCTLR
	orr	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, V3_CACHE_INV
	mov	pc, lr
endfunc enable_caches_v3_mpu

/*
 * disable_caches_v3_mpu: protection unit, cache and write buffer off,
 * then the cache invalidated.  Expects nothing.  Clobbers r0.
 */
func disable_caches_v3_mpu, .head.text.40.1
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, V3_CACHE_INV
	mov	pc, lr
endfunc disable_caches_v3_mpu

/*
 * clean_caches_v3: invalidate the whole cache, which writes through.
 * Expects r4 (returns at once when bit 0 is set).
 * Clobbers r0, flags.
 */
func clean_caches_v3, .head.text.50.1
	tst	r4, #1
	movne	pc, lr
	mov	r0, #0
	stcopr	r0, V3_CACHE_INV
	mov	pc, lr
endfunc clean_caches_v3
