/*
 * The first bytes of the image, read three ways: executed by the processor
 * after a boot loader's jump, read by boot loaders as boot_image_header, and
 * read by UEFI firmware as the "MZ" stub and PE/COFF header of an EFI
 * application. The linker script computes every size field from the layout;
 * the image is linked at 0, so the link addresses here are file offsets.
 */
#include "boot/asm.h"
#include "boot/head/layout.h"

	.section .head.start, "ax", %progbits
	.arm
object image_start_words
	.word	0xe2255a4d			@ eor r5, r5, #0x4d000, twice: "MZ"
	.word	0xe2255a4d
	.rept	6
	mov	r0, r0
	.endr
	b	head_entry

object boot_image_header
	.word	0x016f2818			@ magic
	.word	image_start_words		@ start address: linked at 0
	.word	image_end			@ end address, the file size
	.word	0x04030201			@ byte-order mark
	.word	0x45454545			@ the next word is the table offset
	.word	extension_table
endobject boot_image_header
	.word	pe_coff_header - image_start_words	@ e_lfanew
endobject image_start_words

object pe_coff_header
	.ascii	"PE\0\0"
	/* COFF file header */
	.hword	0x01c2				@ Machine: 32-bit ARM (UEFI)
	.hword	2				@ NumberOfSections
	.word	0				@ TimeDateStamp
	.word	0				@ PointerToSymbolTable
	.word	0				@ NumberOfSymbols
	.hword	pe_optional_header_end - pe_optional_header
	.hword	0x0306				@ executable, 32-bit, stripped line numbers and debug data
	/* PE32 optional header */
pe_optional_header:
	.hword	0x010b				@ Magic: PE32
	.byte	2, 20				@ linker version
	.word	pe_text_size			@ SizeOfCode
	.word	pe_data_virtual_size		@ SizeOfInitializedData
	.word	0				@ SizeOfUninitializedData
	.word	uefi_image_entry		@ AddressOfEntryPoint: the UEFI stub
	.word	HEAD_TEXT_START			@ BaseOfCode
	.word	pe_data_start			@ BaseOfData
	.word	0				@ ImageBase
	.word	PE_SECTION_ALIGNMENT
	.word	PE_FILE_ALIGNMENT
	.hword	0, 0				@ operating-system version
	.hword	3, 0				@ image version
	.hword	0, 0				@ subsystem version
	.word	0				@ Win32VersionValue
	.word	pe_size_of_image		@ SizeOfImage
	.word	HEAD_TEXT_START			@ SizeOfHeaders
	.word	0				@ CheckSum
	.hword	10				@ Subsystem: EFI application
	.hword	0				@ DllCharacteristics
	.word	0, 0, 0, 0			@ stack and heap reserve and commit
	.word	0				@ LoaderFlags
	.word	6				@ NumberOfRvaAndSizes
	.rept	6				@ no exports, imports, resources,
	.word	0, 0				@ exceptions, certificates or
	.endr					@ base relocations
pe_optional_header_end:
	/* Section headers */
	.ascii	".text\0\0\0"
	.word	pe_text_size			@ VirtualSize
	.word	HEAD_TEXT_START			@ VirtualAddress
	.word	pe_text_size			@ SizeOfRawData
	.word	HEAD_TEXT_START			@ PointerToRawData
	.word	0, 0				@ relocations, line numbers
	.hword	0, 0
	.word	0x60000020			@ code, execute, read
	.ascii	".data\0\0\0"
	.word	pe_data_virtual_size		@ VirtualSize
	.word	pe_data_start			@ VirtualAddress
	.word	pe_data_raw_size		@ SizeOfRawData
	.word	pe_data_start			@ PointerToRawData
	.word	0, 0
	.hword	0, 0
	.word	0xc0000040			@ initialised data, read, write
endobject pe_coff_header
	.word	0xe320f000, 0xe320f000		@ two ARM no-operations

/*
 * Tagged table for boot loaders: entries of (word count, tag, values),
 * ended by a zero word. One entry: where unpacked_size_word lies, the
 * kernel's zero-initialised size after its image, the kernel's offset from
 * the RAM base and the heap size.
 */
	.section .extension_table, "a", %progbits
	.balign	4
object extension_table
	.word	6
	.ascii	"KLSZ"
	.word	unpacked_size_word
	.word	kernel_bss_size
	.word	KERNEL_OFFSET
	.word	BOOT_HEAP_SIZE
	.word	0
endobject extension_table
