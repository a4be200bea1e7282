/* System-call dispatch and the return paths of every exception, translated. r1 points at the
 * 192-byte frame, r2 is the current task. */
#include <asm/ppc_asm.h>
#include <asm/syscall.h>
#include <tavek/errno.h>

	.text

#define ERROR_FLAG_SET(rs)						\
	lwz	%r10, _CCR(%r1);					\
	oris	%r10, %r10, SYSCALL_ERROR_FLAG_HIGH@l;					\
	stw	%r10, _CCR(%r1)

_GLOBAL(syscall_dispatch)
	lwz	%r0, GPR0(%r1)
	addi	%r11, %r2, TSK_THREAD@l
	stw	%r0, THREAD_LAST_SYSCALL(%r11)
	lwz	%r10, _CCR(%r1)
	rlwinm	%r10, %r10, 0, 4, 2	/* the error flag cleared */
	stw	%r10, _CCR(%r1)
	cmplwi	%cr0, %r0, SIGRETURN_CALL
	beq	do_sigreturn
	cmplwi	%cr0, %r0, RT_SIGRETURN_CALL
	beq	do_rt_sigreturn
	lwz	%r10, TSK_PTRACE@l(%r2)
	andi.	%r10, %r10, PT_SYSCALL_STOPS@l
	cmpwi	%cr0, %r10, PT_SYSCALL_STOPS@l
	beq	syscall_traced
	bl	syscall_service
	cmpwi	%cr0, %r12, 0
	bne	syscall_enosys
	stw	%r3, RESULT(%r1)
	bl	syscall_error_rule
	b	exception_return

/* r0 = number; calls the service with r3-r8 of the frame and the frame itself. r12 = 1 when
 * there is no service: a number outside the table, or a slot a module or test has cleared. */
syscall_service:
	li	%r12, 1
	cmplwi	%cr0, %r0, SYSCALL_SLOTS
	bgelr
	LOADADDR(%r10, sys_call_table)
	slwi	%r11, %r0, 2
	lwzx	%r10, %r10, %r11
	cmpwi	%cr0, %r10, 0
	beqlr
	mflr	%r14			/* restored from the frame on the way out */
	mtctr	%r10
	lwz	%r3, GPR(3)(%r1)
	lwz	%r4, GPR(4)(%r1)
	lwz	%r5, GPR(5)(%r1)
	lwz	%r6, GPR(6)(%r1)
	lwz	%r7, GPR(7)(%r1)
	lwz	%r8, GPR(8)(%r1)
	addi	%r9, %r1, STACK_FRAME_OVERHEAD
	bctrl
	li	%r12, 0
	mtlr	%r14
	blr

/* ENOSYS with the error flag; the frame's result stays 0. */
syscall_enosys:
	li	%r3, ENOSYS
	ERROR_FLAG_SET(%r10)
	stw	%r3, GPR(3)(%r1)
	b	exception_return

/* r3: -515..-1 become positive with the error flag, restart-without-handler reads as EINTR;
 * the value goes into the frame's r3. */
syscall_error_rule:
	li	%r10, -ENOIOCTLCMD
	cmplw	%cr0, %r3, %r10
	blt	1f
	neg	%r3, %r3
	cmpwi	%cr0, %r3, ERESTART_NO_HANDLER
	bne	2f
	li	%r3, EINTR
2:	ERROR_FLAG_SET(%r10)
1:	stw	%r3, GPR(3)(%r1)
	blr

syscall_traced:
	bl	syscall_trace
	lwz	%r0, GPR0(%r1)
	bl	syscall_service
	cmpwi	%cr0, %r12, 0
	beq	1f
	li	%r3, ENOSYS
	ERROR_FLAG_SET(%r10)
	stw	%r3, GPR(3)(%r1)
	b	2f
1:	stw	%r3, RESULT(%r1)
	stw	%r3, GPR0(%r1)
	bl	syscall_error_rule
2:	bl	syscall_trace
	b	exception_return

do_sigreturn:
	LOADADDR(%r10, sys_sigreturn)
	b	1f
do_rt_sigreturn:
	LOADADDR(%r10, sys_rt_sigreturn)
1:	mtctr	%r10
	lwz	%r3, GPR(3)(%r1)
	lwz	%r4, GPR(4)(%r1)
	lwz	%r5, GPR(5)(%r1)
	lwz	%r6, GPR(6)(%r1)
	lwz	%r7, GPR(7)(%r1)
	lwz	%r8, GPR(8)(%r1)
	addi	%r9, %r1, STACK_FRAME_OVERHEAD
	bctrl
	cmpwi	%cr0, %r3, 0
	bge	exception_return
	stw	%r3, RESULT(%r1)
	bl	syscall_error_rule
	b	exception_return

