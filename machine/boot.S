/* Boot steps with translation off, the switch to translated code and back, and the loading of
 * the final MMU registers before kernel_start. */
#include <asm/ppc_asm.h>

	.section .init.text, "ax"

_GLOBAL(run_offset)
	mflr	%r0
	bl	1f
1:	mflr	%r3
	mtlr	%r0
	LOADADDR(%r4, 1b)
	subf	%r3, %r4, %r3
	blr

/* r3 = physical load address. Puts the load offset into every instruction that embeds it. */
_GLOBAL(board_constant_fixup)
	mflr	%r12
	mr	%r10, %r3
	bl	run_offset
	mr	%r11, %r3
	lis	%r3, KERNELBASE@h
	subf	%r9, %r3, %r10		/* to-physical */
	srwi	%r3, %r9, 16
	LOADADDR(%r5, to_physical_sites)
	LOADADDR(%r6, to_physical_sites_end)
	bl	patch_sites
	mfpvr	%r3
	srwi	%r3, %r3, 16
	cmpwi	%cr0, %r3, 1
	beq	1f			/* the 601 has no data BATs */
	lis	%r3, 0xfff0
	ori	%r3, %r3, 2
	mtspr	SPRN_DBAT3U, %r3
	mtspr	SPRN_DBAT3L, %r3
1:	neg	%r3, %r9		/* to-virtual */
	srwi	%r3, %r3, 16
	LOADADDR(%r5, to_virtual_sites)
	LOADADDR(%r6, to_virtual_sites_end)
	bl	patch_sites
	sync
	isync
	mtlr	%r12
	blr

/* r3 = new upper half, r5/r6 = site list bounds (link), r9 = to-physical. */
patch_sites:
	add	%r5, %r5, %r9
	add	%r6, %r6, %r9
1:	cmplw	%cr0, %r5, %r6
	bgelr
	lwz	%r7, 0(%r5)
	add	%r7, %r7, %r9
	lwz	%r8, 0(%r7)
	srwi	%r0, %r8, 26
	cmpwi	%cr0, %r0, 15		/* still an addis: a feature fix-up may have removed it */
	bne	2f
	rlwimi	%r8, %r3, 0, 16, 31
	stw	%r8, 0(%r7)
	dcbst	0, %r7
	sync
	icbi	0, %r7
2:	addi	%r5, %r5, 4
	b	1b

/* Continues at the image's offset 0x34 with translation off when it was on. */
_GLOBAL(translation_off)
	mfmsr	%r3
	andi.	%r0, %r3, MSR_IR | MSR_DR
	beqlr
	rlwinm	%r3, %r3, 0, 28, 25
	mtspr	SPRN_SRR1, %r3
	addi	%r4, %r26, 0x34
	mtspr	SPRN_SRR0, %r4
	rfi

_GLOBAL(bats_clear)
	li	%r0, 0
	mfpvr	%r3
	srwi	%r3, %r3, 16
	cmpwi	%cr0, %r3, 1
	beq	1f
	mtspr	536, %r0
	mtspr	537, %r0
	mtspr	538, %r0
	mtspr	539, %r0
	mtspr	540, %r0
	mtspr	541, %r0
	mtspr	542, %r0
	mtspr	543, %r0
1:	mtspr	528, %r0
	mtspr	529, %r0
	mtspr	530, %r0
	mtspr	531, %r0
	mtspr	532, %r0
	mtspr	533, %r0
	mtspr	534, %r0
	mtspr	535, %r0
	isync
	blr

_GLOBAL(boot_tlb_flush)
	lis	%r3, 0x40
1:	addic.	%r3, %r3, -0x1000
	tlbie	%r3
	bne	1b
	sync
	blr

/* r3 = physical base: the kernel's first 16 MB, and the Amiga's chip RAM and custom chips.
 * Two 8 MB blocks rather than one: everything the MMU set-up touches before the RAM blocks are
 * loaded (the image, its data and the hashed page table after it) must already be mapped. */
