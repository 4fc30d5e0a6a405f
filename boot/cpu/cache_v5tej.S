/*
 * ARMv5TEJ and related cores (ARM926EJ-S, Marvell v5): the clean by the
 * test-clean-invalidate operation.  Enable and disable are the ARMv4 MMU
 * routines.  Assembled for ARMv4 (no BX, BLX or CLZ), as an ARMv4 build
 * may carry it.
 */
#include "boot/asm.h"
#include "boot/cp15.h"

	.arch	armv4

/*
 * clean_caches_v5tej: test, clean and invalidate until the data cache
 * reports clean (Z), then invalidate the I-cache and drain.
 * Expects r4 (returns at once when bit 0 is set).  Clobbers r0, flags.
 */
func clean_caches_v5tej, .head.text.50.1
	tst	r4, #1
	movne	pc, lr
1:	ldcopr	APSR_nzcv, DC_TEST_CLEAN_INV
	bne	1b
	mov	r0, #0
	stcopr	r0, ICIALLU
	stcopr	r0, CP15DSB
	mov	pc, lr
endfunc clean_caches_v5tej
