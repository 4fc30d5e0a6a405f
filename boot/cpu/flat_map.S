/*
 * The two pieces shared by the MMU enable routines: the flat 1:1 section
 * map (boot_page_table) and the last steps of the pre-ARMv7 enables.
 * Assembled for ARMv4 (no BX, BLX or CLZ): they serve ARMv4 cores.
 */
#include "boot/asm.h"
#include "boot/cp15.h"

	.arch	armv4

	.equ	TABLE_SIZE, 0x4000		@ 4096 section descriptors
	.equ	WINDOW_SIZE, 0x10000000		@ cacheable RAM window, 256 MiB
	.equ	SECTION_AP_RW, 0xc00		@ AP = 0b11: read/write for all
	.equ	SECTION_UNCACHED, 0x12		@ section, bit 4 set, not C nor B

/*
 * build_flat_page_table: write boot_page_table, 4096 section descriptors
 * mapping every megabyte to itself, at T = (r4 - 16 KiB) rounded down to
 * 16 KiB.  Sections of the 256 MiB window from T rounded down to 256 KiB,
 * and the running code's megabyte and the next, get the attributes in r0;
 * all others are uncached (0xc12).  When the code runs in the last megabyte
 * there is no next one: nothing is written past the table's end.
 * Expects r0 = section attributes (0x1e, or 0x0e on ARMv7), r4 = kernel
 * address (bit 0 clear).  Leaves r3 = T.  Clobbers r1, r2, r11, r12, flags.
 */
func build_flat_page_table, .head.text.20.1
	sub	r3, r4, #TABLE_SIZE
	bic	r3, r3, #0xff
	bic	r3, r3, #0x3f00			@ T: 16 KiB aligned
	mov	r1, r3, lsr #18
	mov	r1, r1, lsl #18			@ W: window start, 256 KiB aligned
	add	r2, r1, #WINDOW_SIZE		@ E: window end, may wrap to 0
	mov	r12, #0				@ section base B = i << 20
1:	orr	r11, r12, #SECTION_AP_RW
	cmp	r12, r1				@ B >= W ...
	cmphs	r2, r12				@ ... and B < E
	orrhi	r11, r11, r0
	orrls	r11, r11, #SECTION_UNCACHED
	str	r11, [r3, r12, lsr #18]		@ entry i at T + 4 i
	adds	r12, r12, #0x100000
	bne	1b				@ until B wraps past the top

	adr	r12, .				@ this instruction's own address (not pc + 8,
	mov	r12, r12, lsr #20		@ which is the next megabyte when it sits in
	mov	r12, r12, lsl #20		@ the last 8 bytes of one): the running code's megabyte
	orr	r11, r12, r0
	orr	r11, r11, #SECTION_AP_RW
	str	r11, [r3, r12, lsr #18]
	adds	r12, r12, #0x100000		@ the next one, unless past the top
	orrne	r11, r12, r0
	orrne	r11, r11, #SECTION_AP_RW
	strne	r11, [r3, r12, lsr #18]
	mov	pc, lr
endfunc build_flat_page_table

/*
 * enable_caches_shared_tail: the end of the pre-ARMv7 MMU enables.  Adds
 * M, C and W to the control value, loads TTBR0 and DACR (all domains
 * manager), then writes the control register, reads it back and returns
 * in a return that depends on the read, all within one aligned 32-byte
 * block.
 * Expects r0 = control value, r3 = table address, lr = return.
 * Clobbers r0, r1.
 */
func enable_caches_shared_tail, .head.text.20.1
	orr	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
	stcopr	r3, TTBR0
	mvn	r1, #0
	stcopr	r1, DACR
	b	1f
	.balign	32				@ padded with no-operations
1:	stcopr	r0, SCTLR
	ldcopr	r0, SCTLR
	sub	pc, lr, r0, lsr #32		@ lr - 0, after the read
endfunc enable_caches_shared_tail
