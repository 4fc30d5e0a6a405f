/*
 * Layout of the Secure Boot test application: the header page, then one
 * section of code, constants and payloads, padded to the alignment. The
 * image is linked at 0, so file offsets, RVAs and link addresses agree.
 * APP_TEXT_START and APP_ALIGNMENT are given on the link line.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(app_main)

SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.app.header))
		. = APP_TEXT_START;
		*(.text .text.*)
		*(.rodata .rodata.*)
		KEEP(*(.app.payload))
		. = ALIGN(APP_ALIGNMENT);
	}
	app_end = .;
	app_text_size = app_end - APP_TEXT_START;

	/* Writable data or words of an address table would need the firmware
	   to relocate them: the application has none. */
	.data : { *(.got) *(.got.plt) *(.data .data.*) *(.bss .bss.* COMMON) }

	/DISCARD/ : {
		*(.ARM.exidx .ARM.exidx.* .ARM.extab .ARM.extab.*)
		*(.comment .note .note.*)
	}
}

ASSERT(SIZEOF(.data) == 0, "the application must hold no writable data and no address table")
