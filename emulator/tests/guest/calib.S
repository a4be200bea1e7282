/* The kernel's two timing measurements, done the same way: the time-base ticks over
 * 70937 reads of CIA A's port A (one tenth of a second of PAL E-clock cycles), and over a
 * CIA B one-shot count of 0x8000 polled through its interrupt-control register. Prints
 * both counts and powers off through the board's register. */
#include "console.h"

    .section .text.head, "ax"
    .globl _start
_start:
    bl      base
base:
    mflr    31

    lis     8, 0x00bf
    ori     8, 8, 0xe001            /* CIA A PRA */
    lis     5, 70937@h
    ori     5, 5, 70937@l
    mtctr   5
    mftb    20
1:  lbz     4, 0(8)
    bdnz    1b
    mftb    21
    addi    3, 31, bus - base
    bl      puts
    subf    3, 20, 21
    bl      putdec
    li      3, 10
    bl      putc

    lis     8, 0x00bf
    ori     8, 8, 0xd000            /* CIA B */
    lbz     4, 0xe00(8)
    andi.   4, 4, 0xc0
    ori     4, 4, 0x08
    stb     4, 0xe00(8)             /* one-shot, stopped */
    lbz     4, 0xd00(8)             /* clear the flags */
    li      4, 0
    stb     4, 0x400(8)
    li      4, 0x80
    stb     4, 0x500(8)             /* 0x8000 cycles, started by this write */
    mftb    22
2:  lbz     4, 0xd00(8)
    andi.   4, 4, 1
    beq     2b
    mftb    23
    addi    3, 31, dec - base
    bl      puts
    subf    3, 22, 23
    bl      putdec
    li      3, 10
    bl      putc

    lis     9, 0x00f6
    li      4, 1
    stb     4, 0x3c(9)
    b       .

#include "console.inc"

bus:    .asciz "bus ticks "
dec:    .asciz "one-shot ticks "
    .balign 4
