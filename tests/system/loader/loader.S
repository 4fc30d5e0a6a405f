/*
 * The test boot loader: starts a boot image in the ways that QEMU's own
 * loader cannot. QEMU places this program, the image and whatever r2 points
 * at with -device loader and starts the processor here; the runner writes
 * the parameter block into its copy of this program first.
 *
 * Parameter block (little-endian words at offset 0x10):
 *   0x10  address to jump to (the image's first byte)
 *   0x14  r0, 0x18 r1, 0x1c r2 at the jump
 *   0x20  mode to start it in: 0 the mode the loader was started in (SVC or
 *         HYP), 0x10 user, 0x1f system, 0x13 supervisor
 *   0x24  flags: bit 0 prints "loader_cntvct=..." (the generic timer's
 *         virtual count) right before the jump
 *         bit 1 turns on a flat 1:1 map with the MMU and caches right
 *         before the jump, in the mode of the jump (a stand-in for UEFI
 *         firmware; ARMv7, RAM from 1 GiB up as on virt), see flat_map_on
 *   0x28  where QEMU placed the image, 0x2c its size: when the size is not
 *         0 the loader copies it to the jump address first (QEMU refuses
 *         to place files over its own device tree at the base of RAM)
 *   0x30  where flat_map_on builds its translation table (16 KiB aligned)
 *
 * User mode: the loader's SVC handler serves the semihosting call 0x17
 * (SVC #0x123456 with r0 = 0x17) by going on at the caller's next
 * instruction in supervisor mode, and passes every other semihosting call
 * on (QEMU serves semihosting calls made outside user mode). The vector
 * table is installed through VBAR, so user-mode starts need an ARMv7 core.
 *
 * Position independent; its load address must be a multiple of 32.
 */
#include "boot/cp15.h"

#define VBAR	p15, 0, c12, c0, 0
#define HTCR	p15, 4, c2, c0, 2
#define HMAIR0	p15, 4, c10, c2, 0
#define TLBIALLH p15, 4, c8, c7, 0
#define LOADER_STACK_SIZE 512

	.section .text.loader, "ax", %progbits
	.arm
	.global	loader_start
loader_start:
	b	loader_main
	.ascii	"TLDR"
	.word	0, 0
loader_params:
	.word	0		@ 0x10 jump address
	.word	0, 0, 0		@ 0x14 r0, r1, r2
	.word	0		@ 0x20 mode
	.word	0		@ 0x24 flags
	.word	0, 0		@ 0x28 staging address, size
	.word	0		@ 0x30 translation table

