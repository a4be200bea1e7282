/* The delay loop: a count of turns of an empty loop, calibrated per tick at boot. */
#include <asm/ppc_asm.h>

	.text

_GLOBAL(__delay)
	cmpwi	%cr0, %r3, 0
	beqlr
	mtctr	%r3
1:	bdnz	1b
	blr
