/* Processor set-up routines, run once at boot with translation off.
 * Arguments: r3 = run offset, r4 = processor number, r5 = physical address of the table row. */
#include <asm/ppc_asm.h>

	.section .init.text, "ax"

_GLOBAL(cpu_setup_none)
	blr

/* Both caches on; the data cache is flash-invalidated only when it was not running. */
caches_enable:
	mfspr	%r11, SPRN_HID0
	ori	%r8, %r11, HID0_ICE | HID0_DCE
	ori	%r9, %r8, HID0_ICFI
	andi.	%r0, %r11, HID0_DCE
	bne	1f
	ori	%r9, %r9, HID0_DCFI
1:	sync
	mtspr	SPRN_HID0, %r9
	sync
	mtspr	SPRN_HID0, %r8
	sync
	isync
	blr

hid0_setup_604:
	mfspr	%r11, SPRN_HID0
	ori	%r11, %r11, 0x84	/* SIED, BHTE */
	ori	%r8, %r11, 0x2		/* BTCD flash-clears the branch target cache */
	sync
	mtspr	SPRN_HID0, %r8
	sync
	mtspr	SPRN_HID0, %r11
	sync
	isync
	blr

hid0_setup_750:
	mfspr	%r11, SPRN_HID0
	ori	%r11, %r11, 0xac	/* SGE, BTIC, ABE, BHT */
BEGIN_FTR_SECTION
	oris	%r11, %r11, HID0_DPM@h
END_FTR_SECTION_IFCLR(feature_no_dpm)
	li	%r8, 0x200		/* SPD */
	andc	%r11, %r11, %r8
	li	%r8, 0
	mtspr	SPRN_ICTC, %r8
	isync
	mtspr	SPRN_HID0, %r11
	sync
	isync
	blr

/* Some PLL configurations of the 750CX cannot nap. */
pll_check_750cx:
	mfspr	%r11, SPRN_HID1
	srwi	%r11, %r11, 28
	cmpwi	%cr0, %r11, 7
	beq	1f
	cmpwi	%cr0, %r11, 9
	beq	1f
	cmpwi	%cr0, %r11, 11
	bnelr
1:	lwz	%r8, CPU_SPEC_FEATURES(%r5)
	rlwinm	%r8, %r8, 0, 22, 20	/* feature_nap */
	stw	%r8, CPU_SPEC_FEATURES(%r5)
	blr

hid0_setup_745x:
	mfspr	%r11, SPRN_L3CR
	andis.	%r11, %r11, 0x8000
	beq	1f
	lwz	%r8, CPU_SPEC_FEATURES(%r5)
	andi.	%r0, %r8, feature_l3_stops_nap
	beq	1f
	rlwinm	%r8, %r8, 0, 22, 20	/* feature_nap */
	stw	%r8, CPU_SPEC_FEATURES(%r5)
1:	mfspr	%r11, SPRN_HID0
	ori	%r11, %r11, 0xbc
BEGIN_FTR_SECTION
	oris	%r11, %r11, HID0_DPM@h
END_FTR_SECTION_IFCLR(feature_no_dpm)
	li	%r8, 0x203
	andc	%r11, %r11, %r8
	li	%r8, 0
	mtspr	SPRN_ICTC, %r8
	mtspr	SPRN_HID0, %r11
	sync
	isync
	mfspr	%r8, SPRN_MSSCR0
	ori	%r8, %r8, 3		/* L2 prefetch engines on */
	mtspr	SPRN_MSSCR0, %r8
	sync
	isync
	blr

_GLOBAL(cpu_setup_603)
	mflr	%r10
	bl	caches_enable
	mtlr	%r10
	blr

_GLOBAL(cpu_setup_604)
	mflr	%r10
	bl	caches_enable
	bl	hid0_setup_604
	mtlr	%r10
	blr

_GLOBAL(cpu_setup_750)
	mflr	%r10
	bl	caches_enable
	bl	hid0_setup_750
	mtlr	%r10
	blr

_GLOBAL(cpu_setup_750cx)
	mflr	%r10
	bl	caches_enable
	bl	hid0_setup_750
	bl	pll_check_750cx
	mtlr	%r10
	blr

_GLOBAL(cpu_setup_7410)
	mflr	%r10
	bl	caches_enable
	bl	hid0_setup_750
	li	%r0, 0
	mtspr	SPRN_L2CR2, %r0
	mtlr	%r10
	blr

_GLOBAL(cpu_setup_745x)
	mflr	%r10
	bl	caches_enable
	bl	hid0_setup_745x
	mtlr	%r10
	blr
