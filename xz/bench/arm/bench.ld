/*
 * The ARM benchmark, linked where QEMU's virt board has RAM: 1 MiB above its
 * start, clear of the device tree that QEMU puts there. The run script
 * places the .xz stream at 0x41000000 and its size at 0x40fff000; the
 * program takes its buffers above the stream.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(bench_start)

SECTIONS
{
	. = 0x40100000;
	.text : {
		KEEP(*(.text.start))
		*(.text .text.*)
	}
	.rodata : { *(.rodata .rodata.*) }
	.ARM.exidx : { *(.ARM.exidx .ARM.exidx.*) }
	.data : { *(.data .data.*) }
	.got : { *(.got.plt) *(.got) }
	.bss (NOLOAD) : {
		. = ALIGN(8);
		bench_bss_start = .;
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(8);
		bench_bss_end = .;
		. += 0x10000;
		bench_stack_top = .;
	}
	bench_end = .;
	ASSERT(bench_end <= 0x40fff000, "the benchmark overlaps its parameter word")
	/DISCARD/ : { *(.comment .note .note.*) }
}
