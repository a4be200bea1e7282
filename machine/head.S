/* The first 16 KB of the image: the entry, the exception vectors and the code they reach with
 * translation off. This block is copied to 0xfff00000 at boot, so everything in it must be
 * reached by relative branches only. */
#include <asm/ppc_asm.h>

	.section .text.head, "ax"
	.globl _start, kernel_entry
_start:
kernel_entry:
	nop
	nop
	nop
	mr	%r31, %r3
	mr	%r30, %r4
	mr	%r29, %r5
	mr	%r28, %r6
	mr	%r27, %r7
	bl	early_boot_setup
	mr	%r26, %r3		/* physical base of the image */
	mr	%r3, %r30
	bl	board_constant_fixup
	bl	translation_off
	.org	0x34			/* translation_off resumes here with translation off */
	b	boot_with_translation_off

	.org	0xc0
	.globl second_cpu_hold
second_cpu_hold:
	li	%r4, 1
	stw	%r4, 4(0)
1:	b	1b

/* Every vector: save r20/r21 in SPRG0/1, find the frame (SPRG2, or below the kernel stack),
 * and store the registers the common entry does not. */
#define EXCEPTION_PROLOG						\
	mtspr	SPRN_SPRG0, %r20;					\
	mtspr	SPRN_SPRG1, %r21;					\
	mfcr	%r20;							\
	mfspr	%r21, SPRN_SPRG2;					\
	cmpwi	%cr0, %r21, 0;						\
	bne	1f;							\
	tophys(%r21, %r1);						\
	subi	%r21, %r21, INT_FRAME_SIZE;				\
1:	stw	%r20, _CCR(%r21);					\
	stw	%r22, GPR(22)(%r21);					\
	stw	%r23, GPR(23)(%r21);					\
	mfspr	%r20, SPRN_SPRG0;					\
	stw	%r20, GPR(20)(%r21);					\
	mfspr	%r22, SPRN_SPRG1;					\
	stw	%r22, GPR(21)(%r21);					\
	mflr	%r20;							\
	stw	%r20, _LINK(%r21);					\
	mfctr	%r22;							\
	stw	%r22, _CTR(%r21);					\
	mfspr	%r20, SPRN_XER;						\
	stw	%r20, _XER(%r21);					\
	mfspr	%r22, SPRN_SRR0;					\
	mfspr	%r23, SPRN_SRR1;					\
	stw	%r0, GPR0(%r21);					\
	stw	%r1, GPR(1)(%r21);					\
	stw	%r2, GPR(2)(%r21);					\
	stw	%r1, 0(%r21);						\
	tovirt(%r1, %r21);						\
	stw	%r3, GPR(3)(%r21);					\
	stw	%r4, GPR(4)(%r21);					\
	stw	%r5, GPR(5)(%r21);					\
	stw	%r6, GPR(6)(%r21);					\
	stw	%r7, GPR(7)(%r21)

#define XFER(hdl, ret)							\
	bl	transfer_to_handler;					\
	.long	hdl;							\
	.long	ret

#define MSR_OFF		li %r20, MSR_KERNEL
#define MSR_COPY_EE	li %r20, MSR_KERNEL; rlwimi %r20, %r23, 0, 16, 16

#define STD_EXCEPTION(n, hdl)						\
	.org	n;							\
	EXCEPTION_PROLOG;						\
	addi	%r3, %r1, STACK_FRAME_OVERHEAD;				\
	MSR_OFF;							\
	XFER(hdl, exception_return)

	STD_EXCEPTION(0x100, unassigned_exception)
	.org	0x200
BEGIN_FTR_SECTION
	.long	0x7e00066c		/* dssall: the data streams must stop first */
	sync
END_FTR_SECTION_IFSET(feature_vector_unit)
	EXCEPTION_PROLOG
	addi	%r3, %r1, STACK_FRAME_OVERHEAD
	MSR_OFF
	.set	intercept_200, 0xfff00000 + (. + 4 - _start)
	XFER(MachineCheckException, exception_return)

	.org	0x300
dsi_vector:
	EXCEPTION_PROLOG
BEGIN_FTR_SECTION
	mfspr	%r5, SPRN_DSISR
	andis.	%r0, %r5, 0xa470
	bne	2f
	mfspr	%r4, SPRN_DAR
	rlwinm	%r3, %r5, 32-15, 21, 21	/* a store needs write access */
	bl	hash_page_insert
2:
END_FTR_SECTION_IFSET(feature_hash_table)
	mfspr	%r4, SPRN_DAR
	mfspr	%r5, SPRN_DSISR
	stw	%r4, _DAR(%r21)
	stw	%r5, _DSISR(%r21)
	addi	%r3, %r1, STACK_FRAME_OVERHEAD
	MSR_COPY_EE
	.set	intercept_300, 0xfff00000 + (. + 4 - _start)
	XFER(do_page_fault, exception_return)

	.org	0x400
isi_vector:
	EXCEPTION_PROLOG
BEGIN_FTR_SECTION
	andis.	%r0, %r23, 0x4000
	beq	2f
	li	%r3, 0
	mr	%r4, %r22
	bl	hash_page_insert
2:
END_FTR_SECTION_IFSET(feature_hash_table)
	mr	%r4, %r22
	mr	%r5, %r23
	addi	%r3, %r1, STACK_FRAME_OVERHEAD
	MSR_COPY_EE
	.set	intercept_400, 0xfff00000 + (. + 4 - _start)
	XFER(do_page_fault, exception_return)

	.org	0x500
	EXCEPTION_PROLOG
	addi	%r3, %r1, STACK_FRAME_OVERHEAD
	li	%r4, 0
	MSR_OFF
	.globl do_IRQ_intercept
	.set	do_IRQ_intercept, 0xfff00000 + (. + 4 - _start)
	XFER(do_IRQ, ret_from_intercept)

	.org	0x600
	EXCEPTION_PROLOG
	mfspr	%r4, SPRN_DAR
	mfspr	%r5, SPRN_DSISR
	stw	%r4, _DAR(%r21)
	stw	%r5, _DSISR(%r21)
	addi	%r3, %r1, STACK_FRAME_OVERHEAD
	MSR_COPY_EE
	.set	intercept_600, 0xfff00000 + (. + 4 - _start)
	XFER(AlignmentException, exception_return)

	.org	0x700
	EXCEPTION_PROLOG
	addi	%r3, %r1, STACK_FRAME_OVERHEAD
	MSR_COPY_EE
	.set	intercept_700, 0xfff00000 + (. + 4 - _start)
	XFER(ProgramCheckException, exception_return)

	.org	0x800
	EXCEPTION_PROLOG
	andi.	%r0, %r23, MSR_PR
	bne	fp_lazy_load
	addi	%r3, %r1, STACK_FRAME_OVERHEAD
	MSR_OFF
	.set	intercept_800, 0xfff00000 + (. + 4 - _start)
	XFER(kernel_fp_unavailable, exception_return)

	.org	0x900
	EXCEPTION_PROLOG
	addi	%r3, %r1, STACK_FRAME_OVERHEAD
	MSR_OFF
	.globl timer_interrupt_intercept
	.set	timer_interrupt_intercept, 0xfff00000 + (. + 4 - _start)
	XFER(timer_interrupt, ret_from_intercept)

	STD_EXCEPTION(0xa00, unassigned_exception)
	STD_EXCEPTION(0xb00, unassigned_exception)

	.org	0xc00
	EXCEPTION_PROLOG
	stw	%r3, ORIG_GPR3(%r21)
	MSR_COPY_EE
	XFER(syscall_dispatch, exception_return)

	.org	0xd00
	EXCEPTION_PROLOG
	addi	%r3, %r1, STACK_FRAME_OVERHEAD
	MSR_OFF
	.set	intercept_d00, 0xfff00000 + (. + 4 - _start)
	XFER(SingleStepException, exception_return)
	STD_EXCEPTION(0xe00, unassigned_exception)

	.org	0xf00
	b	vector_unavailable_tail
	.org	0xf20
vector_unavailable_tail:
	EXCEPTION_PROLOG
	addi	%r3, %r1, STACK_FRAME_OVERHEAD
	MSR_OFF
	XFER(unassigned_exception, exception_return)

/* 603 family: TLB misses, on the temporary registers r0-r3 with translation off. */
#define TLB_MISS(n, missreg, store, setbits, loadinsn, failvec)			\
	.org	n;							\
	mfspr	%r3, missreg;						\
	lis	%r1, 0x8000;						\
	cmplw	%cr0, %r3, %r1;						\
	mfspr	%r2, SPRN_SRR1;						\
	li	%r1, 0x005 | store;					\
	blt	1f;							\
	andi.	%r0, %r2, MSR_PR;					\
	bne	2f;							\
	li	%r1, 0x001 | store;					\