/* First code of a new task, r3 = the task switched away from. */
_GLOBAL(fork_return)
	bl	sched_after_switch
	lwz	%r3, TSK_PTRACE@l(%r2)
	andi.	%r3, %r3, PT_SYSCALL_STOPS@l
	cmpwi	%cr0, %r3, PT_SYSCALL_STOPS@l
	bne	exception_return
	bl	syscall_trace
	b	exception_return

_GLOBAL(ret_from_intercept)
	cmpwi	%cr0, %r3, 0
	beq	restore
	/* fall through */

_GLOBAL(exception_return)
	lwz	%r3, _MSR(%r1)
	andi.	%r0, %r3, MSR_PR
	beq	restore
	lwz	%r3, TSK_RESCHED@l(%r2)
	cmpwi	%cr0, %r3, 0
	beq	1f
	bl	schedule
1:	lwz	%r3, TSK_SIGPENDING@l(%r2)
	cmpwi	%cr0, %r3, 0
	beq	2f
	LOADADDR(%r3, do_signal)
	cmpwi	%cr0, %r3, 0
	beq	2f
	li	%r3, 0
	addi	%r4, %r1, STACK_FRAME_OVERHEAD
	bl	do_signal
2:	.globl ret_to_user_hook
ret_to_user_hook:
	nop
	.globl restore
restore:
	lwz	%r0, _XER(%r1)
	mtspr	SPRN_XER, %r0
	mfmsr	%r5
	rlwinm	%r5, %r5, 0, 17, 15
	sync
	mtmsr	%r5
	isync
	stwcx.	%r0, 0, %r1		/* drop any reservation of the interrupted code */
	lwz	%r3, _MSR(%r1)
	andi.	%r0, %r3, MSR_PR
	beq	3f
	addi	%r4, %r1, INT_FRAME_SIZE
	addi	%r5, %r2, TSK_THREAD@l
	stw	%r4, THREAD_KSP(%r5)
	tophys(%r4, %r1)
	mtspr	SPRN_SPRG2, %r4
3:	lmw	%r9, GPR(9)(%r1)
	lwz	%r4, _CTR(%r1)
	mtctr	%r4
	lwz	%r4, _LINK(%r1)
	mtlr	%r4
	lwz	%r5, GPR(5)(%r1)
	lwz	%r6, GPR(6)(%r1)
	lwz	%r7, GPR(7)(%r1)
	lwz	%r8, GPR(8)(%r1)
	/* Once SRR0/SRR1 hold the return, a TLB miss (603 family, or any page that no BAT
	 * covers) would overwrite them. The tail sits in one aligned block so its fetches
	 * stay in one page, and the frame's lowest words are loaded first so the loads
	 * after mtspr find their translation. */
	.balign	64
	.globl	restore_srr_window
restore_srr_window:
	lwz	%r0, GPR0(%r1)
	lwz	%r3, _MSR(%r1)
	lwz	%r4, _NIP(%r1)
	lwz	%r0, _CCR(%r1)
	mtspr	SPRN_SRR1, %r3
	mtspr	SPRN_SRR0, %r4
	mtcrf	0xff, %r0
	lwz	%r0, GPR0(%r1)
	lwz	%r2, GPR(2)(%r1)
	lwz	%r3, GPR(3)(%r1)
	lwz	%r4, GPR(4)(%r1)
	lwz	%r1, GPR(1)(%r1)
	sync
	rfi
	.globl	restore_srr_window_end
restore_srr_window_end:

/* hash_write_entry (segment register value, address, new entry, old entry) and
 * hash_remove_entry (segment register value, address): the table is reached with data
 * translation and interrupts off. */
_GLOBAL(hash_write_entry)
	mflr	%r12
	mr	%r7, %r6
	mr	%r6, %r5
	mfmsr	%r11
	rlwinm	%r10, %r11, 0, 28, 26
	rlwinm	%r10, %r10, 0, 17, 15
	sync
	mtmsr	%r10
	isync
	bl	hash_write_core
	mtmsr	%r11
	isync
	mtlr	%r12
	blr

_GLOBAL(hash_remove_entry)
	mflr	%r12
	mfmsr	%r11
	rlwinm	%r10, %r11, 0, 28, 26
	rlwinm	%r10, %r10, 0, 17, 15
	sync
	mtmsr	%r10
	isync
	bl	hash_remove_core
	mtmsr	%r11
	isync
	mtlr	%r12
	blr

	.data
	.balign	4
	.globl klimit
klimit:	.long	_end
