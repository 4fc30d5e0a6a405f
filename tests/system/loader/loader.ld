/* The test boot loader, linked at 0 and run where QEMU places it. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(loader_start)
SECTIONS
{
	. = 0;
	.text : { KEEP(*(.text.loader)) }
	/DISCARD/ : { *(.ARM.attributes) }
}
