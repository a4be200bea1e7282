/* Cache maintenance: the instruction cache, ranges of data-cache lines, and one page made
 * coherent for instruction fetch. */
#include <asm/ppc_asm.h>

	.text

/* The 601 has one unified cache: nothing to keep coherent there. */
_GLOBAL(flush_instruction_cache)
BEGIN_FTR_SECTION
	blr
END_FTR_SECTION_IFSET(feature_601)
	mfspr	%r3, SPRN_HID0
	ori	%r4, %r3, HID0_ICFI
	isync
	mtspr	SPRN_HID0, %r4
	mtspr	SPRN_HID0, %r3
	sync
	isync
	blr

/* (start, end): lines from start rounded down to 32 up to end. */
#define LINE_COUNT							\
	cmplw	%cr0, %r3, %r4;						\
	bgelr;								\
	rlwinm	%r3, %r3, 0, 0, 26;					\
	subf	%r5, %r3, %r4;						\
	addi	%r5, %r5, 31;						\
	srwi.	%r5, %r5, 5;						\
	beqlr;								\
	mtctr	%r5

_GLOBAL(flush_icache_range)
BEGIN_FTR_SECTION
	blr
END_FTR_SECTION_IFSET(feature_601)
	LINE_COUNT
	mr	%r6, %r3
1:	dcbst	0, %r3
	addi	%r3, %r3, 32
	bdnz	1b
	sync
	mtctr	%r5
2:	icbi	0, %r6
	addi	%r6, %r6, 32
	bdnz	2b
	sync
	isync
	blr

_GLOBAL(dcache_range_clean)
	LINE_COUNT
1:	dcbst	0, %r3
	addi	%r3, %r3, 32
	bdnz	1b
	sync
	blr

_GLOBAL(flush_dcache_range)
	LINE_COUNT
1:	dcbf	0, %r3
	addi	%r3, %r3, 32
	bdnz	1b
	sync
	blr

_GLOBAL(dcache_range_invalidate)
	LINE_COUNT
1:	dcbi	0, %r3
	addi	%r3, %r3, 32
	bdnz	1b
	sync
	blr

_GLOBAL(page_icache_sync)
BEGIN_FTR_SECTION
	blr
END_FTR_SECTION_IFSET(feature_601)
	rlwinm	%r3, %r3, 0, 0, 19
	li	%r4, 128
	mtctr	%r4
	mr	%r6, %r3
1:	dcbst	0, %r3
	addi	%r3, %r3, 32
	bdnz	1b
	sync
	mtctr	%r4
2:	icbi	0, %r6
	addi	%r6, %r6, 32
	bdnz	2b
	sync
	isync
	blr
