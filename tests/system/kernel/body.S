/* The body of the large sample kernel: real ARM machine code, never run,
 * that gives the payload the size and shape of a real kernel. */
	.section .body, "a", %progbits
	.incbin	SAMPLE_KERNEL_BODY
