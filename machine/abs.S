/* abs, exported for modules: the absolute value of a word without a branch. */
#include <asm/ppc_asm.h>

	.text

_GLOBAL(abs)
	srawi	%r4, %r3, 31
	xor	%r3, %r3, %r4
	subf	%r3, %r4, %r3
	blr
