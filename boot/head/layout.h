/*
 * Constants of the image layout and the run-time memory plan, shared by the
 * start code, the image headers and the linker script.
 */
#ifndef BOOT_HEAD_LAYOUT_H
#define BOOT_HEAD_LAYOUT_H

/* The kernel is unpacked and entered this far above the start of RAM. */
#define KERNEL_OFFSET		0x8000
/* boot_heap: the window directly above stack_end. */
#define BOOT_HEAP_SIZE		0x10000
/* boot_page_table: the flat section table below the kernel address. */
#define BOOT_PAGE_TABLE_SIZE	0x4000
/* head_stack: directly after the zero-initialised data. */
#define HEAD_STACK_SIZE		0x1000

/* The headers fill the first 4 KiB; the code starts there. */
#define HEAD_TEXT_START		0x1000
/* PE/COFF: section alignment in memory and alignment of the raw data. */
#define PE_SECTION_ALIGNMENT	0x1000
#define PE_FILE_ALIGNMENT	0x200

/* Where the RAM-base candidate lies: the running address rounded down. */
#define RAM_BASE_CANDIDATE_MASK	0xf8000000
/* Caches stay off at first while the kernel address is below this distance
 * (1 MiB + 16 KiB - 8 bytes) past the end of the zero-initialised data. */
#define EARLY_CACHE_DISTANCE	0x103ff8
/* The moved copy lies this far past the kernel's end, rounded down to 256. */
#define RELOCATION_GAP		0x900

#endif /* BOOT_HEAD_LAYOUT_H */