loader_main:
	adrl	sp, loader_stack_top
	adr	r12, loader_params
	ldr	r0, [r12, #0x18]		@ staging address
	ldr	r1, [r12, #0x1c]		@ size
	ldr	r2, [r12]			@ destination
1:	subs	r1, r1, #16
	ldmhsia	r0!, {r3-r6}
	stmhsia	r2!, {r3-r6}
	bhi	1b
	ldr	r0, [r12, #0x14]
	tst	r0, #1
	blne	print_timer_stamp
	adr	r12, loader_params
	ldr	r3, [r12, #0x10]		@ mode
	cmp	r3, #PSR_MODE_USR
	beq	start_user
	cmp	r3, #0x1f
	moveq	r0, #0xdf			@ system mode, IRQ and FIQ masked
	msreq	cpsr_c, r0
	cmp	r3, #PSR_MODE_SVC
	moveq	r0, #0xd3
	msreq	cpsr_c, r0
	ldr	r0, [r12, #0x14]
	tst	r0, #2
	blne	flat_map_on
	adr	r12, loader_params
	ldr	r3, [r12], #4
	ldmia	r12, {r0, r1, r2}
	mov	pc, r3

start_user:
	.arch	armv7-a
	ldcopr	r0, SCTLR
	bic	r0, r0, #(1 << 13)		@ V: vectors at VBAR
	stcopr	r0, SCTLR
	adr	r0, loader_vectors
	stcopr	r0, VBAR
	isb
	.arch	armv4
	mov	r0, #(PSR_MODE_USR | PSR_I_BIT | PSR_F_BIT)
	msr	spsr_cxsf, r0
	ldr	lr, [r12], #4
	ldmia	r12, {r0, r1, r2}
	movs	pc, lr				@ into the image, in user mode

	/* r0 = "loader_cntvct=0x" + 16 hex digits, through SYS_WRITE0 */
print_timer_stamp:
	.arch	armv7-a
	mrrc	p15, 1, r2, r3, c14		@ CNTVCT: r2 low, r3 high
	.arch	armv4
	adr	r1, timer_digits
	mov	r12, #16
1:	mov	r0, r3, lsr #28
	cmp	r0, #10
	addlo	r0, r0, #'0'
	addhs	r0, r0, #('a' - 10)
	strb	r0, [r1], #1
	mov	r3, r3, lsl #4
	orr	r3, r3, r2, lsr #28
	mov	r2, r2, lsl #4
	subs	r12, r12, #1
	bne	1b
	mov	r0, #0x04			@ SYS_WRITE0
	adr	r1, timer_text
	svc	0x123456
	mov	pc, lr

	/*
	 * A flat 1:1 map with the MMU, data and instruction caches on, in the
	 * current mode, at the table address of the parameter block: the
	 * first GiB as device memory (flash and devices on virt), the rest as
	 * normal write-back memory. Outside HYP mode 4096 short-descriptor
	 * sections; in HYP mode four long-descriptor 1 GiB blocks, and HSCTLR
	 * as a firmware may leave it: exceptions in Thumb state (TE) and the
	 * CP15 barrier operations disabled (CP15BEN clear).
	 * Changes r0-r3, r5, r6, flags.
	 */
flat_map_on:
	.arch	armv7-a
	adr	r3, loader_params
	ldr	r3, [r3, #0x20]			@ table
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	teq	r0, #PSR_MODE_HYP
	beq	2f
	mov	r1, #0				@ section base
1:	cmp	r1, #0x40000000
	orr	r2, r1, #0xc00			@ AP = 0b11
	orrlo	r2, r2, #0x2			@ section, strongly ordered
	orrhs	r2, r2, #0xe			@ section, C, B
	str	r2, [r3, r1, lsr #18]
	adds	r1, r1, #0x100000
	bne	1b
	dsb
	mov	r0, #0
	stcopr	r0, TTBCR
	stcopr	r3, TTBR0
	ldr	r0, =0x55555555			@ every domain client
	stcopr	r0, DACR
	stcopr	r0, TLBIALL
	stcopr	r0, ICIALLU
	dsb
	isb
	ldcopr	r0, SCTLR
	orr	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT)
	orr	r0, r0, #SCTLR_I_BIT
	stcopr	r0, SCTLR
	isb
	mov	pc, lr
	/* block descriptors: AF, inner shareable, AP = 0b01, AttrIndx 0 or 1 */
2:	mov	r6, #0
	ldr	r0, =0x00000741
	ldr	r1, =0x40000745
	ldr	r2, =0x80000745
	ldr	r5, =0xc0000745
	str	r0, [r3]
	str	r6, [r3, #4]
	str	r1, [r3, #8]
	str	r6, [r3, #12]
	str	r2, [r3, #16]
	str	r6, [r3, #20]
	str	r5, [r3, #24]
	str	r6, [r3, #28]
	dsb
	ldr	r0, =0x0000ff00			@ attribute 0 device, 1 write-back
	stcopr	r0, HMAIR0
	ldr	r0, =0x80803500			@ T0SZ 0, walks write-back, shareable
	stcopr	r0, HTCR
	mcrr	p15, 4, r3, r6, c2		@ HTTBR
	stcopr	r6, TLBIALLH
	stcopr	r6, ICIALLU
	dsb
	isb
	ldcopr	r0, HSCTLR
	orr	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT)
	orr	r0, r0, #SCTLR_I_BIT
	orr	r0, r0, #HSCTLR_TE_BIT
	bic	r0, r0, #SCTLR_CP15BEN_BIT
	stcopr	r0, HSCTLR
	isb
	mov	pc, lr
	.arch	armv4

	.balign	32
loader_vectors:
	b	.				@ reset
	b	.				@ undefined instruction
	b	loader_svc			@ SVC
	b	.				@ prefetch abort
	b	.				@ data abort
	b	.				@ not used
	b	.				@ IRQ
	b	.				@ FIQ

	/* SVC from user mode: lr = the caller's next instruction, SPSR = its CPSR. */
loader_svc:
	stmfd	sp!, {r11, r12, lr}
	ldr	r12, [lr, #-4]
	bic	r12, r12, #0xff000000
	ldr	r11, =0x123456
	cmp	r12, r11
	bne	.				@ not a semihosting call: stop here
	cmp	r0, #0x17
	bne	1f
	ldmfd	sp!, {r11, r12, lr}
	mov	pc, lr				@ go on in supervisor mode
1:	mrs	r12, spsr
	stmfd	sp!, {r12}
	svc	0x123456			@ served by QEMU, from supervisor mode
	ldmfd	sp!, {r12}
	msr	spsr_cxsf, r12
	ldmfd	sp!, {r11, r12, lr}
	movs	pc, lr				@ back to the caller's mode

	.ltorg

timer_text:
	.ascii	"loader_cntvct=0x"
timer_digits:
	.ascii	"0000000000000000\n"
	.byte	0

	.balign	8
	.space	LOADER_STACK_SIZE
loader_stack_top:
