/* Atomic operations on memory words: single bits of a word array, and the word exchange. */
#include <asm/ppc_asm.h>

	.text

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
