/* Port string transfers: bytes, half words and words between a port and a buffer, byte-swapped
 * or not (_ns). */
#include <asm/ppc_asm.h>

	.text

/* Port strings (port, buffer, count); eieio orders each port access against the next. */
#define PORT_HEAD(step)							\
	cmpwi	%cr0, %r5, 0;						\
	blelr;								\
	mtctr	%r5;							\
	subi	%r4, %r4, step
#define IN_D(ld, st, step)						\
	PORT_HEAD(step);						\
1:	ld	%r6, 0(%r3);						\
	eieio;								\
	st	%r6, step(%r4);						\
	bdnz	1b;							\
	blr
#define IN_X(ld, st, step)						\
	PORT_HEAD(step);						\
1:	ld	%r6, 0, %r3;						\
	eieio;								\
	st	%r6, step(%r4);						\
	bdnz	1b;							\
	blr
#define OUT_D(ld, st, step)						\
	PORT_HEAD(step);						\
1:	ld	%r6, step(%r4);						\
	st	%r6, 0(%r3);						\
	eieio;								\
	bdnz	1b;							\
	blr
#define OUT_X(ld, st, step)						\
	PORT_HEAD(step);						\
1:	ld	%r6, step(%r4);						\
	st	%r6, 0, %r3;						\
	eieio;								\
	bdnz	1b;							\
	blr

_GLOBAL(_insb)
	IN_D(lbz, stbu, 1)
_GLOBAL(_outsb)
	OUT_D(lbzu, stb, 1)
_GLOBAL(_insw)
	IN_X(lhbrx, sthu, 2)
_GLOBAL(_outsw)
	OUT_X(lhzu, sthbrx, 2)
_GLOBAL(_insl)
	IN_X(lwbrx, stwu, 4)
_GLOBAL(_outsl)
	OUT_X(lwzu, stwbrx, 4)
_GLOBAL(_insw_ns)
	IN_D(lhz, sthu, 2)
_GLOBAL(_outsw_ns)
	OUT_D(lhzu, sth, 2)
_GLOBAL(_insl_ns)
	IN_D(lwz, stwu, 4)
_GLOBAL(_outsl_ns)
	OUT_D(lwzu, stw, 4)
