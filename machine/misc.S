/* Processor primitives: interrupt masking, atomic bit operations, cache and TLB maintenance,
 * page clearing and copying, the delay loop and port string transfers. */
#include <asm/ppc_asm.h>

	.text

/* Each interrupt-state routine sits in a padded slot followed by a marker of its end, so a
 * module can tell an address inside one of them. */
	.balign	32
_GLOBAL(__save_flags_ptr)
	mfmsr	%r4
	stw	%r4, 0(%r3)
	blr
	.balign	32
	.globl __save_flags_ptr_end
__save_flags_ptr_end:

_GLOBAL(__restore_flags)
	mfmsr	%r5
	mr	%r4, %r5
	rlwimi	%r4, %r3, 0, 16, 16	/* EE from the word */
	cmplw	%cr0, %r4, %r5
	beqlr
	sync
	mtmsr	%r4
	isync
	blr
	.balign	32
	.globl __restore_flags_end
__restore_flags_end:

_GLOBAL(__cli)
	mfmsr	%r4
	rlwinm	%r3, %r4, 17, 31, 31	/* previous EE as 0 or 1 */
	rlwinm	%r4, %r4, 0, 17, 15
	sync
	mtmsr	%r4
	isync
	blr
	.balign	32
	.globl __cli_end
__cli_end:

_GLOBAL(__sti)
	mfmsr	%r3
	ori	%r3, %r3, MSR_EE
	sync
	mtmsr	%r3
	isync
	blr
	.balign	32
	.globl __sti_end
__sti_end:

/* Bit n of a word array: word n >> 5, mask 1 << (n & 31). */
#define BIT_ADDR							\
	srawi	%r5, %r3, 5;						\
	slwi	%r5, %r5, 2;						\
	add	%r4, %r4, %r5;						\
	rlwinm	%r5, %r3, 0, 27, 31;					\
	li	%r6, 1;							\
	slw	%r6, %r6, %r5

_GLOBAL(set_bit)
	BIT_ADDR
1:	lwarx	%r7, 0, %r4
	or	%r7, %r7, %r6
	stwcx.	%r7, 0, %r4
	bne-	1b
	blr

_GLOBAL(clear_bit)
	BIT_ADDR
1:	lwarx	%r7, 0, %r4
	andc	%r7, %r7, %r6
	stwcx.	%r7, 0, %r4
	bne-	1b
	blr

_GLOBAL(change_bit)
	BIT_ADDR
1:	lwarx	%r7, 0, %r4
	xor	%r7, %r7, %r6
	stwcx.	%r7, 0, %r4
	bne-	1b
	blr

#define TEST_AND(op)							\
	BIT_ADDR;							\
1:	lwarx	%r7, 0, %r4;						\
	op	%r8, %r7, %r6;						\
	stwcx.	%r8, 0, %r4;						\
	bne-	1b;							\
	and.	%r7, %r7, %r6;						\
	li	%r3, 0;							\
	beqlr;								\
	li	%r3, 1;							\
	blr

_GLOBAL(test_and_set_bit)
	TEST_AND(or)
_GLOBAL(test_and_clear_bit)
	TEST_AND(andc)
_GLOBAL(test_and_change_bit)
	TEST_AND(xor)

_GLOBAL(xchg_u32)
	mr	%r5, %r3
1:	lwarx	%r3, 0, %r5
	stwcx.	%r4, 0, %r5
	bne-	1b
	blr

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

_GLOBAL(clear_page)
	li	%r4, 128
	mtctr	%r4
1:	dcbz	0, %r3
	addi	%r3, %r3, 32
	bdnz	1b
	blr

/* (destination, source): the source is touched four lines ahead, the destination line is
 * zeroed in the cache so it is never read from memory. */
_GLOBAL(copy_page)
	li	%r5, 32
	dcbt	0, %r4
	dcbt	%r5, %r4
	li	%r5, 64
	dcbt	%r5, %r4
	li	%r5, 96
	dcbt	%r5, %r4
	li	%r5, 128
	li	%r0, 128
	mtctr	%r0
1:	dcbt	%r5, %r4
	dcbz	0, %r3
	lwz	%r6, 0(%r4)
	lwz	%r7, 4(%r4)
	lwz	%r8, 8(%r4)
	lwz	%r9, 12(%r4)
	stw	%r6, 0(%r3)
	stw	%r7, 4(%r3)
	stw	%r8, 8(%r3)
	stw	%r9, 12(%r3)
	lwz	%r6, 16(%r4)
	lwz	%r7, 20(%r4)
	lwz	%r8, 24(%r4)
	lwz	%r9, 28(%r4)
	stw	%r6, 16(%r3)
	stw	%r7, 20(%r3)
	stw	%r8, 24(%r3)
	stw	%r9, 28(%r3)
	addi	%r3, %r3, 32
	addi	%r4, %r4, 32
	bdnz	1b
	blr

_GLOBAL(tlb_invalidate_all)
	isync
	lis	%r3, KERNELBASE@h
	li	%r4, 1024
	mtctr	%r4
1:	tlbie	%r3
	addi	%r3, %r3, 0x1000
	bdnz	1b
	sync
	blr

_GLOBAL(tlb_invalidate_page)
	isync
	tlbie	%r3
	sync
	blr

_GLOBAL(__delay)
	cmpwi	%cr0, %r3, 0
	beqlr
	mtctr	%r3
1:	bdnz	1b
	blr

_GLOBAL(abs)
	srawi	%r4, %r3, 31
	xor	%r3, %r3, %r4
	subf	%r3, %r4, %r3
	blr

/* Port strings (port, buffer, count); eieio orders each port access against the next. */
#define PORT_HEAD(step)							\
	cmpwi	%cr0, %r5, 0;						\
	blelr;								\
	mtctr	%r5;							\
	subi	%r4, %r4, step
#define IN_D(ld, st, step)						\
	PORT_HEAD(step);						\
1:	ld	%r6, 0(%r3);						\
	eieio;								\
	st	%r6, step(%r4);						\
	bdnz	1b;							\
	blr
#define IN_X(ld, st, step)						\
	PORT_HEAD(step);						\
1:	ld	%r6, 0, %r3;						\
	eieio;								\
	st	%r6, step(%r4);						\
	bdnz	1b;							\
	blr
#define OUT_D(ld, st, step)						\
	PORT_HEAD(step);						\
1:	ld	%r6, step(%r4);						\
	st	%r6, 0(%r3);						\
	eieio;								\
	bdnz	1b;							\
	blr
#define OUT_X(ld, st, step)						\
	PORT_HEAD(step);						\
1:	ld	%r6, step(%r4);						\
	st	%r6, 0, %r3;						\
	eieio;								\
	bdnz	1b;							\
	blr

_GLOBAL(_insb)
	IN_D(lbz, stbu, 1)
_GLOBAL(_outsb)
	OUT_D(lbzu, stb, 1)
_GLOBAL(_insw)
	IN_X(lhbrx, sthu, 2)
_GLOBAL(_outsw)
	OUT_X(lhzu, sthbrx, 2)
_GLOBAL(_insl)
	IN_X(lwbrx, stwu, 4)
_GLOBAL(_outsl)
	OUT_X(lwzu, stwbrx, 4)
_GLOBAL(_insw_ns)
	IN_D(lhz, sthu, 2)
_GLOBAL(_outsw_ns)
	OUT_D(lhzu, sth, 2)
_GLOBAL(_insl_ns)
	IN_D(lwz, stwu, 4)
_GLOBAL(_outsl_ns)
	OUT_D(lwzu, stw, 4)
