/* Bulk access to user memory. Every load and store that may touch a user address has its own
 * exception-table pair; the fix-ups behind each routine turn a fault into the count of bytes
 * not done. CTR holds what is left of the phase that faulted: the exception return gives it
 * back unchanged. */
#include <asm/ppc_asm.h>

#define EX(insn, fixup)							\
	.pushsection __ex_table, "a"; .align 2; .long insn, fixup; .popsection

	.text

/* (destination, source, n) -> bytes not copied. Either side may be the user's. */
_GLOBAL(__copy_tofrom_user)
	neg	%r6, %r3
	clrlwi.	%r6, %r6, 27		/* a: bytes to the destination's next line */
	beq	.Lcopy_lines
	cmplw	%cr0, %r5, %r6
	blt	.Lcopy_tail		/* does not reach the boundary */
	clrlwi.	%r7, %r6, 30
	sub	%r8, %r5, %r7		/* what follows the leading bytes */
	beq	2f
	mtctr	%r7
1:	lbz	%r0, 0(%r4)
	EX(1b, .Lr_lead_bytes)
11:	stb	%r0, 0(%r3)
	EX(11b, .Lw_lead_bytes)
	addi	%r4, %r4, 1
	addi	%r3, %r3, 1
	bdnz	1b
2:	srwi.	%r7, %r6, 2
	sub	%r5, %r5, %r6		/* what follows the leading words */
	beq	.Lcopy_lines
	mtctr	%r7
3:	lwz	%r0, 0(%r4)
	EX(3b, .Lr_lead_words)
31:	stw	%r0, 0(%r3)
	EX(31b, .Lw_lead_words)
	addi	%r4, %r4, 4
	addi	%r3, %r3, 4
	bdnz	3b

.Lcopy_lines:
	srwi	%r7, %r5, 5
	clrlwi	%r5, %r5, 27
	cmpwi	%cr0, %r7, 0
	beq	.Lcopy_tail
	/* touch the source ahead: one line for short copies, four for longer ones */
	li	%r9, 32
	cmplwi	%cr0, %r7, 4
	ble	4f
	li	%r9, 128
4:	li	%r10, 0
5:	dcbt	%r10, %r4
	addi	%r10, %r10, 32
	cmplw	%cr0, %r10, %r9
	blt	5b
	mtctr	%r7
6:	dcbt	%r9, %r4
	/* the destination line is established as zeros, never read from memory */
60:	dcbz	0, %r3
	EX(60b, .Lw_line)
61:	lwz	%r7, 0(%r4)
	EX(61b, .Lr_line)
62:	lwz	%r8, 4(%r4)
	EX(62b, .Lr_line)
63:	lwz	%r10, 8(%r4)
	EX(63b, .Lr_line)
64:	lwz	%r11, 12(%r4)
	EX(64b, .Lr_line)
65:	stw	%r7, 0(%r3)
	EX(65b, .Lw_line)
66:	stw	%r8, 4(%r3)
	EX(66b, .Lw_line)
67:	stw	%r10, 8(%r3)
	EX(67b, .Lw_line)
68:	stw	%r11, 12(%r3)
	EX(68b, .Lw_line)
71:	lwz	%r7, 16(%r4)
	EX(71b, .Lr_line2)
72:	lwz	%r8, 20(%r4)
	EX(72b, .Lr_line2)
73:	lwz	%r10, 24(%r4)
	EX(73b, .Lr_line2)
74:	lwz	%r11, 28(%r4)
	EX(74b, .Lr_line2)
75:	stw	%r7, 16(%r3)
	EX(75b, .Lw_line2)
76:	stw	%r8, 20(%r3)
	EX(76b, .Lw_line2)
77:	stw	%r10, 24(%r3)
	EX(77b, .Lw_line2)
78:	stw	%r11, 28(%r3)
	EX(78b, .Lw_line2)
	addi	%r4, %r4, 32
	addi	%r3, %r3, 32
	bdnz	6b

.Lcopy_tail:
	srwi.	%r7, %r5, 2
	clrlwi	%r6, %r5, 30
	beq	2f
	mtctr	%r7
1:	lwz	%r0, 0(%r4)
	EX(1b, .Lr_words)
11:	stw	%r0, 0(%r3)
	EX(11b, .Lw_words)
	addi	%r4, %r4, 4
	addi	%r3, %r3, 4
	bdnz	1b
2:	cmpwi	%cr0, %r6, 0
	beq	3f
	mtctr	%r6
1:	lbz	%r0, 0(%r4)
	EX(1b, .Lr_bytes)
11:	stb	%r0, 0(%r3)
	EX(11b, .Lw_bytes)
	addi	%r4, %r4, 1
	addi	%r3, %r3, 1
	bdnz	1b
3:	li	%r3, 0
	blr

	.pushsection .fixup, "ax"
/* r5 = bytes not copied; a read fault zeroes them from r3, the first byte not written. */
.Lr_lead_bytes:
	mfctr	%r5
	add	%r5, %r5, %r8
	b	.Lcopy_zero
.Lw_lead_bytes:
	mfctr	%r5
	add	%r5, %r5, %r8
	b	.Lcopy_done
.Lr_lead_words:
	mfctr	%r0
	slwi	%r0, %r0, 2
	add	%r5, %r5, %r0
	b	.Lcopy_zero
.Lw_lead_words:
	mfctr	%r0
	slwi	%r0, %r0, 2
	add	%r5, %r5, %r0
	b	.Lcopy_done
.Lr_line:
	mfctr	%r0
	slwi	%r0, %r0, 5
	add	%r5, %r5, %r0
	b	.Lcopy_zero
