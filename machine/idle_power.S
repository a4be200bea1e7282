/* Doze or nap until the next interrupt. The interrupt's entry clears DOZE/NAP and restores
   MSSCR0 and HID1; its return lands after the mtmsr below. Which steps exist is decided by
   the feature fix-ups at boot. */
#include <asm/ppc_asm.h>
#include <asm/processor.h>
#include <asm/cputable.h>

	.text
_GLOBAL(power_save)
	li	%r4, 0
BEGIN_FTR_SECTION
	lis	%r4, HID0_DOZE@h
END_FTR_SECTION_IFSET(feature_doze)
BEGIN_FTR_SECTION
	/* a set-up routine may have withdrawn nap from the row after patching */
	lis	%r5, cur_cpu_spec@ha
	lwz	%r5, cur_cpu_spec@l(%r5)
	lwz	%r5, CPU_SPEC_FEATURES(%r5)
	andi.	%r5, %r5, feature_nap
	beq	1f
	lis	%r5, powersave_nap@ha
	lwz	%r5, powersave_nap@l(%r5)
	cmpwi	%r5, 0
	beq	1f
	lis	%r4, HID0_NAP@h
1:
END_FTR_SECTION_IFSET(feature_nap)
	cmpwi	%r4, 0
	beqlr

	mfmsr	%r7
	rlwinm	%r0, %r7, 0, 17, 15		/* EE off */
	mtmsr	%r0
	isync
	lwz	%r8, TSK_RESCHED@l(%r2)
	cmpwi	%r8, 0
	beq	2f
	mtmsr	%r7
	isync
	blr
2:
BEGIN_FTR_SECTION
	/* no L2 prefetch across a nap */
	lis	%r6, HID0_NAP@h
	cmplw	%r4, %r6
	bne	3f
	mfspr	%r6, SPRN_MSSCR0
	rlwinm	%r6, %r6, 0, 0, 29
	sync
	mtspr	SPRN_MSSCR0, %r6
	sync
	isync
	lis	%r6, KERNELBASE@h
	dcbf	0, %r6
	dcbf	0, %r6
	dcbf	0, %r6
	dcbf	0, %r6
3:
END_FTR_SECTION_IFSET(feature_nap_l2_prefetch)
BEGIN_FTR_SECTION
	/* idle on the second PLL; the wake-up restores HID1 */
	mfspr	%r6, SPRN_HID1
	oris	%r6, %r6, 0x0001
	mtspr	SPRN_HID1, %r6
	sync
	isync
END_FTR_SECTION_IFSET(feature_dual_pll)

	mfspr	%r5, SPRN_HID0
	lis	%r6, (HID0_NAP | HID0_SLEEP)@h
	andc	%r5, %r5, %r6
BEGIN_FTR_SECTION
	lis	%r6, HID0_DOZE@h
	andc	%r5, %r5, %r6
END_FTR_SECTION_IFSET(feature_doze)
	or	%r5, %r5, %r4
BEGIN_FTR_SECTION
	oris	%r5, %r5, HID0_DPM@h
END_FTR_SECTION_IFCLR(feature_no_dpm)
	mtspr	SPRN_HID0, %r5
BEGIN_FTR_SECTION
	dssall
END_FTR_SECTION_IFSET(feature_vector_unit)
	sync

	ori	%r7, %r7, MSR_EE
	oris	%r7, %r7, MSR_POW@h
	sync
	mtmsr	%r7
	isync
	blr