_GLOBAL(boot_bats_set)
	mfpvr	%r4
	srwi	%r4, %r4, 16
	cmpwi	%cr0, %r4, 1
	bne	2f
	/* 601: unified BATs of at most 8 MB, onto where the image really is */
	lis	%r5, 0xc000
	ori	%r5, %r5, 4
	ori	%r6, %r3, 0x7f
	mtspr	528, %r5
	mtspr	529, %r6
	lis	%r5, 0xc080
	ori	%r5, %r5, 4
	addis	%r6, %r3, 0x80
	ori	%r6, %r6, 0x7f
	mtspr	530, %r5
	mtspr	531, %r6
	isync
	blr
2:	lis	%r5, 0xc000
	ori	%r5, %r5, 0xfe
	ori	%r6, %r3, 2
	mtspr	536, %r5
	mtspr	537, %r6
	mtspr	528, %r5
	mtspr	529, %r6
	lis	%r5, 0xc080
	ori	%r5, %r5, 0xfe
	addis	%r6, %r3, 0x80
	ori	%r6, %r6, 2
	mtspr	538, %r5
	mtspr	539, %r6
	mtspr	530, %r5
	mtspr	531, %r6
	lis	%r5, 0x8000
	ori	%r5, %r5, 0x1ff
	li	%r6, 0x2a
	mtspr	540, %r5
	mtspr	541, %r6
	mtspr	532, %r5
	mtspr	533, %r6
	isync
	blr

/* r3 = run offset, r4 = processor number. The row's nap bit is read again: a set-up routine
 * may have withdrawn it after the patching. */
_GLOBAL(idle_state_init)
	LOADADDR(%r5, cur_cpu_spec)
	add	%r5, %r5, %r3
	lwz	%r5, 0(%r5)
	add	%r5, %r5, %r3
	lwz	%r5, CPU_SPEC_FEATURES(%r5)
	andi.	%r0, %r5, feature_nap
	beqlr
	slwi	%r4, %r4, 2
	add	%r3, %r3, %r4
BEGIN_FTR_SECTION
	mfspr	%r6, SPRN_HID0
	rlwinm	%r6, %r6, 0, 10, 8
	mtspr	SPRN_HID0, %r6
	sync
	isync
END_FTR_SECTION_IFSET(feature_nap)
BEGIN_FTR_SECTION
	mfspr	%r6, SPRN_MSSCR0
	LOADADDR(%r7, idle_saved_msscr0)
	stwx	%r6, %r7, %r3
END_FTR_SECTION_IFSET(feature_nap_l2_prefetch)
BEGIN_FTR_SECTION
	mfspr	%r6, SPRN_HID1
	LOADADDR(%r7, idle_saved_hid1)
	stwx	%r6, %r7, %r3
END_FTR_SECTION_IFSET(feature_dual_pll)
	blr

	.globl boot_with_translation_off
boot_with_translation_off:
	bl	bats_clear
	bl	boot_tlb_flush
	mr	%r3, %r26
	bl	boot_bats_set
	bl	run_offset
	mr	%r25, %r3
	li	%r4, 0
	bl	cpu_setup_call
	mr	%r3, %r25
	li	%r4, 0
	bl	idle_state_init
	LOADADDR(%r3, translated_start)
	mtspr	SPRN_SRR0, %r3
	mfmsr	%r4
	ori	%r4, %r4, MSR_IR | MSR_DR
	mtspr	SPRN_SRR1, %r4
	rfi

