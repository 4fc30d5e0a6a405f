/*
 * Entry of the ARM benchmark, a bare-metal program that QEMU loads as an
 * ELF file at its link address (virt board, RAM from 0x40000000): clears the
 * zero-initialised data, sets up the stack and runs bench_main, which ends
 * QEMU through semihosting.
 */
	.section .text.start, "ax", %progbits
	.arm
	.global	bench_start
	.type	bench_start, %function
bench_start:
	ldr	r0, =bench_bss_start
	ldr	r1, =bench_bss_end
	mov	r2, #0
1:	cmp	r0, r1
	strlo	r2, [r0], #4
	blo	1b
	ldr	sp, =bench_stack_top
	bl	bench_main
2:	b	2b
	.size	bench_start, . - bench_start
	.ltorg
