/* Clearing and copying whole 4 KB pages a cache line at a time. */
#include <asm/ppc_asm.h>

	.text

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
