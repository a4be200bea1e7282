/* Interrupt masking: saving, restoring, masking and unmasking the external-interrupt bit. */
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
