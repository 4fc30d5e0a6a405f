/*
 * The "MZ" stub and PE/COFF header of the Secure Boot test application, and
 * the authenticated variable payloads it carries. One section holds code,
 * constants and payloads; the code reaches everything relative to the
 * program counter, so the image has no base relocations and runs wherever
 * the firmware loads it. Linked at 0: link addresses are the RVAs.
 *
 * The payload files are named at assembly time: -DPAYLOAD_DB="path" and so
 * on; an empty file means "not carried".
 */
#include "boot/asm.h"

	.section .app.header, "a", %progbits
object app_header
	.ascii	"MZ"
	.fill	0x3a, 1, 0
	.word	app_pe_header - app_header	@ e_lfanew
app_pe_header:
	.ascii	"PE\0\0"
	/* COFF file header */
	.hword	0x01c2				@ Machine: 32-bit ARM (UEFI)
	.hword	1				@ NumberOfSections
	.word	0, 0, 0				@ time stamp, symbol table, symbol count
	.hword	app_optional_header_end - app_optional_header
	.hword	0x0306				@ executable, 32-bit, stripped line numbers and debug data
app_optional_header:
	.hword	0x010b				@ Magic: PE32
	.byte	2, 20				@ linker version
	.word	app_text_size			@ SizeOfCode
	.word	0				@ SizeOfInitializedData
	.word	0				@ SizeOfUninitializedData
	.word	app_main			@ AddressOfEntryPoint
	.word	APP_TEXT_START			@ BaseOfCode
	.word	0				@ BaseOfData
	.word	0				@ ImageBase
	.word	APP_ALIGNMENT			@ SectionAlignment
	.word	APP_ALIGNMENT			@ FileAlignment
	.hword	0, 0, 1, 0, 0, 0		@ OS, image and subsystem versions
	.word	0				@ Win32VersionValue
	.word	app_end				@ SizeOfImage
	.word	APP_TEXT_START			@ SizeOfHeaders
	.word	0				@ CheckSum
	.hword	10				@ Subsystem: EFI application
	.hword	0				@ DllCharacteristics
	.word	0, 0, 0, 0			@ stack and heap reserve and commit
	.word	0				@ LoaderFlags
	.word	6				@ NumberOfRvaAndSizes
	.rept	6				@ exports, imports, resources, exceptions,
	.word	0, 0				@ certificates (sbsign fills it in), base
	.endr					@ relocations: none
app_optional_header_end:
	.ascii	".text\0\0\0"
	.word	app_text_size			@ VirtualSize
	.word	APP_TEXT_START			@ VirtualAddress
	.word	app_text_size			@ SizeOfRawData
	.word	APP_TEXT_START			@ PointerToRawData
	.word	0, 0				@ relocations, line numbers
	.hword	0, 0
	.word	0x60000020			@ code, execute, read
endobject app_header

/* Each payload: its bytes, then the word app_payload_NAME_size. */
	.macro payload name, file
	.section .app.payload, "a", %progbits
	.balign	4
	.global	app_payload_\name
	.hidden	app_payload_\name
app_payload_\name:
	.incbin	"\file"
app_payload_\name\()_end:
	.balign	4
	.global	app_payload_\name\()_size
	.hidden	app_payload_\name\()_size
app_payload_\name\()_size:
	.word	app_payload_\name\()_end - app_payload_\name
	.endm

	payload db, PAYLOAD_DB
	payload kek, PAYLOAD_KEK
	payload pk, PAYLOAD_PK
