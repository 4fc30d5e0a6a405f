/*
 * Bare-metal probe of the processor code under QEMU.  Loaded anywhere (a
 * multiple of 32), it calls the routines as the start path does and checks
 * what they leave: the kept registers, SCTLR, every entry of the flat
 * section map and the words on both sides of it.  Reports through
 * semihosting; exits with status 0 only when every check passed.
 *
 * Started in HYP mode it first checks the HYP stub: setup_hyp_stub, the
 * drop to SVC, HVC functions 0, 1 and an unknown one.
 */
#include "boot/asm.h"
#include "boot/cp15.h"

	.arch	armv7-a
	.arch_extension virt
	.syntax	unified

	.equ	SYS_WRITE0, 0x04
	.equ	SYS_EXIT, 0x18
	.equ	ADP_EXIT_OK, 0x20026
	.equ	ADP_EXIT_FAIL, 0x20023
	.equ	CANARY, 0x5afe5afe

	/* HYP-mode trap bits that setup_hyp_stub must clear */
	.equ	HCR_TSC, 1 << 19		@ trap SMC
	.equ	HSTR_T15, 1 << 15		@ trap CP15 c15 accesses
	.equ	HCPTR_TCP10_TCP11, 3 << 10	@ trap the FP/SIMD coprocessors
	.equ	HDCR_TRAPS, 0xfe0		@ TPMCR, TPM, HPME, TDE, TDA,
						@ TDOSA, TDRA

	.macro	semihost
	svc	0x123456
	.endm

	/* Print a text; keeps every register but the flags. */
	.macro	say text
	push	{r0, r1}
	adr	r1, .Lsay\@
	mov	r0, #SYS_WRITE0
	semihost
	pop	{r0, r1}
	b	.Lsaid\@
.Lsay\@: .asciz "\text"
	.balign	4
.Lsaid\@:
	.endm

	.macro	fail text
	say	"FAIL: \text\n"
	b	probe_fail
	.endm

	/* Distinct values in every register the callee must not change. */
	.macro	fill_kept
	ldr	r6, =0x66666666
	ldr	r7, =0x77777777
	ldr	r8, =0x88888888
	adrl	sp, probe_stack_top
	.endm

	/* Call a cache operation with r4 as given; check r4, r6-r8, sp. */
	.macro	checked_call routine
	adrl	r12, expected_r4
	str	r4, [r12]
	fill_kept
	bl	\routine
	adrl	r12, expected_r4
	ldr	r12, [r12]
	cmp	r4, r12
	bne	kept_changed
	bl	check_kept
	.endm

	/* reg = run address of the link address held at word; uses r12. */
	.macro	run_address reg, word
	adrl	\reg, link_base
	ldr	r12, [\reg]
	sub	r12, \reg, r12			@ load offset
	adrl	\reg, \word
	ldr	\reg, [\reg]
	add	\reg, \reg, r12
	.endm

	/* r4, r5, r9, r10 = the current case's kernel address, table
	 * address, window start and end entry, moved by case_base. */
	.macro	load_case
	ldr	r0, case_pointer
	ldm	r0, {r4, r5, r9, r10}
	cmp	r4, #0
	ldrne	r0, case_base
	addne	r4, r4, r0
	addne	r5, r5, r0
	addne	r9, r9, r0, lsr #20
	addne	r10, r10, r0, lsr #20
	.endm

	.section .text.probe, "ax", %progbits
	.arm
	.global	probe_entry
probe_entry:
	adrl	sp, probe_stack_top
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	beq	hyp_checks
	bl	setup_hyp_stub_outside_hyp
	bl	cache_checks
	bl	line_clean_calls
	b	probe_pass

probe_pass:
	say	"cpu probe: all checks passed\n"
	ldr	r1, =ADP_EXIT_OK
	b	probe_exit
probe_fail:
	ldr	r1, =ADP_EXIT_FAIL
probe_exit:
	mov	r0, #SYS_EXIT
	semihost
	b	.