2:	lis	%r2, swapper_pg_dir@ha;					\
	addi	%r2, %r2, swapper_pg_dir@l;				\
	b	3f;							\
1:	mfspr	%r2, SPRN_SPRG3;					\
	lwz	%r2, THREAD_PGDIR(%r2);					\
	cmpwi	%cr0, %r2, 0;						\
	beq	4f;							\
3:	tophys(%r2, %r2);						\
	rlwimi	%r2, %r3, 12, 20, 29;					\
	lwz	%r2, 0(%r2);						\
	rlwinm.	%r2, %r2, 0, 0, 19;					\
	beq	4f;							\
	tophys(%r2, %r2);						\
	rlwimi	%r2, %r3, 22, 20, 29;					\
	lwz	%r0, 0(%r2);						\
	andc.	%r3, %r1, %r0;						\
	bne	4f;							\
	ori	%r0, %r0, setbits;			\
	stw	%r0, 0(%r2);						\
	b	tlb_load_##loadinsn;					\
4:	li	%r1, store;						\
	b	tlb_fail_##failvec

	TLB_MISS(0x1000, SPRN_IMISS, 0, 0x100, i, isi)
	TLB_MISS(0x1100, SPRN_DMISS, 0, 0x100, d, dsi)
	TLB_MISS(0x1200, SPRN_DMISS, 0x400, 0x180, d, dsi)

	.org	0x1300
	EXCEPTION_PROLOG
	addi	%r3, %r1, STACK_FRAME_OVERHEAD
	MSR_OFF
	.set	intercept_1300, 0xfff00000 + (. + 4 - _start)
	XFER(instruction_breakpoint_exception, exception_return)
	STD_EXCEPTION(0x1400, smi_exception)
	STD_EXCEPTION(0x1500, unassigned_exception)
	STD_EXCEPTION(0x1600, unassigned_exception)
	STD_EXCEPTION(0x1700, thermal_exception)
	STD_EXCEPTION(0x1800, unassigned_exception)
	STD_EXCEPTION(0x1900, unassigned_exception)
	STD_EXCEPTION(0x1a00, unassigned_exception)
	STD_EXCEPTION(0x1b00, unassigned_exception)
	STD_EXCEPTION(0x1c00, unassigned_exception)
	STD_EXCEPTION(0x1d00, unassigned_exception)
	STD_EXCEPTION(0x1e00, unassigned_exception)
	STD_EXCEPTION(0x1f00, unassigned_exception)
	STD_EXCEPTION(0x2000, run_mode_exception)
	STD_EXCEPTION(0x2100, unassigned_exception)
	STD_EXCEPTION(0x2200, unassigned_exception)
	STD_EXCEPTION(0x2300, unassigned_exception)
	STD_EXCEPTION(0x2400, unassigned_exception)
	STD_EXCEPTION(0x2500, unassigned_exception)
	STD_EXCEPTION(0x2600, unassigned_exception)
	STD_EXCEPTION(0x2700, unassigned_exception)
	STD_EXCEPTION(0x2800, unassigned_exception)
	STD_EXCEPTION(0x2900, unassigned_exception)
	STD_EXCEPTION(0x2a00, unassigned_exception)
	STD_EXCEPTION(0x2b00, unassigned_exception)
	STD_EXCEPTION(0x2c00, unassigned_exception)
	STD_EXCEPTION(0x2d00, unassigned_exception)
	STD_EXCEPTION(0x2e00, unassigned_exception)
	STD_EXCEPTION(0x2f00, unassigned_exception)

	.org	0x3000
/* r0 = entry, r2 = entry address; build the hardware entry from the page-table entry. */
tlb_load_i:
	rlwinm	%r1, %r0, 0, 0, 19
	andi.	%r3, %r0, 0x1e8
	or	%r1, %r1, %r3
	andi.	%r3, %r0, 4
	beq	1f
	ori	%r1, %r1, 3
	andi.	%r3, %r0, 0x480
	cmpwi	%cr0, %r3, 0x480
	bne	1f
	xori	%r1, %r1, 1
