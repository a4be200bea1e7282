/* L2 and L3 cache control: the disable, flush, invalidate and enable sequence these caches
 * need. Processors without the register keep the early return; the feature fix-ups remove it
 * (or put the register read in place) on those that have one. */
#include <asm/ppc_asm.h>
#include <asm/processor.h>
#include <asm/cputable.h>

	.text

/* Interrupts and data translation off: the sweep reads physical memory, and nothing may
 * dirty a line behind it. Leaves the old MSR in r7. */
#define CACHE_QUIET							\
	mfmsr	%r7;							\
	rlwinm	%r4, %r7, 0, 17, 15;	/* EE off */			\
	rlwinm	%r4, %r4, 0, 28, 26;	/* DR off */			\
	sync;								\
	mtmsr	%r4;							\
	isync

/* Loads every line of the first (lines * 32) bytes and then flushes them, so that whatever
 * the cache held modified is written back before it goes off. */
#define CACHE_SWEEP(lines_high)						\
	lis	%r4, lines_high;					\
	mtctr	%r4;							\
	li	%r4, 0;							\
1:	lwzx	%r0, 0, %r4;						\
	addi	%r4, %r4, 32;						\
	bdnz	1b;							\
	lis	%r4, lines_high;					\
	mtctr	%r4;							\
	li	%r4, 0;							\
1:	dcbf	0, %r4;							\
	addi	%r4, %r4, 32;						\
	bdnz	1b

#define SPIN_256							\
	li	%r0, 256;						\
	mtctr	%r0;							\
1:	bdnz	1b

_GLOBAL(set_l2cr)
BEGIN_FTR_SECTION
	li	%r3, -1
	blr
END_FTR_SECTION_IFCLR(feature_l2_control)
BEGIN_FTR_SECTION
	.long	0x7e00066c		/* dssall */
	sync
END_FTR_SECTION_IFSET(feature_vector_unit)
	CACHE_QUIET
	rlwinm	%r5, %r3, 0, 0, 0	/* enable asked for */
	rlwinm	%r3, %r3, 0, 1, 31
	rlwinm	%r3, %r3, 0, 11, 9	/* global invalidate off */
	mfspr	%r8, SPRN_L2CR
	rlwinm.	%r8, %r8, 0, 0, 0
	beq	2f
	CACHE_SWEEP(0x0004)
2:
	/* Disable from instructions already fetched: the branch to 20 pulls the line in. */
	b	20f
21:	sync
	mtspr	SPRN_L2CR, %r3
	sync
	b	22f
20:	b	21b
22:
	/* Dynamic power management would stop the invalidation. */
	mfspr	%r8, SPRN_HID0
	rlwinm	%r4, %r8, 0, 12, 10
	mtspr	SPRN_HID0, %r4
	sync
	oris	%r4, %r3, 0x0020
	mtspr	SPRN_L2CR, %r4
	sync
BEGIN_FTR_SECTION
3:	mfspr	%r4, SPRN_L2CR
	andis.	%r4, %r4, 0x0020
	bne	3b
	b	4f
END_FTR_SECTION_IFSET(feature_7450_family)
3:	mfspr	%r4, SPRN_L2CR
	andi.	%r4, %r4, 1
	bne	3b
4:	mtspr	SPRN_L2CR, %r3
	sync
	mtspr	SPRN_HID0, %r8
	sync
	cmpwi	%r5, 0
	beq	5f
	oris	%r3, %r3, 0x8000
	mtspr	SPRN_L2CR, %r3
	sync
5:	mtmsr	%r7
	isync
	li	%r3, 0
	blr

_GLOBAL(get_l2cr)
	li	%r3, 0
BEGIN_FTR_SECTION
	mfspr	%r3, SPRN_L2CR
END_FTR_SECTION_IFSET(feature_l2_control)
	blr

_GLOBAL(set_l3cr)
BEGIN_FTR_SECTION
	li	%r3, -1
	blr
END_FTR_SECTION_IFCLR(feature_l3_control)
BEGIN_FTR_SECTION
	.long	0x7e00066c		/* dssall */
	sync
END_FTR_SECTION_IFSET(feature_vector_unit)
	CACHE_QUIET
	rlwinm	%r5, %r3, 0, 0, 0	/* enable asked for */
	rlwinm	%r3, %r3, 0, 1, 31
	rlwinm	%r3, %r3, 0, 5, 3	/* clock enable off */
	rlwinm	%r3, %r3, 0, 22, 20	/* invalidate off */
	mfspr	%r8, SPRN_L3CR
	rlwinm.	%r8, %r8, 0, 0, 0
	beq	2f
	CACHE_SWEEP(0x0008)
2:	mtspr	SPRN_L3CR, %r3
	sync
	oris	%r3, %r3, 0x0400
	mtspr	SPRN_L3CR, %r3
	sync
	oris	%r3, %r3, 0x0800
	mtspr	SPRN_L3CR, %r3
	sync
	SPIN_256
	ori	%r3, %r3, 0x0400
	mtspr	SPRN_L3CR, %r3
	sync
3:	mfspr	%r3, SPRN_L3CR
	andi.	%r4, %r3, 0x0400
	bne	3b
	rlwinm	%r3, %r3, 0, 5, 3
	mtspr	SPRN_L3CR, %r3
	sync
	SPIN_256
	cmpwi	%r5, 0
	beq	5f
	oris	%r3, %r3, 0x8800
	mtspr	SPRN_L3CR, %r3
	sync
	SPIN_256
5:	mtmsr	%r7
	isync
	li	%r3, 0
	blr

_GLOBAL(get_l3cr)
	li	%r3, 0
BEGIN_FTR_SECTION
	mfspr	%r3, SPRN_L3CR
END_FTR_SECTION_IFSET(feature_l3_control)
	blr
