/*
 * Entry of the print-case program: stack at the end of its zero-initialised
 * data, which it clears, then print_cases_main, which never returns.
 */
#include "boot/asm.h"

func print_cases_start, .text.start
	ldr	sp, =stack_top
	ldr	r0, =bss_start
	ldr	r1, =bss_end
	mov	r2, #0
1:	cmp	r0, r1
	strlo	r2, [r0], #4
	blo	1b
	bl	print_cases_main
2:	b	2b
endfunc print_cases_start
