/* TLB maintenance: every kernel-range entry, or the entry of one page. */
#include <asm/ppc_asm.h>

	.text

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
