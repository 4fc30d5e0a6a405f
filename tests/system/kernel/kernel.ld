/*
 * The sample kernel, linked at 0 and run wherever it is unpacked: its code
 * reaches everything relative to itself. The loaded bytes run from
 * sample_kernel_start to sample_kernel_end; the stack and the report
 * buffer follow as zero-initialised data (the kernel's "bss", which the
 * image records for it).
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(sample_kernel_entry)

SECTIONS
{
	. = 0;
	.text : {
		sample_kernel_start = .;
		KEEP(*(.text.entry))
		*(.text .text.*)
		*(.rodata .rodata.*)
		*(.data .data.*)
		KEEP(*(.body))
		. = ALIGN(32);
		sample_kernel_end = .;
	}
	/* Entries here would hold absolute addresses: there must be none. */
	.got : { *(.got .got.plt) }
	ASSERT(SIZEOF(.got) <= 12, "the sample kernel must not need a global offset table")
	.bss (NOLOAD) : {
		sample_kernel_bss_start = .;
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(8);
		sample_kernel_bss_end = .;
	}
	sample_kernel_bss_size = SIZEOF(.bss);
	/DISCARD/ : {
		*(.ARM.exidx .ARM.exidx.* .ARM.extab .ARM.extab.*)
		*(.comment .note .note.*)
	}
}