kept_changed:
	fail	"r4 changed by a cache operation"

/* After a call: r6-r8 and sp as fill_kept left them.  Returns or fails. */
check_kept:
	ldr	r12, =0x66666666
	cmp	r6, r12
	ldreq	r12, =0x77777777
	cmpeq	r7, r12
	ldreq	r12, =0x88888888
	cmpeq	r8, r12
	bne	1f
	adrl	r12, probe_stack_top
	cmp	sp, r12
	moveq	pc, lr
1:
	fail	"r6, r7, r8 or sp changed by a cache operation"

/* Outside HYP mode setup_hyp_stub changes nothing but r0 and r3. */
setup_hyp_stub_outside_hyp:
	mov	r11, lr
	say	"setup_hyp_stub outside HYP mode\n"
	bl	fill_all
	bl	setup_hyp_stub
	bl	check_all
	mov	pc, r11

/* r1, r2, r4-r12 get distinct values; r11 is kept as it was. */
fill_all:
	str	r11, saved_r11
	mov	r1, #0x11
	mov	r2, #0x22
	mov	r4, #0x44
	mov	r5, #0x55
	mov	r6, #0x66
	mov	r7, #0x77
	mov	r8, #0x88
	mov	r9, #0x99
	mov	r10, #0xaa
	mov	r11, #0xbb
	mov	r12, #0xcc
	mov	pc, lr

check_all:
	cmp	r1, #0x11
	cmpeq	r2, #0x22
	cmpeq	r4, #0x44
	cmpeq	r5, #0x55
	cmpeq	r6, #0x66
	cmpeq	r7, #0x77
	cmpeq	r8, #0x88
	cmpeq	r9, #0x99
	cmpeq	r10, #0xaa
	cmpeq	r11, #0xbb
	cmpeq	r12, #0xcc
	bne	1f
	adrl	r12, probe_stack_top
	cmp	sp, r12
	ldr	r11, saved_r11
	moveq	pc, lr
1:	fail	"a register other than r0 and r3 changed"

/*
 * The cache operations for each case of this processor's list: enable
 * (checks SCTLR, the table and the words next to it), clean with and
 * without the flag and over a range that ends at the top of the address
 * space, disable (checks SCTLR).  section_attributes says what to expect:
 *   0x0e, 0x1e  an MMU: the flat map with these attributes, M on
 *   0           ARMv7 without an MMU: no table, M clear
 *   1           a protection unit: no table (M is not checked: QEMU's
 *               ARM946 keeps it clear)
 */
cache_checks:
	str	lr, cache_checks_return
	ldcopr	r0, MIDR
	ldr	r3, =0xff00ff00
	and	r3, r0, r3
	ldr	r1, =0x41009400			@ ARM940T, ARM946E-S
	cmp	r3, r1
	adrl	r1, cases_mpu
	mov	r2, #1
	beq	1f
	and	r0, r0, #0xf0000		@ architecture code
	adrl	r1, cases_pre_v7
	mov	r2, #0x1e
	cmp	r0, #0xf0000
	bne	2f
	mov	r2, #0x0e
	ldcopr	r0, ID_MMFR0
	tst	r0, #ID_MMFR0_VMSA_MASK
	adrl	r1, cases_v7_no_mmu
	moveq	r2, #0
	beq	1f
	adrl	r1, cases_pre_v7		@ RAM at 0: the pre-ARMv7 list
	adr	r0, .
	cmp	r0, #0x40000000
	blo	2f
	adrl	r1, cases_v7
1:	mov	r3, #0				@ absolute addresses
	b	3f
2:	adr	r3, .				@ relative to this RAM's start
	and	r3, r3, #0xf0000000
3:	str	r1, case_pointer
	str	r2, section_attributes
	str	r3, case_base
next_case:
	load_case
	cmp	r4, #0
	beq	cases_done
	say	"enable_caches\n"
	ldr	r1, =CANARY			@ over the table and a word each side
	sub	r2, r5, #4
	add	r3, r5, #0x4000
0:	str	r1, [r2], #4
	cmp	r2, r3
	bls	0b
	checked_call enable_caches
	ldcopr	r0, SCTLR
	tst	r0, #SCTLR_C_BIT
	tstne	r0, #SCTLR_I_BIT
	bne	1f
	fail	"D-cache or I-cache not on after enable_caches"
1:	ldr	r1, section_attributes
	cmp	r1, #1				@ QEMU's ARM946 keeps M clear
	beq	3f
	cmp	r1, #0
	beq	2f
	tst	r0, #SCTLR_M_BIT
	bne	3f
	fail	"MMU not on after enable_caches"
2:	tst	r0, #SCTLR_M_BIT
	beq	3f
	fail	"M set without an MMU"
3:	bl	check_table

	say	"clean_caches_range\n"
	mov	r0, r4
	add	r1, r4, #0x1000
	checked_call clean_caches_range
	mov	r0, r4
	add	r1, r4, #0x1000
	orr	r4, r4, #1			@ caches not yet on
	checked_call clean_caches_range
	bic	r4, r4, #1
	mvn	r0, #0xff			@ a range ending at the top
	mov	r1, #0
	checked_call clean_caches_range

	say	"disable_caches\n"
	checked_call disable_caches
	ldcopr	r0, SCTLR
	tst	r0, #(SCTLR_M_BIT | SCTLR_C_BIT)
	bne	3f
	tst	r0, #SCTLR_I_BIT
	bne	4f
3:	fail	"disable_caches left M or C on, or turned I off"
4:	ldr	r0, case_pointer
	add	r0, r0, #16
	str	r0, case_pointer
	b	next_case
cases_done:
	ldr	pc, cache_checks_return

/*
 * On ARMv7 cores that clean by line, calls for check_line_clean.py, which
 * watches the line operations of each call (at line_clean_call) through
 * the gdb stub: start, end and r4 of each call.  Elsewhere nothing.
 */
line_clean_calls:
	str	lr, cache_checks_return
	ldcopr	r0, MIDR
	and	r0, r0, #0xf0000
	cmp	r0, #0xf0000
	bne	cases_done
	say	"clean_caches_range by line\n"
	adrl	r0, line_clean_cases
	str	r0, case_pointer
1:	ldr	r0, case_pointer
	ldm	r0, {r0, r1, r4}
	cmp	r4, #0
	beq	cases_done
line_clean_call:
	checked_call clean_caches_range
	ldr	r0, case_pointer
	add	r0, r0, #12
	str	r0, case_pointer
	b	1b

/*
 * Every entry i of the current case's table: (i << 20) | 0xc00 | the
 * attributes when window start <= i < window end or i is the probe's
 * megabyte or the next, else (i << 20) | 0xc12.
 * The words just below and above the table are untouched.  Without an
 * MMU the whole place is untouched.
 */
check_table:
	load_case
	ldr	r7, section_attributes
	cmp	r7, #1
	bls	check_untouched
	run_address r3, build_flat_page_table_address
	mov	r3, r3, lsr #20			@ its megabyte P
	add	r6, r3, #1			@ P + 1, past the table when P = 0xfff
	mov	r0, #0
1:	mov	r1, r0, lsl #20
	orr	r1, r1, #0xc00
	cmp	r0, r9
	blo	2f
	cmp	r0, r10
	blo	3f
2:	cmp	r0, r3
	cmpne	r0, r6
	orrne	r1, r1, #0x12
	bne	4f
