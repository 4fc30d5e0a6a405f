/*
 * ARMv4 protection-unit processors (ARM940T, ARM946E-S): region 7 over the
 * whole address space, cacheable and bufferable, full access.
 * Assembled for ARMv4 (no BX, BLX or CLZ): they serve ARMv4T cores.
 */
#include "boot/asm.h"
#include "boot/cp15.h"
#include "boot/cpu/cpu_defs.h"

	.arch	armv4

/*
 * enable_caches_v4_mpu: region 7 set up, caches invalidated, then
 * protection unit, D-cache, write buffer and I-cache on.
 * Expects nothing.  Clobbers r0.
 */
func enable_caches_v4_mpu, .head.text.20.1
	mov	r0, #REGION_4G_ON
	stcopr	r0, MPU_DREGION7
	stcopr	r0, MPU_IREGION7
	mov	r0, #REGION7_BIT
	stcopr	r0, MPU_DCACHEABLE
	stcopr	r0, MPU_ICACHEABLE
	stcopr	r0, MPU_DBUFFERABLE
	mov	r0, #REGION7_FULL_ACCESS
	stcopr	r0, MPU_IACCESS
	stcopr	r0, MPU_DACCESS
	mov	r0, #0
	stcopr	r0, CP15DSB			@ drain the write buffer
	stcopr	r0, ICIALLU
	stcopr	r0, DC_INV_ALL
	ldcopr	r0, SCTLR
	orr	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_D_BIT)
	orr	r0, r0, #SCTLR_I_BIT
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, ICIALLU
	stcopr	r0, DC_INV_ALL
	mov	pc, lr
endfunc enable_caches_v4_mpu

/*
 * disable_caches_v4_mpu: protection unit, D-cache and write buffer off,
 * then drain and invalidate both caches.  Expects nothing.  Clobbers r0.
 */
func disable_caches_v4_mpu, .head.text.40.1
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, CP15DSB
	stcopr	r0, DC_INV_ALL
	stcopr	r0, ICIALLU
	mov	pc, lr
endfunc disable_caches_v4_mpu

/*
 * clean_caches_v4_mpu: clean and invalidate every data-cache entry, by
 * segment 7..0 and index 63..0, then invalidate the I-cache and drain.
 * Expects r4 (returns at once when bit 0 is set).
 * Clobbers r0-r2, flags.
 */
func clean_caches_v4_mpu, .head.text.50.1
	tst	r4, #1
	movne	pc, lr
	mov	r1, #(7 << 5)			@ segment
1:	mov	r0, #(63 << 26)			@ index
2:	orr	r2, r0, r1
	stcopr	r2, DC_CLEAN_INV_IDX
	subs	r0, r0, #(1 << 26)
	bcs	2b				@ down to index 0
	subs	r1, r1, #(1 << 5)
	bcs	1b				@ down to segment 0
	mov	r0, #0
	stcopr	r0, ICIALLU
	stcopr	r0, CP15DSB
	mov	pc, lr
endfunc clean_caches_v4_mpu
