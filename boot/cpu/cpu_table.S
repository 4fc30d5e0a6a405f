/*
 * The three cache operations of the start path and the processor table they
 * search.  Each operation loads the byte position of its slot within a table
 * row and branches to dispatch_cache_op, which reads MIDR, finds the first
 * row whose masked id matches and executes the row's slot: a branch to the
 * family routine, or a return.  Either way the operation's caller gets
 * control back straight from the slot or the routine.
 *
 * Register use common to the operations (the start path keeps r4, r6, r7,
 * r8 and sp across them; the routines may change r0-r3, r5, r9-r12, flags):
 *   r4   kernel address; bit 0 is the caches-not-enabled flag (read by the
 *        clean routines only; enable_caches is given it clear)
 *   r0   range start (clean only)        r1   range end, exclusive (clean only)
 *   r3   slot selector                   r9   MIDR, handed to the routine
 *   r12  row pointer                     r10, r11  search scratch
 *
 * Assembled for ARMv4 (no BX, BLX or CLZ): every core runs the dispatch.
 */
#include "boot/asm.h"
#include "boot/cp15.h"

	.arch	armv4

	.equ	SLOT_ENABLE, 8
	.equ	SLOT_DISABLE, 12
	.equ	SLOT_CLEAN, 16
	.equ	ROW_SIZE, 20

/*
 * enable_caches: turn on caches and MMU (flat section map, built 16 KiB
 * below the kernel address) or protection unit for the processor at hand.
 * Expects r4 = kernel address with bit 0 clear, MMU off, a privileged
 * mode other than HYP.  Clobbers r0-r3, r5, r9-r12, flags.
 */
func enable_caches, .head.text.20.0
	mov	r3, #SLOT_ENABLE
	b	dispatch_cache_op
endfunc enable_caches

/*
 * disable_caches: turn off MMU or protection unit and the data cache and
 * invalidate the family's caches and TLBs; SCTLR.I stays as it was.
 * Expects nothing.  Clobbers r0-r3, r5, r9-r12, flags.
 */
func disable_caches, .head.text.40.0
	mov	r3, #SLOT_DISABLE
	b	dispatch_cache_op
endfunc disable_caches

/*
 * clean_caches_range: write the data cache back over at least [r0, r1),
 * leave nothing stale in the instruction cache and drain the write buffer.
 * While r4 bit 0 is set the data cache is left alone.
 * Expects r0 = start, r1 = end (exclusive), r4.  Clobbers r0-r3, r5,
 * r9-r12, flags.
 */
func clean_caches_range, .head.text.50.0
	mov	r3, #SLOT_CLEAN
	b	dispatch_cache_op
endfunc clean_caches_range

/*
 * dispatch_cache_op: r3 = slot selector (8, 12 or 16), lr = the
 * operation caller's return address, which the slot's routine returns to.
 * Leaves r9 = MIDR for the routine; r0, r1, r2, r4-r8 untouched.
 * Clobbers r10-r12, flags.
 */
func dispatch_cache_op, .head.text.30
	ldcopr	r9, MIDR
	adr	r12, cpu_cache_table
1:	ldr	r10, [r12]			@ row id
	ldr	r11, [r12, #4]			@ row mask
	eor	r10, r10, r9
	tst	r10, r11
	addne	r12, r12, #ROW_SIZE
	bne	1b
	add	pc, r12, r3			@ into the row's slot
endfunc dispatch_cache_op

/* One table row: MIDR id and mask, then the three slots. */
	.macro	cpu_slot routine
	.ifb	\routine
	mov	pc, lr				@ nothing to do on this processor
	.else
	b	\routine
	.endif
	.endm

	.macro	cpu_row id, mask, enable, disable, clean
	.word	\id, \mask
	cpu_slot \enable
	cpu_slot \disable
	cpu_slot \clean
	.endm

/*
 * The processor table, searched in order; the first row whose masked id
 * matches MIDR wins, and the last row matches every processor.
 */
	.balign	4
object cpu_cache_table
	/* ARM processors older than ARM7 */
	cpu_row 0x41000000, 0xff00f000, , ,
	/* ARM7 layout without Thumb, parts 0x700-0x71f */
	cpu_row 0x41007000, 0xfff8fe00, , ,
	/* ARM720T */
	cpu_row 0x41807200, 0xffffff00, enable_caches_v4_mmu, disable_caches_v4_mmu,
	/* ARM740T */
	cpu_row 0x41007400, 0xff00ff00, enable_caches_v3_mpu, disable_caches_v3_mpu, clean_caches_v3
	/* ARM940T, ARM946E-S */
	cpu_row 0x41009400, 0xff00ff00, enable_caches_v4_mpu, disable_caches_v4_mpu, clean_caches_v4_mpu
	/* ARM926EJ-S */
	cpu_row 0x41069260, 0xff0ffff0, enable_caches_v4_mmu, disable_caches_v4_mmu, clean_caches_v5tej
	/* every other ARM7-layout core */
	cpu_row 0x00007000, 0x0000f000, , ,
	/* SA-110, SA-1100 */
	cpu_row 0x4401a100, 0xffffffe0, enable_caches_v4_mmu, disable_caches_v4_mmu, clean_caches_v4
	/* SA-1110 */
	cpu_row 0x6901b110, 0xfffffff0, enable_caches_v4_mmu, disable_caches_v4_mmu, clean_caches_v4
	/* Marvell, parts 0x690-0x69f */
	cpu_row 0x56056900, 0xffffff00, enable_caches_v4_mmu, disable_caches_v4_mmu, clean_caches_v4
	/* Marvell variant 1, parts 0x800-0x8ff */
	cpu_row 0x56158000, 0xfffff000, enable_caches_v4_mmu, disable_caches_v4_mmu, clean_caches_v5tej
	/* Marvell ARMv5TE, any part */
	cpu_row 0x56050000, 0xff0f0000, enable_caches_v4_mmu, disable_caches_v4_mmu, clean_caches_v5tej
	/* FA526, odd revisions */
	cpu_row 0x66015261, 0xff01fff1, enable_caches_fa526, disable_caches_v4_mmu, clean_caches_fa526
	/* ARMv4T */
	cpu_row 0x00020000, 0x000f0000, enable_caches_v4_mmu, disable_caches_v4_mmu, clean_caches_v4
	/* ARMv5TE */
	cpu_row 0x00050000, 0x000f0000, enable_caches_v4_mmu, disable_caches_v4_mmu, clean_caches_v4
	/* ARMv5TEJ */
	cpu_row 0x00060000, 0x000f0000, enable_caches_v4_mmu, disable_caches_v4_mmu, clean_caches_v5tej
	/* ARMv6, parts 0xb00-0xbff */
	cpu_row 0x0007b000, 0x000ff000, enable_caches_v6_mmu, disable_caches_v4_mmu, clean_caches_v6
	/* CPUID scheme: ARMv7 and later */
	cpu_row 0x000f0000, 0x000f0000, enable_caches_v7, disable_caches_v7, clean_caches_v7
	/* every other processor */
	cpu_row 0x00000000, 0x00000000, , ,
endobject cpu_cache_table
