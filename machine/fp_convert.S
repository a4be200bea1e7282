/* Precision conversions for the alignment fix-up, under the task's own FPSCR so that its
 * rounding mode applies and its exception bits record what happened. The caller has made
 * the floating-point unit the kernel's (enable_kernel_fp). */
#include <asm/ppc_asm.h>

	.text

/* (single source, double destination, FPSCR slot) */
_GLOBAL(single_to_double)
	lfd	%f0, 0(%r5)
	mtfsf	0xff, %f0
	lfs	%f0, 0(%r3)
	stfd	%f0, 0(%r4)
	mffs	%f0
	stfd	%f0, 0(%r5)
	blr

/* (double source, single destination, FPSCR slot) */
_GLOBAL(double_to_single)
	lfd	%f0, 0(%r5)
	mtfsf	0xff, %f0
	lfd	%f0, 0(%r3)
	frsp	%f0, %f0		/* stfs alone would not round */
	stfs	%f0, 0(%r4)
	mffs	%f0
	stfd	%f0, 0(%r5)
	blr
