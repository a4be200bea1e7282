/* Internet checksums: one's-complement sums on the carry chain, one add-extended per word,
 * folded to 16 bits only at the end. Odd buffers are read with unaligned loads, which the
 * processor does for the kernel without an alignment trap. */
#include <asm/ppc_asm.h>

#define EX(insn, fixup)							\
	.pushsection __ex_table, "a"; .align 2; .long insn, fixup; .popsection

/* r = s + (s rotated by 16); the result is the complement of r's high half. */
#define FOLD(rd, rs, rt)						\
	rotlwi	rt, rs, 16;						\
	add	rd, rs, rt;						\
	not	rd, rd;							\
	srwi	rd, rd, 16

	.text

/* (header, words) -> checksum */
_GLOBAL(ip_fast_csum)
	li	%r5, 0
	addic	%r5, %r5, 0		/* carry clear */
	mtctr	%r4
	addi	%r3, %r3, -4
1:	lwzu	%r6, 4(%r3)
	adde	%r5, %r5, %r6
	bdnz	1b
	addze	%r5, %r5
	FOLD(%r3, %r5, %r6)
	blr

/* (source, destination, length, protocol, sum) -> checksum */
_GLOBAL(csum_tcpudp_magic)
	rlwimi	%r5, %r6, 16, 0, 15	/* protocol high, length's low 16 bits low */
	addc	%r0, %r3, %r4
	adde	%r0, %r0, %r5
	adde	%r0, %r0, %r7
	addze	%r0, %r0
	FOLD(%r3, %r0, %r6)
	blr

/* (buffer, length, sum) -> partial sum, not folded */
_GLOBAL(csum_partial)
	addic	%r0, %r5, 0
	cmplwi	%cr0, %r4, 4
	blt	2f
	clrlwi	%r6, %r3, 30
	cmpwi	%cr0, %r6, 2
	bne	1f
	lhz	%r6, 0(%r3)
	addi	%r3, %r3, 2
	subi	%r4, %r4, 2
	adde	%r0, %r0, %r6
1:	srwi.	%r6, %r4, 2
	beq	2f
	mtctr	%r6
	addi	%r3, %r3, -4
3:	lwzu	%r6, 4(%r3)
	adde	%r0, %r0, %r6
	bdnz	3b
	addi	%r3, %r3, 4
2:	andi.	%r6, %r4, 2
	beq	4f
	lhz	%r6, 0(%r3)
	addi	%r3, %r3, 2
	adde	%r0, %r0, %r6
4:	andi.	%r6, %r4, 1
	beq	5f
	lbz	%r6, 0(%r3)
	slwi	%r6, %r6, 8		/* the high byte of a half-word */
	adde	%r0, %r0, %r6
5:	addze	%r3, %r0
	blr

/* (source, destination, length, sum, source error, destination error) -> partial sum.
 * Sums the source as csum_partial does, aligning on the destination. A source fault zeroes
 * what is left of the destination; r5 then holds the bytes not yet written from r4. */
_GLOBAL(csum_partial_copy_generic)
	addic	%r12, %r6, 0
	cmplwi	%cr0, %r5, 4
	blt	.Lcsum_tail
	clrlwi	%r9, %r4, 30
	cmpwi	%cr0, %r9, 2
	bne	1f
10:	lhz	%r9, 0(%r3)
	EX(10b, .Lcsum_read_fault)
11:	sth	%r9, 0(%r4)
	EX(11b, .Lcsum_write_fault)
	adde	%r12, %r12, %r9
	addi	%r3, %r3, 2
	addi	%r4, %r4, 2
	subi	%r5, %r5, 2
1:	srwi.	%r9, %r5, 4
	beq	2f
	mtctr	%r9
20:	lwz	%r9, 0(%r3)
	EX(20b, .Lcsum_read_16)
21:	lwz	%r10, 4(%r3)
	EX(21b, .Lcsum_read_16)
22:	lwz	%r11, 8(%r3)
	EX(22b, .Lcsum_read_16)
23:	lwz	%r0, 12(%r3)
	EX(23b, .Lcsum_read_16)
	adde	%r12, %r12, %r9
24:	stw	%r9, 0(%r4)
	EX(24b, .Lcsum_write_fault)
	adde	%r12, %r12, %r10
25:	stw	%r10, 4(%r4)
	EX(25b, .Lcsum_write_fault)
	adde	%r12, %r12, %r11
26:	stw	%r11, 8(%r4)
	EX(26b, .Lcsum_write_fault)
	adde	%r12, %r12, %r0
27:	stw	%r0, 12(%r4)
	EX(27b, .Lcsum_write_fault)
	addi	%r3, %r3, 16
	addi	%r4, %r4, 16
	bdnz	20b
2:	rlwinm.	%r9, %r5, 30, 30, 31	/* (length mod 16) / 4 */
	beq	.Lcsum_tail
	mtctr	%r9
30:	lwz	%r9, 0(%r3)
	EX(30b, .Lcsum_read_word)
31:	stw	%r9, 0(%r4)
	EX(31b, .Lcsum_write_fault)
	adde	%r12, %r12, %r9
	addi	%r3, %r3, 4
	addi	%r4, %r4, 4
	bdnz	30b
.Lcsum_tail:
	andi.	%r9, %r5, 2
	beq	4f
40:	lhz	%r9, 0(%r3)
	EX(40b, .Lcsum_read_half)
41:	sth	%r9, 0(%r4)
	EX(41b, .Lcsum_write_fault)
	adde	%r12, %r12, %r9
	addi	%r3, %r3, 2
	addi	%r4, %r4, 2
4:	andi.	%r9, %r5, 1
	beq	5f
50:	lbz	%r9, 0(%r3)
	EX(50b, .Lcsum_read_byte)
51:	stb	%r9, 0(%r4)
	EX(51b, .Lcsum_write_fault)
	slwi	%r9, %r9, 8
	adde	%r12, %r12, %r9
5:	addze	%r3, %r12
	blr

	.pushsection .fixup, "ax"
.Lcsum_read_16:
	mfctr	%r9
	slwi	%r9, %r9, 4
	clrlwi	%r5, %r5, 28
	add	%r5, %r5, %r9
	b	.Lcsum_read_fault
.Lcsum_read_word:
	mfctr	%r9
	slwi	%r9, %r9, 2
	clrlwi	%r5, %r5, 30
	add	%r5, %r5, %r9
	b	.Lcsum_read_fault
.Lcsum_read_half:
	clrlwi	%r5, %r5, 30
	b	.Lcsum_read_fault
.Lcsum_read_byte:
	li	%r5, 1
.Lcsum_read_fault:
	cmpwi	%cr0, %r7, 0
	beq	1f
	li	%r9, -14
	stw	%r9, 0(%r7)
1:	cmpwi	%cr0, %r5, 0
	beq	.Lcsum_out
	mtctr	%r5
	li	%r9, 0
2:	stb	%r9, 0(%r4)
	EX(2b, .Lcsum_write_fault)
	addi	%r4, %r4, 1
	bdnz	2b
	b	.Lcsum_out
.Lcsum_write_fault:
	cmpwi	%cr0, %r8, 0
	beq	.Lcsum_out
	li	%r9, -14
	stw	%r9, 0(%r8)
.Lcsum_out:
	addze	%r3, %r12
	blr
	.popsection
