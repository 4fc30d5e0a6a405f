/*
 * The print-case program, linked where QEMU's virt board has RAM and run
 * there (QEMU loads the ELF file at its link addresses).
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(print_cases_start)

SECTIONS
{
	. = 0x40100000;
	.text : {
		KEEP(*(.text.start))
		*(.text .text.*)
	}
	.rodata : { *(.rodata .rodata.*) }
	.data : {
		*(.data .data.*)
		*(.got .got.plt)
	}
	.bss (NOLOAD) : {
		. = ALIGN(8);
		bss_start = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(8);
		bss_end = .;
		. += 0x10000;
		stack_top = .;
	}
	/DISCARD/ : {
		*(.ARM.exidx .ARM.exidx.* .ARM.extab .ARM.extab.*)
		*(.comment .note .note.*)
	}
}
