/*
 * Macros for the image's assembly routines.
 *
 *   func name, section        opens a routine: section, 4-byte alignment,
 *                             global function symbol
 *   endfunc name              closes it and records its size
 *
 * The start path's processor code lives in the sections .head.text.NN.*,
 * which the linker script places at the start of .text in the order of NN:
 *   10 head_entry                     20 cache-enable routines
 *   30 dispatch_cache_op + table      40 cache-disable routines
 *   50 cache-clean routines           60 kernel hand-off
 *   70 entry from the UEFI stub       80 HYP stub
 * Within one NN the order is that of the object files on the link line.
 */
#ifndef BOOT_ASM_H
#define BOOT_ASM_H

#ifdef __ASSEMBLER__

	.macro func name, section=.text
	.section \section, "ax", %progbits
	.arm
	.balign 4
	.global \name
	.type \name, %function
\name:
	.endm

	.macro endfunc name
	.size \name, . - \name
	.endm

	/* A data object inside a code section (tables of the start path). */
	.macro object name
	.global \name
	.type \name, %object
\name:
	.endm

	.macro endobject name
	.size \name, . - \name
	.endm

#endif /* __ASSEMBLER__ */
#endif /* BOOT_ASM_H */
