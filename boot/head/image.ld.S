/*
 * Layout of the boot image. Linked at 0 as a static executable, so file
 * offsets and link addresses are the same numbers; the code runs at any
 * address. The payload (the .xz stream with unpacked_size_word after it)
 * comes from the raw input file tavik_payload.bin; kernel_bss_size is given
 * on the link line.
 *
 *   0x0000  start words, boot_image_header, PE/COFF header
 *   0x1000  .text: start-path processor code in .head.text.NN order, the
 *           run-time division routines, the rest of the code,
 *           extension_table, constant data, payload; zeros to 4 KiB
 *           .data: global_address_table (the GOT), initialised data,
 *           zeros to 512 bytes; image_end
 *           zero-initialised data, head_stack (stack_end), then boot_heap;
 *           SizeOfImage covers all of them
 */
#include "boot/head/layout.h"

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(image_start_words)
EXTERN(image_start_words)

SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.head.start))
		. = HEAD_TEXT_START;
		KEEP(*(.head.text.10)) KEEP(*(SORT_BY_NAME(.head.text.10.*)))
		KEEP(*(.head.text.20)) KEEP(*(SORT_BY_NAME(.head.text.20.*)))
		KEEP(*(.head.text.30)) KEEP(*(SORT_BY_NAME(.head.text.30.*)))
		KEEP(*(.head.text.40)) KEEP(*(SORT_BY_NAME(.head.text.40.*)))
		KEEP(*(.head.text.50)) KEEP(*(SORT_BY_NAME(.head.text.50.*)))
		KEEP(*(.head.text.60)) KEEP(*(SORT_BY_NAME(.head.text.60.*)))
		KEEP(*(.head.text.70)) KEEP(*(SORT_BY_NAME(.head.text.70.*)))
		KEEP(*(.head.text.80)) KEEP(*(SORT_BY_NAME(.head.text.80.*)))
		*libgcc.a:*(.text .text.*)
		*(.text .text.*)
		KEEP(*(.extension_table))
		*(.rodata .rodata.*)
		. = ALIGN(4);
		payload_start = .;
		KEEP(*tavik_payload.bin(.data))
		payload_end = .;
		. = ALIGN(PE_SECTION_ALIGNMENT);
	}
	unpacked_size_word = payload_end - 4;

	.data : {
		global_address_table = .;
		*(.got)
		global_address_table_end = .;
		*(.got.plt)
		*(.data .data.*)
		. = ALIGN(PE_FILE_ALIGNMENT);
	}
	image_end = .;

	.bss (NOLOAD) : {
		zero_init_start = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(8);
		zero_init_end = .;
		. += HEAD_STACK_SIZE;
		stack_end = .;
	}

	/*
	 * PE/COFF fields that follow from the layout. The virtual size of
	 * .data (and so SizeOfImage) reaches over the whole boot heap, not
	 * only over the zero-initialised data and the stack: under UEFI the
	 * firmware then allocates the heap's RAM with the image, so nothing
	 * that the stub claims from free memory afterwards (above all the
	 * kernel reserve, whose first fit may start right after the image)
	 * can lie where the decoder's heap will be.
	 */
	pe_data_start = ADDR(.data);
	pe_text_size = pe_data_start - HEAD_TEXT_START;
	pe_data_raw_size = image_end - pe_data_start;
	pe_data_virtual_size = ALIGN(stack_end + BOOT_HEAP_SIZE - pe_data_start, PE_FILE_ALIGNMENT);
	pe_size_of_image = pe_data_start + pe_data_virtual_size;

	/DISCARD/ : {
		*(.ARM.exidx .ARM.exidx.* .ARM.extab .ARM.extab.*)
		*(.comment .note .note.*)
	}
}

ASSERT(head_entry == HEAD_TEXT_START, "head_entry must open the code at 0x1000")