1:	mtspr	SPRN_RPA, %r1
	mfspr	%r3, SPRN_IMISS
	tlbli	%r3
	mfspr	%r3, SPRN_SRR1
	mtcrf	0x80, %r3
	rfi
tlb_load_d:
	rlwinm	%r1, %r0, 0, 0, 19
	andi.	%r3, %r0, 0x1e8
	or	%r1, %r1, %r3
	andi.	%r3, %r0, 4
	beq	1f
	ori	%r1, %r1, 3
	andi.	%r3, %r0, 0x480
	cmpwi	%cr0, %r3, 0x480
	bne	1f
	xori	%r1, %r1, 1
1:	mtspr	SPRN_RPA, %r1
	mfspr	%r3, SPRN_DMISS
	tlbld	%r3
	mfspr	%r3, SPRN_SRR1
	mtcrf	0x80, %r3
	rfi
/* r1 = store bit (0 or 0x400) of the failed access. */
tlb_fail_isi:
	mfspr	%r3, SPRN_SRR1
	rlwinm	%r1, %r3, 0, 16, 31
	oris	%r1, %r1, 0x2000
	mtspr	SPRN_SRR1, %r1
	mtcrf	0x80, %r3
	mfmsr	%r0
	xoris	%r0, %r0, MSR_TGPR@h
	mtmsr	%r0
	isync
	b	isi_vector
tlb_fail_dsi:
	mfspr	%r3, SPRN_SRR1
	rlwinm	%r2, %r1, 15, 6, 6	/* store: 0x400 -> 0x02000000 */
	oris	%r2, %r2, 0x2000
	mtspr	SPRN_DSISR, %r2
	mfspr	%r2, SPRN_DMISS
	mtspr	SPRN_DAR, %r2
	rlwinm	%r2, %r3, 0, 16, 31
	mtspr	SPRN_SRR1, %r2
	mtcrf	0x80, %r3
	mfmsr	%r0
	xoris	%r0, %r0, MSR_TGPR@h
	mtmsr	%r0
	isync
	b	dsi_vector

/* Common continuation of every stub. r21 = physical frame, r1 = its virtual address,
 * r20 = machine state for the handler, r22/r23 = SRR0/SRR1; lr points at the two words. */
	.globl transfer_to_handler
transfer_to_handler:
	stw	%r22, _NIP(%r21)
	stw	%r23, _MSR(%r21)
	stw	%r8, GPR(8)(%r21)
	stw	%r9, GPR(9)(%r21)
	stw	%r10, GPR(10)(%r21)
	stw	%r11, GPR(11)(%r21)
	stw	%r12, GPR(12)(%r21)
	stw	%r13, GPR(13)(%r21)
	stw	%r14, GPR(14)(%r21)
	stw	%r15, GPR(15)(%r21)
	stw	%r16, GPR(16)(%r21)
	stw	%r17, GPR(17)(%r21)
	stw	%r18, GPR(18)(%r21)
	stw	%r19, GPR(19)(%r21)
	stmw	%r24, GPR(24)(%r21)
	mfspr	%r22, SPRN_SPRG3
	li	%r24, TSK_THREAD@l
	subf	%r2, %r24, %r22
	tovirt(%r2, %r2)
	andi.	%r24, %r23, MSR_PR
	beq	2f
	addi	%r24, %r1, STACK_FRAME_OVERHEAD
	stw	%r24, THREAD_USER_FRAME(%r22)
	b	3f
2:
BEGIN_FTR_SECTION
	mfspr	%r24, SPRN_HID0
	andis.	%r24, %r24, HID0_DOZE@h
	bne	idle_wakeup
END_FTR_SECTION_IFSET(feature_doze)
BEGIN_FTR_SECTION
	mfspr	%r24, SPRN_HID0
	andis.	%r24, %r24, HID0_NAP@h
	bne	idle_wakeup
END_FTR_SECTION_IFSET(feature_nap)
3:	mflr	%r23
	andi.	%r24, %r23, 0x3f00
	stw	%r24, TRAP(%r21)
	li	%r24, 0
	stw	%r24, RESULT(%r21)
	mtspr	SPRN_SPRG2, %r24
	/* a kernel stack that ran into its task record */
	cmplw	%cr0, %r1, %r2
	ble	4f
	addi	%r24, %r2, TASK_STRUCT_SIZE@l
	cmplw	%cr0, %r1, %r24
	blt	stack_overflow
