/*
 * System-control coprocessor registers by their architectural names, each as
 * its (coprocessor, opc1, CRn, CRm, opc2) tuple, with bit names, and the
 * macros that read and write them:
 *
 *   ldcopr rX, SCTLR     mrc p15, 0, rX, c1, c0, 0
 *   stcopr rX, SCTLR     mcr p15, 0, rX, c1, c0, 0
 */
#ifndef BOOT_CP15_H
#define BOOT_CP15_H

/* Identification */
#define MIDR		p15, 0, c0, c0, 0
#define CTR		p15, 0, c0, c0, 1
#define MPIDR		p15, 0, c0, c0, 5
#define ID_PFR1		p15, 0, c0, c1, 1
#define ID_MMFR0	p15, 0, c0, c1, 4
#define ID_MMFR1	p15, 0, c0, c1, 5
#define CCSIDR		p15, 1, c0, c0, 0
#define CLIDR		p15, 1, c0, c0, 1
#define CSSELR		p15, 2, c0, c0, 0

/* Control and translation */
#define SCTLR		p15, 0, c1, c0, 0
#define TTBR0		p15, 0, c2, c0, 0
#define TTBCR		p15, 0, c2, c0, 2
#define DACR		p15, 0, c3, c0, 0

/* Protection unit (ARMv3: the data entries serve the unified cache) */
#define MPU_DCACHEABLE	p15, 0, c2, c0, 0	/* cacheable bits, one per region */
#define MPU_ICACHEABLE	p15, 0, c2, c0, 1
#define MPU_DBUFFERABLE	p15, 0, c3, c0, 0	/* write-buffer bits, one per region */
#define MPU_DACCESS	p15, 0, c5, c0, 0	/* access permissions, two bits per region */
#define MPU_IACCESS	p15, 0, c5, c0, 1
#define MPU_DREGION7	p15, 0, c6, c7, 0	/* region 7 base and size */
#define MPU_IREGION7	p15, 0, c6, c7, 1

/* Cache, write-buffer, barrier and TLB operations (c7, c8) */
#define V3_CACHE_INV	p15, 0, c7, c0, 0	/* ARMv3: invalidate the whole cache */
#define ICIALLU		p15, 0, c7, c5, 0	/* invalidate the instruction cache */
#define CP15ISB		p15, 0, c7, c5, 4	/* flush prefetch buffer */
#define BPIALL		p15, 0, c7, c5, 6	/* invalidate branch predictors */
#define DC_INV_ALL	p15, 0, c7, c6, 0	/* invalidate the data cache */
#define IDC_INV_ALL	p15, 0, c7, c7, 0	/* invalidate both caches */
#define CP15DSB		p15, 0, c7, c10, 4	/* drain the write buffer */
#define DC_CLEAN_INV_ALL p15, 0, c7, c14, 0	/* clean+invalidate the data cache */
#define DCCIMVAC	p15, 0, c7, c14, 1	/* clean+invalidate a line by address */
#define DC_CLEAN_INV_IDX p15, 0, c7, c14, 2	/* ... an entry by index and segment */
#define DC_TEST_CLEAN_INV p15, 0, c7, c14, 3	/* test, clean+invalidate: Z when clean */
#define UC_CLEAN_INV_ALL p15, 0, c7, c15, 0	/* clean+invalidate the unified cache */
#define TLBIALL		p15, 0, c8, c7, 0	/* invalidate the whole TLB */

/* HYP mode (virtualization extensions) */
#define VPIDR		p15, 4, c0, c0, 0
#define VMPIDR		p15, 4, c0, c0, 5
#define HSCTLR		p15, 4, c1, c0, 0
#define HCR		p15, 4, c1, c1, 0
#define HDCR		p15, 4, c1, c1, 1
#define HCPTR		p15, 4, c1, c1, 2
#define HSTR		p15, 4, c1, c1, 3
#define HVBAR		p15, 4, c12, c0, 0
#define ICC_HSRE	p15, 4, c12, c9, 5
#define ICH_HCR		p15, 4, c12, c11, 0

/* SCTLR bits */
#define SCTLR_M_BIT	(1 << 0)
#define SCTLR_A_BIT	(1 << 1)
#define SCTLR_C_BIT	(1 << 2)
#define SCTLR_W_BIT	(1 << 3)
#define SCTLR_P_BIT	(1 << 4)	/* ARMv4/v5; reserved, written as one on ARMv7 */
#define SCTLR_D_BIT	(1 << 5)	/* ARMv4/v5; CP15BEN on ARMv7 */
#define SCTLR_CP15BEN_BIT (1 << 5)
#define SCTLR_ITD_BIT	(1 << 7)
#define SCTLR_SED_BIT	(1 << 8)
#define SCTLR_I_BIT	(1 << 12)
#define SCTLR_RR_BIT	(1 << 14)
#define SCTLR_WXN_BIT	(1 << 19)
#define SCTLR_UWXN_BIT	(1 << 20)
#define SCTLR_U_BIT	(1 << 22)
#define SCTLR_TRE_BIT	(1 << 28)

/* TTBCR bits */
#define TTBCR_N_MASK	0x7
#define TTBCR_PD0_BIT	(1 << 4)
#define TTBCR_EAE_BIT	(1 << 31)

/* Identification fields */
#define ID_MMFR0_VMSA_MASK	0xf		/* bits 3-0: VMSA (MMU) support */
#define ID_MMFR1_L1_HARVARD_MASK (0xf << 16)	/* whole-cache maintenance */
#define ID_PFR1_GIC_MASK	(0xf << 28)	/* GIC system registers */

/* HYP-mode register fields (HSCTLR shares M, C, I and CP15BEN with SCTLR) */
#define HSCTLR_TE_BIT		(1 << 30)	/* exceptions taken in Thumb state */
#define HDCR_HPMN_MASK		0x1f
#define ICC_HSRE_SRE_BIT	(1 << 0)
#define ICC_HSRE_ENABLE_BIT	(1 << 3)

/* Program status register fields */
#define PSR_MODE_MASK	0x1f
#define PSR_MODE_USR	0x10
#define PSR_MODE_SVC	0x13
#define PSR_MODE_HYP	0x1a
#define PSR_F_BIT	(1 << 6)
#define PSR_I_BIT	(1 << 7)
#define PSR_A_BIT	(1 << 8)

#ifdef __ASSEMBLER__
	.macro ldcopr reg, coproc, opc1, crn, crm, opc2
	mrc \coproc, \opc1, \reg, \crn, \crm, \opc2
	.endm

	.macro stcopr reg, coproc, opc1, crn, crm, opc2
	mcr \coproc, \opc1, \reg, \crn, \crm, \opc2
	.endm
#endif

#endif /* BOOT_CP15_H */
