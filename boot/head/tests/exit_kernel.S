/*
 * A test kernel for the virt board: checks the state it is entered in and
 * exits QEMU through semihosting (SYS_EXIT_EXTENDED) with a status made of
 * one bit per fault, plus 0x80 when it runs in HYP mode:
 *   0x01 r0 is not 0            0x02 r1 is not 0xffffffff (virt's number)
 *   0x04 r2 holds no device tree
 *   0x08 not entered 0x8000 above a 128 MiB boundary (the RAM base here)
 *   0x10 MMU or data cache on   0x20 neither HYP nor SVC with IRQ, FIQ masked
 *   0x40 the image's last word is not the end marker
 * The image is padded to KERNEL_SIZE bytes: 1 MiB makes a boot image
 * that carries it move itself out of the kernel's way on virt, 4 KiB not.
 */
	.text
	.arm
	.arch	armv7-a
kernel_start:
	mov	r5, #0				@ fault bits
	cmp	r0, #0
	orrne	r5, r5, #0x01
	cmn	r1, #1
	orrne	r5, r5, #0x02
	ldr	r3, [r2]
	ldr	r4, =0xedfe0dd0			@ d00dfeed read little-endian
	cmp	r3, r4
	orrne	r5, r5, #0x04
	adr	r3, kernel_start
	bic	r3, r3, #0xf8000000
	cmp	r3, #0x8000
	orrne	r5, r5, #0x08
	mrs	r3, cpsr
	and	r4, r3, #0x1f
	cmp	r4, #0x1a
	orreq	r5, r5, #0x80
	beq	1f				@ HYP: SCTLR is the kernel's own business
	mrc	p15, 0, r4, c1, c0, 0		@ SCTLR
	tst	r4, #0x5			@ M, C
	orrne	r5, r5, #0x10
	and	r3, r3, #0xdf
	cmp	r3, #0xd3			@ SVC, IRQ and FIQ masked
	orrne	r5, r5, #0x20
1:	adr	r3, kernel_start
	ldr	r4, marker_offset
	ldr	r3, [r3, r4]
	ldr	r4, =0x7a5e11ed
	cmp	r3, r4
	orrne	r5, r5, #0x40
	adr	r1, exit_block
	str	r5, [r1, #4]
	mov	r0, #0x20			@ SYS_EXIT_EXTENDED
	svc	0x123456
2:	b	2b
	.ltorg
marker_offset:
	.word	kernel_end_marker - kernel_start
exit_block:
	.word	0x20026				@ ADP_Stopped_ApplicationExit
	.word	0
	.space	KERNEL_SIZE - 4 - (. - kernel_start)
kernel_end_marker:
	.word	0x7a5e11ed