4:	lwz	%r24, 0(%r23)
	lwz	%r23, 4(%r23)
	cmpwi	%cr0, %r24, 0		/* a handler not linked in: an unassigned vector */
	bne	5f
	LOADADDR(%r24, unassigned_exception)
5:
	mtlr	%r23
	mtspr	SPRN_SRR0, %r24
	mtspr	SPRN_SRR1, %r20
	rfi

/* The processor was dozing or napping in the idle loop. */
idle_wakeup:
	mfspr	%r24, SPRN_HID0
	rlwinm	%r24, %r24, 0, 10, 8
BEGIN_FTR_SECTION
	rlwinm	%r24, %r24, 0, 9, 7
END_FTR_SECTION_IFSET(feature_doze)
	sync
	mtspr	SPRN_HID0, %r24
	sync
	isync
BEGIN_FTR_SECTION
	LOADADDR(%r24, idle_saved_msscr0)
	tophys(%r24, %r24)
	lwz	%r24, 0(%r24)
	sync
	mtspr	SPRN_MSSCR0, %r24
	sync
	isync
END_FTR_SECTION_IFSET(feature_nap_l2_prefetch)
BEGIN_FTR_SECTION
	LOADADDR(%r24, idle_saved_hid1)
	tophys(%r24, %r24)
	lwz	%r24, 0(%r24)
	mtspr	SPRN_HID1, %r24
	sync
	isync
END_FTR_SECTION_IFSET(feature_dual_pll)
	b	3b

stack_overflow:
	addi	%r3, %r1, STACK_FRAME_OVERHEAD
	LOADADDR(%r1, init_task_union)
	addi	%r1, %r1, TASK_BLOCK_SIZE - 16
	LOADADDR(%r24, stack_overflow_exception)
	mtspr	SPRN_SRR0, %r24
	li	%r24, MSR_KERNEL
	mtspr	SPRN_SRR1, %r24
	rfi

/* Floating point unavailable in user mode: hand the unit to the current task, lazily saving
 * the previous owner's registers, and go straight back to the program. */
fp_lazy_load:
	mfmsr	%r5
	ori	%r5, %r5, MSR_FP
	mtmsr	%r5
	isync
	LOADADDR(%r6, fpu_owner)
	tophys(%r6, %r6)
	lwz	%r4, 0(%r6)
	cmpwi	%cr0, %r4, 0
	beq	1f
	tophys(%r4, %r4)
	addi	%r4, %r4, TSK_THREAD@l
	SAVE_FPRS(%r4)
	mffs	%f0
	stfd	%f0, THREAD_FPSCR(%r4)
	lwz	%r5, THREAD_USER_FRAME(%r4)
	cmpwi	%cr0, %r5, 0
	beq	1f
	tophys(%r5, %r5)
	lwz	%r3, _MSR - STACK_FRAME_OVERHEAD(%r5)
	li	%r20, MSR_FP | MSR_FE0 | MSR_FE1
	andc	%r3, %r3, %r20
	stw	%r3, _MSR - STACK_FRAME_OVERHEAD(%r5)
1:	ori	%r23, %r23, MSR_FP | MSR_FE0 | MSR_FE1
	mfspr	%r5, SPRN_SPRG3
	lfd	%f0, THREAD_FPSCR(%r5)
	mtfsf	0xff, %f0
	LOAD_FPRS(%r5)
	li	%r4, TSK_THREAD@l
	subf	%r4, %r4, %r5
	tovirt(%r4, %r4)
	stw	%r4, 0(%r6)
	mtspr	SPRN_SRR0, %r22
	mtspr	SPRN_SRR1, %r23
	lwz	%r5, _CCR(%r21)
	mtcrf	0xff, %r5
	lwz	%r5, _LINK(%r21)
	mtlr	%r5
	lwz	%r0, GPR0(%r21)		/* the vector tested MSR_PR in it */
	lwz	%r1, GPR(1)(%r21)
	lwz	%r3, GPR(3)(%r21)
	lwz	%r4, GPR(4)(%r21)
	lwz	%r5, GPR(5)(%r21)
	lwz	%r6, GPR(6)(%r21)
	lwz	%r20, GPR(20)(%r21)
	lwz	%r22, GPR(22)(%r21)
	lwz	%r23, GPR(23)(%r21)
	lwz	%r21, GPR(21)(%r21)
	rfi