3:	orr	r1, r1, r7
4:	ldr	r2, [r5, r0, lsl #2]
	cmp	r1, r2
	bne	5f
	add	r0, r0, #1
	cmp	r0, #0x1000
	blo	1b
	ldr	r1, =CANARY
	ldr	r2, [r5, #-4]
	cmp	r1, r2
	addeq	r2, r5, #0x4000
	ldreq	r2, [r2]
	cmpeq	r1, r2
	moveq	pc, lr
	fail	"a word next to the page table was written"
/* Without an MMU (or with a protection unit) nothing is written there. */
check_untouched:
	ldr	r1, =CANARY
	sub	r2, r5, #4
	add	r3, r5, #0x4000
0:	ldr	r0, [r2], #4
	cmp	r0, r1
	bne	1f
	cmp	r2, r3
	bls	0b
	mov	pc, lr
1:	fail	"a page table written without an MMU"

5:	push	{r1, r2}
	bl	print_hex			@ entry index
	pop	{r0}
	bl	print_hex			@ expected
	pop	{r0}
	bl	print_hex			@ found
	fail	"wrong page-table entry (index, expected, found above)"

/* Print r0 in hex and a newline; uses r0-r3. */
print_hex:
	adrl	r1, hex_text
	mov	r2, #28
1:	mov	r3, r0, lsr r2
	and	r3, r3, #0xf
	cmp	r3, #10
	addlo	r3, r3, #'0'
	addhs	r3, r3, #('a' - 10)
	strb	r3, [r1], #1
	subs	r2, r2, #4
	bpl	1b
	adrl	r1, hex_text
	mov	r0, #SYS_WRITE0
	semihost
	mov	pc, lr

build_flat_page_table_address:
	.word	build_flat_page_table
	.ltorg

/*
 * Started in HYP mode: the stub, then SVC mode with the HVC calls, the
 * cache cases there, and the jump back into HYP mode.
 */
hyp_checks:
	say	"setup_hyp_stub in HYP mode\n"
	bl	hyp_state_to_undo
	bl	fill_all
	bl	setup_hyp_stub
	bl	check_all
	ldcopr	r0, HVBAR
	run_address r1, hyp_stub_vector_address
	cmp	r0, r1
	beq	1f
	fail	"HVBAR is not hyp_stub_vector_table"
1:	ldcopr	r0, HCR
	ldcopr	r1, HSTR
	orr	r0, r0, r1
	ldcopr	r1, HCPTR
	and	r1, r1, #HCPTR_TCP10_TCP11
	orr	r0, r0, r1
	ldcopr	r1, HSCTLR
	and	r1, r1, #SCTLR_I_BIT
	orrs	r0, r0, r1
	beq	1f
	fail	"HCR, HSTR, HCPTR or HSCTLR not cleared"
1:	ldcopr	r0, HDCR
	ldr	r1, hdcr_before
	and	r1, r1, #HDCR_HPMN_MASK
	cmp	r0, r1
	beq	2f
	fail	"HDCR not reduced to its HPMN field"
2:	ldcopr	r0, MIDR
	ldcopr	r1, VPIDR
	cmp	r0, r1
	ldcopr	r0, MPIDR
	ldcopr	r1, VMPIDR
	cmpeq	r0, r1
	beq	3f
	fail	"VPIDR or VMPIDR not the processor's values"
3:	ldcopr	r0, SCTLR
	tst	r0, #(SCTLR_WXN_BIT | SCTLR_UWXN_BIT)
	bne	1f
	tst	r0, #SCTLR_CP15BEN_BIT
	bne	4f
1:	fail	"SCTLR.CP15BEN not set, or WXN or UWXN not cleared"

4:	mrs	r0, cpsr				@ down to SVC, as the start path
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
	orr	r0, r0, #PSR_A_BIT
	msr	spsr_cxsf, r0			@ SPSR_hyp: the current mode's
	adr	r0, in_svc
	msr	ELR_hyp, r0
	eret
in_svc:
	adrl	sp, probe_stack_top
	say	"HVC calls from SVC mode\n"
	mov	r0, #2
	mov	r1, #0x11
	hvc	#0
	ldr	r2, =0x0badca11
	cmp	r0, r2
	cmpeq	r1, #0x11
	beq	5f
	fail	"HVC function 2 did not return 0x0badca11"
5:	run_address r3, hyp_stub_vector_address
	bl	fill_all
	mov	r1, r3
	bl	hyp_call_set_vector_base
	cmp	r0, #0
	cmpeq	r1, r3
	beq	6f
	fail	"function 0 did not return 0 or changed r1"
6:	mov	r1, #0x11
	bl	check_all

	bl	cache_checks

	say	"hyp_call_jump\n"
	adr	r1, in_hyp
	bl	hyp_call_jump
	fail	"hyp_call_jump returned"
in_hyp:
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	beq	probe_pass
	fail	"hyp_call_jump did not continue in HYP mode"

/*
 * Before setup_hyp_stub: traps in HCR, HSTR, HCPTR and HDCR, HSCTLR.I,
 * VPIDR and VMPIDR unlike the processor's own values, SCTLR.WXN and UWXN
 * set and CP15BEN clear, so that the checks after it see its writes.
 */
hyp_state_to_undo:
	ldr	r0, =HCR_TSC
	stcopr	r0, HCR
	mov	r0, #HSTR_T15
	stcopr	r0, HSTR
	mov	r0, #HCPTR_TCP10_TCP11
	stcopr	r0, HCPTR
	mov	r0, #SCTLR_I_BIT
	stcopr	r0, HSCTLR
	ldcopr	r0, HDCR
	orr	r0, r0, #HDCR_TRAPS
	stcopr	r0, HDCR
	str	r0, hdcr_before
	ldcopr	r0, MIDR
	eor	r0, r0, #0xf			@ another revision
	stcopr	r0, VPIDR
	ldcopr	r0, MPIDR
	eor	r0, r0, #1
	stcopr	r0, VMPIDR
	ldcopr	r0, SCTLR
	bic	r0, r0, #SCTLR_CP15BEN_BIT
	orr	r0, r0, #(SCTLR_WXN_BIT | SCTLR_UWXN_BIT)
	stcopr	r0, SCTLR
	isb
	mov	pc, lr

hyp_stub_vector_address:
	.word	hyp_stub_vector_table
link_base:
	.word	link_base
	.ltorg

	/*
	 * Cases: kernel address, table address, first and end entry of the
	 * cacheable window; a kernel address of 0 ends a list.  cases_pre_v7
	 * (also taken by CPUID-scheme cores whose RAM starts at 0) counts
	 * from the start of RAM, the run address rounded down to 256 MiB
	 * (case_base); cases_v7 is for virt with 3 GiB.
	 */
	.balign	4
cases_v7:
	.word	0x80008000, 0x80004000, 0x800, 0x900
	.word	0xf0008000, 0xf0004000, 0, 0		@ window end wraps to 0
	.word	0
cases_v7_no_mmu:
	.word	0x00208000, 0x00204000, 0, 0
	.word	0
cases_mpu:
	.word	0x00208000, 0x00204000, 0, 0
	.word	0
cases_pre_v7:				@ from the start of RAM (case_base)
	.word	0x00008000, 0x00004000, 0x000, 0x100
	.word	0x00208000, 0x00204000, 0x002, 0x102
	.word	0

hex_text:		.ascii	"00000000\n\0"
	.balign	4
	/* start, end, r4; r4 = 0 ends the list */
line_clean_cases:
	.word	0x7ffffff0, 0x80000010, 0x40008000
	.word	0x80000020, 0x80000020, 0x40008000
	.word	0x80000000, 0x80000000, 0x40008000
	.word	0xffffff00, 0x00000000, 0x40008000	@ up to the top
	.word	0x80000000, 0x80001000, 0x40008001	@ caches not yet on
	.word	0x40000010, 0x400000c1, 0x40008000
	.word	0, 0, 0

case_pointer:		.word	0
case_base:		.word	0
section_attributes:	.word	0
expected_r4:		.word	0
saved_r11:		.word	0
hdcr_before:		.word	0
cache_checks_return:	.word	0
	.balign	8
	.space	256
probe_stack_top:
