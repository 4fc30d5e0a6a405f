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
#define SCTLR_CP15BEN_BIT (1 << 5)
#define SCTLR_ITD_BIT	(1 << 7)
#define SCTLR_SED_BIT	(1 << 8)
#define SCTLR_I_BIT	(1 << 12)
#define SCTLR_WXN_BIT	(1 << 19)
#define SCTLR_UWXN_BIT	(1 << 20)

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
