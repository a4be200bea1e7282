/* A guest program for the board's end-to-end tests, entered like the kernel: at its first
 * byte, translation off, r4 = load address. It prints through SERDAT, takes a CIA B timer
 * interrupt through Paula and the accelerator's level register, reads the battery clock,
 * blinks the power LED, echoes a byte from the host, and then ends the way ENDING selects
 * (see board_guest_test.cpp). */
#include "console.h"

    .section .text.head, "ax"
    .globl _start
_start:
    bl      base
base:
    mflr    31
    li      20, 0
    addi    3, 31, hello - base
    bl      puts

    /* The external-interrupt vector: copy the handler to 0xfff00500 (MSR IP is set). */
    lis     4, 0xfff0
    ori     4, 4, 0x0500
    addi    5, 31, handler - base
    li      6, (handler_end - handler) / 4
    mtctr   6
1:  lwz     7, 0(5)
    stw     7, 0(4)
    addi    5, 5, 4
    addi    4, 4, 4
    bdnz    1b
    sync
    isync

    /* Board: let every level through. Paula: master and EXTER (CIA B) on. */
    lis     9, 0x00f6
    li      4, 0x87
    stb     4, 0x30(9)
    lis     9, CUSTOM@h
    ori     9, 9, CUSTOM@l
    li      4, 0x7fff
    sth     4, INTENA(9)
    sth     4, INTREQ(9)
    li      4, -0x2000            /* 0xe000: set INTEN | EXTER */
    sth     4, INTENA(9)

    /* CIA B timer A: interrupt enabled, one-shot, 0x40 E-clocks; TAHI starts it. */
    lis     8, 0x00bf
    ori     8, 8, 0xd000
    li      4, 0x81
    stb     4, 0xd00(8)
    li      4, 0x08
    stb     4, 0xe00(8)
    li      4, 0x40
    stb     4, 0x400(8)
    li      4, 0
    stb     4, 0x500(8)

    mfmsr   4
    ori     4, 4, 0x8000
    mtmsr   4
    lis     5, 1
    mtctr   5
2:  cmpwi   20, 0
    bne     3f
    bdnz    2b
3:  mfmsr   4
    rlwinm  4, 4, 0, 17, 15       /* EE off */
    mtmsr   4

    cmpwi   20, 0
    beq     4f
    addi    3, 31, taken - base
    bl      puts
    mr      3, 22
    bl      puthex
    li      3, 10
    bl      putc
    b       5f
4:  addi    3, 31, missed - base
    bl      puts
5:
    /* A3000-style clock: freeze (bank 0), hh:mm:ss, then run again. */
    lis     8, 0x00dc
    li      4, 0
    stb     4, 0x37(8)
    addi    3, 31, clock - base
    bl      puts
    lbz     3, 0x17(8)
    bl      putdigit
    lbz     3, 0x13(8)
    bl      putdigit
    li      3, ':'
    bl      putc
    lbz     3, 0x0f(8)
    bl      putdigit
    lbz     3, 0x0b(8)
    bl      putdigit
    li      3, ':'
    bl      putc
    lbz     3, 0x07(8)
    bl      putdigit
    lbz     3, 0x03(8)
    bl      putdigit
    li      3, 10
    bl      putc
    li      4, 9
    stb     4, 0x37(8)

    /* Power LED dim, then bright again (CIA A PRA bit 1). */
    lis     8, 0x00bf
    ori     8, 8, 0xe001
    lbz     4, 0(8)
    ori     4, 4, 2
    stb     4, 0(8)
    lbz     4, 0(8)
    rlwinm  4, 4, 0, 31, 29
    stb     4, 0(8)

    /* Echo one byte from the host, or '-' when none comes within about 20 ms. */
    addi    3, 31, echo - base
    bl      puts
    lis     9, CUSTOM@h
    ori     9, 9, CUSTOM@l
    lis     5, 0x10
    mtctr   5
6:  lhz     4, SERDATR(9)
    andi.   5, 4, 0x4000
    bne     7f
    bdnz    6b
    li      3, '-'
    b       8f
7:  andi.   3, 4, 0xff
    li      5, 0x0800
    sth     5, INTREQ(9)            /* RBF taken */
8:  bl      putc
    li      3, 10
    bl      putc

#if ENDING == 1              /* the emulator's power-off register */
    lis     9, 0x00f6
    li      4, 1
    stb     4, 0x3c(9)
    b       .
#elif ENDING == 2            /* the kernel's power-off: its words, then a spin that the
                                timer keeps interrupting */
    addi    3, 31, power_down - base
    bl      puts
    lis     8, 0x00bf
    ori     8, 8, 0xd000
    li      4, 0x11                 /* CIA B timer A: load, continuous */
    stb     4, 0xe00(8)
    mfmsr   4
    ori     4, 4, 0x8000
    mtmsr   4
    b       .
#elif ENDING == 3 || ENDING == 4   /* halt (its words first) and restart: the board sequence */
#if ENDING == 3
    addi    3, 31, halted - base
    bl      puts
#endif
    lis     9, 0x00f6
    li      4, 0x60
    stb     4, 0x20(9)
    eieio
    li      4, 0x50
    stb     4, 0x20(9)
    eieio
    li      4, 0x30
    stb     4, 0x20(9)
    eieio
    li      4, 0x40
    stb     4, 0x18(9)
    eieio
    li      4, 4
    stb     4, 0(9)
    eieio
    b       .
#elif ENDING == 5            /* a panic */
    addi    3, 31, panic - base
    bl      puts
    b       .
#elif ENDING == 8            /* lost: interrupts off, a spin, not a word */
    b       .
#elif ENDING == 7            /* talks without end */
chatter:
    li      3, 0x78
    bl      putc
    li      3, 10
    bl      putc
    b       chatter
#else                        /* a guest that runs away: interrupts on, never ends */
    mfmsr   4
    ori     4, 4, 0x8000
    mtmsr   4
    b       .
#endif

#include "console.inc"

/* Runs at 0xfff00500: note the level register, take the CIA's interrupt, count it. */
handler:
    lis     10, 0x00f6
    lbz     22, 0x30(10)
    lis     10, 0x00bf
    ori     10, 10, 0xdd00
    lbz     11, 0(10)
    lis     10, CUSTOM@h
    ori     10, 10, CUSTOM@l
    li      11, 0x2000
    sth     11, INTREQ(10)
    addi    20, 20, 1
    rfi
handler_end:

    /* Texts stay in this section: the code reaches them relative to its own address. */
hello:      .asciz "hello from the guest\n"
taken:      .asciz "timer interrupt taken, level register "
missed:     .asciz "no timer interrupt\n"
clock:      .asciz "clock "
echo:       .asciz "echo "
power_down: .asciz "Power down.\n"
halted:     .asciz "System halted.\n"
panic:      .asciz "Kernel panic: smoke test\n"

    .section .bss, "aw", @nobits
    .space  4096
