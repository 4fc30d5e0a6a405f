/*
 * Values shared by the processor-family cache routines.
 */
#ifndef BOOT_CPU_CPU_DEFS_H
#define BOOT_CPU_CPU_DEFS_H

/* First-level section attributes of the cacheable sections of the flat map */
#define SECTION_CACHED_V4	0x1e	/* C, B, bit 4, section */
#define SECTION_CACHED_V7	0x0e	/* C, B, section, executable */

/* Protection region 7 over the whole address space */
#define REGION_4G_ON		0x3f	/* base 0, size 4 GiB, enabled */
#define REGION7_BIT		0x80	/* region 7 in the cacheable/bufferable bits */
#define REGION7_FULL_ACCESS	0xc000	/* region 7 access permissions 0b11 */

#endif /* BOOT_CPU_CPU_DEFS_H */
