/* The register switch between tasks, memory-map segment loading, kernel threads started
 * through the clone call, and giving up the floating-point unit. */
#include <asm/ppc_asm.h>

	.text

/* (previous thread_state, next thread_state) -> the previous task. */
_GLOBAL(switch_stacks)
	mflr	%r0
	stw	%r0, 4(%r1)		/* in the caller's frame, where stack walkers look */
	stwu	%r1, -INT_FRAME_SIZE(%r1)
	stw	%r0, _NIP(%r1)
	stw	%r0, _LINK(%r1)
	addi	%r0, %r1, INT_FRAME_SIZE
	stw	%r0, GPR(1)(%r1)
	stw	%r2, GPR(2)(%r1)
	stmw	%r14, GPR(14)(%r1)
	mfmsr	%r11
	andi.	%r0, %r11, MSR_FP
	beq	1f
	rlwinm	%r11, %r11, 0, 19, 17	/* the next task starts without the unit */
	mtmsr	%r11
	isync
1:	stw	%r11, _MSR(%r1)
	mfcr	%r10
	stw	%r10, _CCR(%r1)
	mfctr	%r10
	stw	%r10, _CTR(%r1)
	mfspr	%r10, SPRN_XER
	stw	%r10, _XER(%r1)
	li	%r0, 0xff0
	stw	%r0, TRAP(%r1)
	stw	%r1, THREAD_KSP(%r3)
	tophys(%r0, %r4)
	mtspr	SPRN_SPRG3, %r0
	lwz	%r1, THREAD_KSP(%r4)
	li	%r0, TSK_THREAD@l
	subf	%r3, %r0, %r3
	subf	%r2, %r0, %r4
	lwz	%r0, _CCR(%r1)
	mtcrf	0xff, %r0
	lmw	%r14, GPR(14)(%r1)
	lwz	%r0, _NIP(%r1)
	mtlr	%r0
	addi	%r1, %r1, INT_FRAME_SIZE
	blr

/* (context, page directory): user segments 0-7 of a memory map. */
_GLOBAL(set_context)
	mulli	%r3, %r3, 897
	slwi	%r3, %r3, 4
	rlwinm	%r3, %r3, 0, 8, 27
	oris	%r3, %r3, 0x6000
	li	%r4, 0
	li	%r5, 8
	mtctr	%r5
BEGIN_FTR_SECTION
	.long	0x7e00066c		/* dssall */
END_FTR_SECTION_IFSET(feature_vector_unit)
	sync
1:	mtsrin	%r3, %r4
	addi	%r3, %r3, 0x111
	rlwinm	%r3, %r3, 0, 8, 3	/* carries out of the VSID are dropped */
	addis	%r4, %r4, 0x1000
	bdnz	1b
	sync
	isync
	blr

/* (function, argument, clone flags) -> pid or a negative error number. */
_GLOBAL(kernel_thread)
	stwu	%r1, -16(%r1)
	stw	%r30, 8(%r1)
	stw	%r31, 12(%r1)
	mflr	%r0
	stw	%r0, 20(%r1)
	mr	%r30, %r3
	mr	%r31, %r4
	ori	%r3, %r5, 0x100		/* share the memory map */
	li	%r0, 120
	sc
	bns+	1f
	neg	%r3, %r3
	b	2f
1:	cmpwi	%cr0, %r3, 0
	bne	2f
	/* the child, on its own stack */
	li	%r0, 0
	stwu	%r0, -16(%r1)
	mtctr	%r30
	mr	%r3, %r31
	bctrl
	li	%r0, 1
	li	%r3, 0
	sc
	trap				/* exit came back: there is nothing to return to */
2:	lwz	%r0, 20(%r1)
	mtlr	%r0
	lwz	%r30, 8(%r1)
	lwz	%r31, 12(%r1)
	addi	%r1, %r1, 16
	blr

/* (task or none): its registers go back to its thread_state and its next floating-point
 * instruction traps again. */
_GLOBAL(giveup_fpu)
	mfmsr	%r5
	ori	%r5, %r5, MSR_FP
	mtmsr	%r5
	isync
	cmpwi	%cr0, %r3, 0
	beqlr
	addi	%r4, %r3, TSK_THREAD@l
	SAVE_FPRS(%r4)
	mffs	%f0
	stfd	%f0, THREAD_FPSCR(%r4)
	lwz	%r5, THREAD_USER_FRAME(%r4)
	cmpwi	%cr0, %r5, 0
	beq	1f
	lwz	%r6, _MSR - STACK_FRAME_OVERHEAD(%r5)
	li	%r7, MSR_FP | MSR_FE0 | MSR_FE1
	andc	%r6, %r6, %r7
	stw	%r6, _MSR - STACK_FRAME_OVERHEAD(%r5)
1:	LOADADDR(%r5, fpu_owner)
	li	%r6, 0
	stw	%r6, 0(%r5)
	blr
