# A guest loop of integer, load/store and branch instructions for the processor benchmark:
# a checksum over a table with a call, compares and a counted inner loop.
    .text
    .globl _start
_start:
    lis 31, table@ha
    addi 31, 31, table@l
    lis 20, 0x0100            # outer iterations (16.7 million instructions each 256)
    mtctr 20
    li 3, 0
    li 4, 0
    li 5, 1
outer:
    andi. 6, 4, 0xfc          # table index, word aligned, inside 256 bytes
    lwzx 7, 31, 6
    add 3, 3, 7
    addc 8, 3, 5
    adde 9, 8, 7
    rlwinm 10, 9, 3, 0, 28
    xor 3, 3, 10
    stwx 3, 31, 6
    addi 4, 4, 4
    cmpwi 7, 3, 0
    blt 7, 1f
    subf 3, 5, 3
1:  lbz 11, 1(31)
    sth 11, 2(31)
    bl leaf
    bdnz outer
    li 0, 1
    li 3, 0
    sc
leaf:
    slwi 12, 5, 2
    or 5, 5, 12
    srwi 5, 5, 1
    blr

    .data
    .p2align 6
table:
    .fill 64, 4, 0x01234567