/* Translated through boot BAT 0; r26 = physical base, r27-r31 = the five boot words. */
_GLOBAL(translated_start)
	LOADADDR(%r2, init_task_union)
	addi	%r3, %r2, TSK_THREAD@l
	tophys(%r3, %r3)
	mtspr	SPRN_SPRG3, %r3
	li	%r3, 0
	mtspr	SPRN_SPRG2, %r3
	addi	%r1, %r2, TASK_BLOCK_SIZE - 16
	li	%r0, 0
	stw	%r0, 0(%r1)
	mr	%r3, %r31
	mr	%r4, %r30
	mr	%r5, %r29
	mr	%r6, %r28
	mr	%r7, %r27
	bl	machine_boot_setup
	bl	mmu_boot_init
	LOADADDR(%r4, 1f)
	tophys(%r4, %r4)
	li	%r3, MSR_KERNEL_REAL
	mtspr	SPRN_SRR0, %r4
	mtspr	SPRN_SRR1, %r3
	rfi
1:	lis	%r3, KERNELBASE@h
	li	%r4, 1024
	mtctr	%r4
2:	tlbie	%r3
	addi	%r3, %r3, 0x1000
	bdnz	2b
	sync
	lis	%r3, 0xfff0
	mr	%r4, %r26
	li	%r5, 0x4000
	li	%r6, 0
	bl	copy_and_flush_cache
	bl	mmu_load_registers
	LOADADDR(%r3, kernel_start)
	mtspr	SPRN_SRR0, %r3
	li	%r4, MSR_KERNEL
	mtspr	SPRN_SRR1, %r4
	rfi

/* (destination, source, end offset, start offset), a cache line at a time, no stack. */
_GLOBAL(copy_and_flush_cache)
	add	%r8, %r4, %r6
	add	%r9, %r3, %r6
	subf	%r10, %r6, %r5
	srwi	%r10, %r10, 5
	mtctr	%r10
1:	lwz	%r0, 0(%r8)
	stw	%r0, 0(%r9)
	lwz	%r0, 4(%r8)
	stw	%r0, 4(%r9)
	lwz	%r0, 8(%r8)
	stw	%r0, 8(%r9)
	lwz	%r0, 12(%r8)
	stw	%r0, 12(%r9)
	lwz	%r0, 16(%r8)
	stw	%r0, 16(%r9)
	lwz	%r0, 20(%r8)
	stw	%r0, 20(%r9)
	lwz	%r0, 24(%r8)
	stw	%r0, 24(%r9)
	lwz	%r0, 28(%r8)
	stw	%r0, 28(%r9)
	dcbst	0, %r9
	sync
	icbi	0, %r9
	addi	%r8, %r8, 32
	addi	%r9, %r9, 32
	bdnz	1b
	sync
	isync
	blr

#define LOAD_BAT(n, base)						\
	li	%r0, 0;							\
	mtspr	528 + 2 * (n), %r0;					\
	lwz	%r5, 16 * (n)(base);					\
	lwz	%r6, 16 * (n) + 4(base);				\
	beq	%cr1, 1f;						\
	mtspr	536 + 2 * (n), %r0;					\
	lwz	%r7, 16 * (n) + 8(base);				\
	lwz	%r8, 16 * (n) + 12(base);				\
	mtspr	536 + 2 * (n), %r7;					\
	mtspr	537 + 2 * (n), %r8;					\
1:	mtspr	528 + 2 * (n), %r5;					\
	mtspr	529 + 2 * (n), %r6

/* Translation off, no stack: table base, kernel segments and the BAT table. */
_GLOBAL(mmu_load_registers)
	LOADADDR(%r3, sdr1_value)
	tophys(%r3, %r3)
	lwz	%r3, 0(%r3)
	mtspr	SPRN_SDR1, %r3
	lis	%r3, 0x2000
	li	%r4, 0
	li	%r5, 16
	mtctr	%r5
1:	mtsrin	%r3, %r4
	addi	%r3, %r3, 0x111
	addis	%r4, %r4, 0x1000
	bdnz	1b
	LOADADDR(%r3, bat_registers)
	tophys(%r3, %r3)
	mfpvr	%r9
	srwi	%r9, %r9, 16
	cmpwi	%cr1, %r9, 1
	LOAD_BAT(0, %r3)
	LOAD_BAT(1, %r3)
	LOAD_BAT(2, %r3)
	LOAD_BAT(3, %r3)
	sync
	isync
	blr