.Lr_line2:
	/* the line's first half is stored */
	mfctr	%r0
	slwi	%r0, %r0, 5
	add	%r5, %r5, %r0
	subi	%r5, %r5, 16
	addi	%r3, %r3, 16
	b	.Lcopy_zero
.Lw_line:
	mfctr	%r0
	slwi	%r0, %r0, 5
	add	%r5, %r5, %r0
	b	.Lcopy_done
.Lw_line2:
	mfctr	%r0
	slwi	%r0, %r0, 5
	add	%r5, %r5, %r0
	subi	%r5, %r5, 16
	b	.Lcopy_done
.Lr_words:
	mfctr	%r0
	slwi	%r0, %r0, 2
	add	%r5, %r6, %r0
	b	.Lcopy_zero
.Lw_words:
	mfctr	%r0
	slwi	%r0, %r0, 2
	add	%r5, %r6, %r0
	b	.Lcopy_done
.Lr_bytes:
	mfctr	%r5
	b	.Lcopy_zero
.Lw_bytes:
	mfctr	%r5
	b	.Lcopy_done

/* What could not be read must not leak old kernel data: zero it, whole words then bytes. */
.Lcopy_zero:
	li	%r7, 0
	srwi.	%r0, %r5, 2
	beq	2f
	mtctr	%r0
1:	stw	%r7, 0(%r3)
	EX(1b, .Lcopy_done)
	addi	%r3, %r3, 4
	bdnz	1b
2:	clrlwi.	%r0, %r5, 30
	beq	.Lcopy_done
	mtctr	%r0
3:	stb	%r7, 0(%r3)
	EX(3b, .Lcopy_done)
	addi	%r3, %r3, 1
	bdnz	3b
.Lcopy_done:
	mr	%r3, %r5
	blr
	.popsection

/* (address, n) -> bytes not cleared. */
_GLOBAL(__clear_user)
	li	%r0, 0
	cmplwi	%cr0, %r4, 4
	blt	.Lclear_small
1:	stw	%r0, 0(%r3)		/* aligned or not */
	EX(1b, .Lclear_first)
	beq	.Lclear_ok
	clrlwi	%r6, %r3, 30
	add	%r7, %r4, %r6		/* t = n + address mod 4 */
	clrrwi	%r3, %r3, 2		/* p */
	srwi	%r8, %r7, 2
	clrlwi	%r9, %r7, 30		/* t mod 4 */
	subic.	%r8, %r8, 1		/* t / 4 - 1 words from p + 4 */
	beq	3f
	mtctr	%r8
2:	stwu	%r0, 4(%r3)
	EX(2b, .Lclear_words)
	bdnz	2b
3:	addi	%r3, %r3, 4
	cmpwi	%cr0, %r9, 0
	beq	.Lclear_ok
	mtctr	%r9
4:	stb	%r0, 0(%r3)
	EX(4b, .Lclear_bytes)
	addi	%r3, %r3, 1
	bdnz	4b
.Lclear_ok:
	li	%r3, 0
	blr
.Lclear_small:
	cmpwi	%cr0, %r4, 0
	beq	.Lclear_ok
	mtctr	%r4
5:	stb	%r0, 0(%r3)
	EX(5b, .Lclear_bytes)
	addi	%r3, %r3, 1
	bdnz	5b
	b	.Lclear_ok

	.pushsection .fixup, "ax"
.Lclear_first:
	mr	%r3, %r4
	blr
.Lclear_words:
	mfctr	%r3
	slwi	%r3, %r3, 2
	add	%r3, %r3, %r9
	blr
.Lclear_bytes:
	mfctr	%r3
	blr
	.popsection

/* (destination, source, count) -> length without the terminator, count when none was
 * found, 0 for count 0, -14 on a fault. The terminator itself is copied. */
_GLOBAL(__strncpy_from_user)
	cmpwi	%cr0, %r5, 0
	ble	.Lstrncpy_none
	mtctr	%r5
	addi	%r4, %r4, -1
	addi	%r6, %r3, -1
1:	lbzu	%r0, 1(%r4)
	EX(1b, .Lstrncpy_fault)
2:	stbu	%r0, 1(%r6)
	EX(2b, .Lstrncpy_fault)
	cmpwi	%cr0, %r0, 0
	bdnzf	2, 1b
	beq	3f
	mr	%r3, %r5
	blr
3:	subf	%r3, %r3, %r6
	blr
.Lstrncpy_none:
	li	%r3, 0
	blr
	.pushsection .fixup, "ax"
.Lstrncpy_fault:
	li	%r3, -14
	blr
	.popsection

/* (address, n, top) -> length with the terminator, n + 1 when n bytes hold none, 0 when the
 * scan reaches top first or faults. */
_GLOBAL(__strnlen_user)
	cmplw	%cr0, %r3, %r5
	bgt	.Lstrnlen_past_top
	subf	%r6, %r3, %r5		/* top - address: never wraps, unlike the byte count */
	mr	%r7, %r4
	cmplw	%cr0, %r4, %r6
	ble	1f
	addi	%r7, %r6, 1
1:	cmpwi	%cr0, %r7, 0
	beq	3f
	mtctr	%r7
	addi	%r8, %r3, -1
2:	lbzu	%r0, 1(%r8)
	EX(2b, .Lstrnlen_zero)
	cmpwi	%cr0, %r0, 0
	bdnzf	2, 2b
	beq	4f
3:	cmplw	%cr0, %r7, %r4
	bne	.Lstrnlen_past_top
	addi	%r3, %r4, 1
	blr
4:	subf	%r3, %r3, %r8
	addi	%r3, %r3, 1
	blr
.Lstrnlen_past_top:
	li	%r3, 0
	blr
	.pushsection .fixup, "ax"
.Lstrnlen_zero:
	li	%r3, 0
	blr
	.popsection
