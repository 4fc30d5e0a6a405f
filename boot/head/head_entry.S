/*
 * The start path of the boot-loader entry and the hand-off to the kernel.
 *
 * head_entry is reached through the branch in the start words, in ARM state,
 * in any mode, with r1 = machine_type_number and r2 = boot_params_pointer.
 * It never returns. Values kept along the path, in the registers that the
 * processor routines (and the C++ routines, by the procedure call standard)
 * leave alone:
 *
 *   r4  kernel_address; bit 0 is caches_not_enabled_flag
 *   r6  displacement of the moved copy (during its clean only)
 *   r7  machine_type_number
 *   r8  boot_params_pointer
 *   sp  stack_end, from the RAM-base decision on
 *
 * boot_mode_record is the SPSR of SVC mode (of HYP mode when the entry from
 * the UEFI stub stayed there); only its mode field is ever read.
 *
 * Everything that the path needs from fixup_point on (the rest of this
 * routine with its words, the routines it calls, the payload and the data)
 * lies at or above fixup_point; the self-move copies from reentry_point
 * rounded down to 32 bytes up to image_end.
 */
#include "boot/asm.h"
#include "boot/cp15.h"
#include "boot/head/layout.h"

	/* rd = the run address that the displacement word at \word points at */
	.macro	run_address rd, word, tmp
	adr	\rd, \word
	ldr	\tmp, [\rd]
	add	\rd, \rd, \tmp
	.endm

	/* rd = unpacked_size_word, read a byte at a time, least significant first */
	.macro	load_unpacked_size rd, t0, t1
	run_address \t0, head_size_word_ref, \t1
	ldrb	\rd, [\t0]
	ldrb	\t1, [\t0, #1]
	orr	\rd, \rd, \t1, lsl #8
	ldrb	\t1, [\t0, #2]
	orr	\rd, \rd, \t1, lsl #16
	ldrb	\t1, [\t0, #3]
	orr	\rd, \rd, \t1, lsl #24
	.endm

	/* Z set when boot_mode_record (the current mode's SPSR) says HYP */
	.macro	test_boot_mode_hyp tmp
	mrs	\tmp, spsr
	and	\tmp, \tmp, #PSR_MODE_MASK
	teq	\tmp, #PSR_MODE_HYP
	.endm

func head_entry, .head.text.10
	/* Processor mode: record the boot CPSR, leave HYP and user mode. */
	mrs	r9, cpsr			@ the boot CPSR
	bl	setup_hyp_stub			@ changes r0 and r3 only
	mov	r7, r1				@ machine_type_number
	mov	r8, r2				@ boot_params_pointer
	tst	r9, #3				@ user mode: ask for supervisor mode
	moveq	r0, #0x17
	svceq	0x123456
	bic	r0, r9, #PSR_MODE_MASK
	orr	r0, r0, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
	and	r1, r9, #PSR_MODE_MASK
	teq	r1, #PSR_MODE_HYP
	bne	1f
	orr	r0, r0, #PSR_A_BIT		@ from HYP: asynchronous aborts masked too
	msr	spsr_cxsf, r0
	adr	r1, 2f
	.arch	armv7-a
	.arch_extension virt
	msr	elr_hyp, r1
	eret
	.arch	armv4
1:	msr	cpsr_c, r0
2:	msr	spsr_cxsf, r9			@ boot_mode_record

	/*
	 * RAM base and kernel address, on the image's own stack. The device-tree
	 * library reads its stack guard through the global address table, which
	 * is not fixed up yet: the guard's entry points at the running guard for
	 * this call and gets its link address back before anything copies or
	 * fixes up the table.
	 */
	run_address sp, head_stack_end_ref, r0
	adr	r0, head_guard_words
	ldmia	r0, {r1, r2, r3}
	add	r1, r0, r1			@ origin of the table
	add	r10, r1, r2			@ the guard's entry
	add	r3, r0, r3			@ the running guard
	ldr	r5, [r10]			@ the entry's link address
	str	r3, [r10]
	adr	r0, head_entry
	and	r0, r0, #RAM_BASE_CANDIDATE_MASK
	mov	r1, r8
	bl	ram_base_from_device_tree	@ keeps r4-r11
	str	r5, [r10]
	add	r4, r0, #KERNEL_OFFSET

	/*
	 * Early cache decision: a kernel above the running code but within
	 * early_cache_limit would meet the page table or the moved copy, so
	 * the caches wait for the zero-fill then.
	 */
	adr	r0, .
	cmp	r0, r4
	bhs	3f
	adr	r1, head_layout_words
	ldr	r2, [r1]
	ldr	r3, [r1, #8]
	sub	r1, r1, r2			@ load offset
	add	r1, r1, r3			@ running zero_init_end
	ldr	r2, =EARLY_CACHE_DISTANCE
	add	r1, r1, r2			@ early_cache_limit
	cmp	r4, r1
	orrlo	r4, r4, #1			@ caches_not_enabled_flag
	blo	reentry_point
3:	bl	enable_caches

	.global	reentry_point
reentry_point:
	run_address sp, head_stack_end_ref, r0
	load_unpacked_size r9, r0, r1

	/* Overlap test: does the kernel reach the image above fixup_point? */
	bic	r0, r4, #1			@ kernel_address
	add	r1, sp, #(BOOT_HEAP_SIZE + BOOT_PAGE_TABLE_SIZE)
	cmp	r0, r1
	bhs	fixup_point
	add	r2, r0, r9			@ the kernel's end
	adr	r1, fixup_point
	cmp	r2, r1
	bls	fixup_point

	/* Self-move above the kernel's end, keeping every byte's place mod 32. */
	add	r2, r2, #RELOCATION_GAP
	bic	r2, r2, #0xff			@ destination
	adr	r3, reentry_point
	bic	r3, r3, #0x1f			@ source
	test_boot_mode_hyp r0
	bne	4f
	run_address r1, head_hyp_stub_vectors_ref, r0
	sub	r1, r1, r3
	add	r1, r1, r2			@ the stub vectors in the copy
	bl	hyp_call_set_vector_base	@ changes r0 only
4:	run_address r10, head_image_end_ref, r0
	sub	r10, r10, r3
	add	r10, r10, #31
	bic	r10, r10, #31			@ length
	mov	r9, r3				@ lowest block of the source
	add	r11, r2, r10			@ end of the destination
	add	r10, r3, r10			@ end of the source
5:	ldmdb	r10!, {r0-r3, r5, r6, r12, lr}	@ highest block first, read whole
	stmdb	r11!, {r0-r3, r5, r6, r12, lr}
	cmp	r10, r9
	bhi	5b
	sub	r6, r11, r9			@ displacement
	mov	r0, r11
	add	r1, sp, r6			@ up to the copy's stack_end
	bl	clean_caches_range
	adr	r0, reentry_point
	add	r0, r0, r6
	mov	pc, r0				@ go on in the copy

	/* From here on shared with the entry from the UEFI stub. */
	.global	fixup_point
fixup_point:
	adr	r0, head_layout_words
	ldmia	r0, {r1, r2, r3, r9, r10}
	subs	r0, r0, r1			@ load offset
	beq	7f
	add	r9, r9, r0			@ global_address_table
	add	r10, r10, r0			@ and its end
6:	cmp	r9, r10
	ldrlo	r1, [r9]
	addlo	r1, r1, r0
	strlo	r1, [r9], #4
	blo	6b

	/* Zero-fill: four words a round, then single words up to the end. */
7:	add	r2, r2, r0			@ zero_init_start
	add	r3, r3, r0			@ zero_init_end
	mov	r0, #0
	mov	r1, #0
	mov	r5, #0
	mov	r9, #0
8:	sub	r10, r3, r2
	cmp	r10, #16
	stmhsia	r2!, {r0, r1, r5, r9}
	bhs	8b
9:	cmp	r2, r3
	strlo	r0, [r2], #4
	blo	9b

	tst	r4, #1
	bicne	r4, r4, #1
	blne	enable_caches

	mov	r0, r4
	run_address r1, head_stack_end_ref, r2
	add	r2, r1, #BOOT_HEAP_SIZE
	mov	r3, r7
	bl	unpack_payload

	load_unpacked_size r1, r0, r2
	add	r1, r4, r1
	mov	r0, r4
	bl	clean_caches_range
	bl	disable_caches

	test_boot_mode_hyp r0
	bne	jump_to_kernel
	run_address r1, head_handoff_vectors_ref, r0
	bl	hyp_call_set_vector_base
	.arch	armv7-a
	.arch_extension virt
	hvc	#0
	.arch	armv4
10:	b	10b				@ the HVC never comes back

	.ltorg

	/*
	 * The load offset is where this group is found minus its first word:
	 * its own link address, then the link addresses of zero_init_start,
	 * zero_init_end and the bounds of global_address_table.
	 */
object head_layout_words
	.word	head_layout_words
	.word	zero_init_start
	.word	zero_init_end
	.word	global_address_table
	.word	global_address_table_end
endobject head_layout_words

	/* Displacements from each word to what it names. */
head_stack_end_ref:
	.word	stack_end - .
head_image_end_ref:
	.word	image_end - .
head_size_word_ref:
	.word	unpacked_size_word - .
head_hyp_stub_vectors_ref:
	.word	hyp_stub_vector_table - .
head_handoff_vectors_ref:
	.word	kernel_entry_hyp_vectors - .

	/* The stack guard's entry in the table, and the guard itself. */
head_guard_words:
	.word	_GLOBAL_OFFSET_TABLE_ - head_guard_words
	.word	__stack_chk_guard(GOT)
	.word	__stack_chk_guard - head_guard_words
endfunc head_entry

/*
 * Hand-off. A HYP vector table for the way into the kernel: an HVC from a
 * lower mode (the HYP trap, 0x14) enters the kernel in HYP mode as the stub
 * left it; an HVC in HYP mode (0x08: a UEFI start that stayed in HYP mode)
 * first turns the HYP MMU and data cache off.
 */
	.section .head.text.60, "ax", %progbits
	.arm
	.balign	32
object kernel_entry_hyp_vectors
	b	.				@ 0x00 not used
	b	.				@ 0x04 undefined instruction
	b	hyp_mmu_off_then_jump		@ 0x08 HVC in HYP mode
	b	.				@ 0x0c prefetch abort
	b	.				@ 0x10 data abort
	b	jump_to_kernel			@ 0x14 HYP trap
	b	.				@ 0x18 IRQ
	b	.				@ 0x1c FIQ
endobject kernel_entry_hyp_vectors

/* r4 = kernel_address (bit 0 clear), r7 = machine number, r8 = boot params. */
func jump_to_kernel, .head.text.60
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	mov	pc, r4
endfunc jump_to_kernel

func hyp_mmu_off_then_jump, .head.text.60
	ldcopr	r0, HSCTLR
	bic	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT)
	stcopr	r0, HSCTLR
	.arch	armv7-a
	isb
	.arch	armv4
	b	jump_to_kernel
endfunc hyp_mmu_off_then_jump

/*
 * Entry from the UEFI stub, after ExitBootServices and the virtual-map call:
 * r0 = kernel_address (bit 0 clear), r1 = the hand-off device tree, r2 = its
 * total size. Runs in the mode the firmware left (SVC or HYP) with its MMU,
 * caches and interrupt masks, brings the processor into the state that the
 * start path expects at fixup_point and goes on there; never returns.
 * Kept across the calls, in registers that the cache operations and the HYP
 * stub leave alone:
 *
 *   r4  kernel_address; bit 0 is caches_not_enabled_flag
 *   r7  the tree's size, until it becomes machine_type_number
 *   r8  the tree's address: boot_params_pointer
 *
 * In HYP mode the CP15 barrier operations of the cache routines are enabled
 * by HSCTLR.CP15BEN, not by the SCTLR bit that the routines set: it is set
 * before the first of them runs.
 */
func head_entry_from_uefi, .head.text.70
	mov	r4, r0				@ kernel_address
	mov	r8, r1				@ boot_params_pointer
	mov	r7, r2				@ the tree's size
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	teq	r0, #PSR_MODE_HYP
	bne	1f
	.arch	armv7-a
	ldcopr	r0, HSCTLR
	orr	r0, r0, #SCTLR_CP15BEN_BIT
	stcopr	r0, HSCTLR
	isb
	.arch	armv4

	/* The code that runs with the caches off at the hand-off reaches memory. */
1:	run_address r0, uefi_cache_off_code_ref, r1
	adr	r1, uefi_entry_code_end
	bl	clean_caches_range

	mrs	r0, cpsr
	msr	spsr_cxsf, r0			@ boot_mode_record, unless HYP left below
	and	r1, r0, #PSR_MODE_MASK
	teq	r1, #PSR_MODE_HYP
	bne	3f
	.arch	armv7-a
	.arch_extension virt
	ldcopr	r1, HSCTLR
	tst	r1, #SCTLR_M_BIT
	beq	2f

	/*
	 * HYP with the firmware's HYP MMU on: stay in HYP mode on its tables
	 * and caches; the hand-off's HVC, taken in HYP mode, reaches the
	 * kernel entry vectors, which turn the HYP MMU off.
	 */
	bic	r1, r1, #HSCTLR_TE_BIT		@ exceptions in ARM state
	stcopr	r1, HSCTLR
	run_address r1, uefi_handoff_vectors_ref, r0
	stcopr	r1, HVBAR
	isb
	b	4f

	/* HYP with its MMU off: the stub, then SVC mode, masked, caches later. */
2:	bl	setup_hyp_stub			@ changes r0 only
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
	orr	r0, r0, #PSR_A_BIT
	msr	spsr_cxsf, r0
	adr	r1, 5f
	msr	elr_hyp, r1
	eret
	.arch	armv4
5:	mov	r0, #PSR_MODE_HYP
	msr	spsr_cxsf, r0			@ boot_mode_record: started in HYP mode
	orr	r4, r4, #1			@ caches_not_enabled_flag
	b	4f

	/* Any other mode stays; the caches wait only when the MMU is off. */
3:	ldcopr	r0, SCTLR
	tst	r0, #SCTLR_M_BIT
	orreq	r4, r4, #1			@ caches_not_enabled_flag

	/* The whole tree reaches memory before the caches are turned off. */
4:	mov	r0, r8
	add	r1, r8, r7
	bl	clean_caches_range
	run_address sp, uefi_stack_end_ref, r0
	mvn	r7, #0				@ machine_type_number: none
	b	fixup_point
uefi_entry_code_end:

	/* Displacements from each word to what it names. */
uefi_cache_off_code_ref:
	.word	dispatch_cache_op - .
uefi_handoff_vectors_ref:
	.word	kernel_entry_hyp_vectors - .
uefi_stack_end_ref:
	.word	stack_end - .
endfunc head_entry_from_uefi