/* Hashed-table miss, translation off: r3 = write access bit (0x400 or 0), r4 = address.
 * Copies a valid page-table entry into the table and returns from the exception, or returns
 * to the stub when the page-fault handler must decide. r0, r2-r7 are saved in the frame. */
hash_page_insert:
	ori	%r3, %r3, 0x005
	lis	%r2, 0x8000		/* kernel space: RAM, and I/O the BATs could not hold */
	cmplw	%cr0, %r4, %r2
	blt	1f
	andi.	%r0, %r23, MSR_PR
	bne	2f
	rlwinm	%r3, %r3, 0, 30, 28	/* the kernel may use its own pages */
2:	LOADADDR(%r5, swapper_pg_dir)
	b	3f
1:	mfspr	%r5, SPRN_SPRG3
	lwz	%r5, THREAD_PGDIR(%r5)
	cmpwi	%cr0, %r5, 0
	beqlr
3:	tophys(%r5, %r5)
	rlwinm	%r2, %r4, 12, 20, 29
	lwzx	%r5, %r5, %r2
	rlwinm.	%r5, %r5, 0, 0, 19
	beqlr
	tophys(%r5, %r5)
	rlwimi	%r5, %r4, 22, 20, 29
4:	lwarx	%r6, 0, %r5
	mr	%r7, %r6
	andc.	%r0, %r3, %r6
	bnelr
	ori	%r6, %r6, 0x102
	rlwinm	%r0, %r3, 32-3, 24, 24	/* dirty when writing */
	or	%r6, %r6, %r0
	stwcx.	%r6, 0, %r5
	bne-	4b
	stw	%r8, GPR(8)(%r21)
	stw	%r9, GPR(9)(%r21)
	mfsrin	%r3, %r4
	bl	hash_write_core
	LOADADDR(%r5, htab_reloads)
	tophys(%r5, %r5)
	lwz	%r3, 0(%r5)
	addi	%r3, %r3, 1
	stw	%r3, 0(%r5)
	mtspr	SPRN_SRR0, %r22
	mtspr	SPRN_SRR1, %r23
	lwz	%r3, _CCR(%r21)
	mtcrf	0xff, %r3
	lwz	%r3, _LINK(%r21)
	mtlr	%r3
	lwz	%r3, _XER(%r21)
	mtspr	SPRN_XER, %r3
	lwz	%r3, _CTR(%r21)
	mtctr	%r3
	lwz	%r0, GPR0(%r21)
	lwz	%r1, GPR(1)(%r21)
	lwz	%r2, GPR(2)(%r21)
	lwz	%r3, GPR(3)(%r21)
	lwz	%r4, GPR(4)(%r21)
	lwz	%r5, GPR(5)(%r21)
	lwz	%r6, GPR(6)(%r21)
	lwz	%r7, GPR(7)(%r21)
	lwz	%r8, GPR(8)(%r21)
	lwz	%r9, GPR(9)(%r21)
	lwz	%r20, GPR(20)(%r21)
	lwz	%r22, GPR(22)(%r21)
	lwz	%r23, GPR(23)(%r21)
	lwz	%r21, GPR(21)(%r21)
	rfi

/* Group address of a hash value: the table's size and base are patched in at boot. */
#define HASH_GROUP(rd, rs)						\
96:	rlwinm	rd, rs, 6, 10, 25;					\
	.pushsection .hash_mask_sites, "a"; .align 2; .long 96b; .popsection;	\
95:	oris	rd, rd, 0;						\
	.pushsection .hash_base_sites, "a"; .align 2; .long 95b; .popsection

#define COUNT(sym, ra, rb)						\
	LOADADDR(ra, sym);						\
	tophys(ra, ra);							\
	lwz	rb, 0(ra);						\
	addi	rb, rb, 1;						\
	stw	rb, 0(ra)

/* Walk the eight slots of the group of hash value \hash, r5 on each slot in turn: \test
 * compares a slot's first word with \want and \branch leaves for \found when it holds. At
 * the end of an unfound walk r5 is on the last slot. */
	.macro	GROUP_SEARCH hash, test, want, branch, found
	HASH_GROUP(%r5, \hash)
	li	%r0, 8
	mtctr	%r0
	addi	%r5, %r5, -8
.Lgroup_slot\@:
	lwzu	%r0, 8(%r5)
	\test	%cr0, %r0, \want
	\branch	\found
	bdnz	.Lgroup_slot\@
	.endm

/* Write the hardware entry for one page-table entry, data translation off.
 * In: r3 = segment register (VSID in the low 24 bits), r4 = address, r6 = new entry value,
 * r7 = old entry value. Scratch: r0, r3, r5-r9, ctr, cr0. */
	.globl hash_write_core
hash_write_core:
	rlwinm	%r8, %r3, 0, 8, 31
	rlwinm	%r3, %r3, 7, 1, 24
	oris	%r3, %r3, 0x8000
	rlwimi	%r3, %r4, 10, 26, 31
	rlwinm	%r9, %r6, 0, 0, 19
	andi.	%r0, %r6, 0x1e8
	or	%r9, %r9, %r0
	andi.	%r0, %r6, 4
	beq	1f
	ori	%r9, %r9, 3
	andi.	%r0, %r6, 0x480
	cmpwi	%cr0, %r0, 0x480
	bne	1f
	xori	%r9, %r9, 1
1:	rlwinm	%r0, %r4, 20, 16, 31
	xor	%r8, %r8, %r0
	andi.	%r0, %r7, 2
	beq	5f
	/* already hashed: rewrite the second word of the slot that holds it */
	tlbie	%r4
	sync
	COUNT(htab_hash_searches, %r6, %r7)
	GROUP_SEARCH %r8, cmpw, %r3, beq, 8f
	nor	%r0, %r8, %r8
	ori	%r3, %r3, 0x40
	GROUP_SEARCH %r0, cmpw, %r3, beq, 8f
	xori	%r3, %r3, 0x40
5:	/* a free slot in the primary group, then in the secondary one */
	GROUP_SEARCH %r8, cmpwi, 0, bge, 9f
	COUNT(primary_pteg_full, %r6, %r7)
	nor	%r0, %r8, %r8
	ori	%r3, %r3, 0x40
	GROUP_SEARCH %r0, cmpwi, 0, bge, 9f
	/* both full: evict a primary slot, in rotation */
	xori	%r3, %r3, 0x40
	LOADADDR(%r6, htab_evict_slot)
	tophys(%r6, %r6)
	lwz	%r7, 0(%r6)
	addi	%r7, %r7, 1
	andi.	%r7, %r7, 7
	stw	%r7, 0(%r6)
	HASH_GROUP(%r5, %r8)
	rlwinm	%r7, %r7, 3, 26, 28
	add	%r5, %r5, %r7
	COUNT(htab_evicts, %r6, %r7)
9:	stw	%r3, 0(%r5)
	eieio
8:	stw	%r9, 4(%r5)
	sync
	blr

/* Remove the hardware entry of (r3 = segment register, r4 = address), data translation off.
 * Scratch: r0, r3, r5, r8, ctr, cr0. */
	.globl hash_remove_core
hash_remove_core:
	rlwinm	%r8, %r3, 0, 8, 31
	rlwinm	%r3, %r3, 7, 1, 24
	oris	%r3, %r3, 0x8000
	rlwimi	%r3, %r4, 10, 26, 31
	rlwinm	%r0, %r4, 20, 16, 31
	xor	%r8, %r8, %r0
	GROUP_SEARCH %r8, cmpw, %r3, beq, 3f
	nor	%r0, %r8, %r8
	ori	%r3, %r3, 0x40
	GROUP_SEARCH %r0, cmpw, %r3, beq, 3f
	blr
3:	li	%r0, 0
	stw	%r0, 0(%r5)
	sync
	blr

	.org	0x4000			/* the end of what is copied to 0xfff00000 */


/* Where each vector's handler word is in the copy at 0xfff00000, by vector number: a module
 * may redirect a vector by writing the word. */
	.data
	.balign	4
	.globl intercept_table
intercept_table:
	.long	0, 0, intercept_200, intercept_300, intercept_400, 0, intercept_600, intercept_700
	.long	intercept_800, 0, 0, 0, 0, intercept_d00, 0, 0
	.long	0, 0, 0, intercept_1300, 0, 0, 0, 0
	.fill	24, 4, 0
