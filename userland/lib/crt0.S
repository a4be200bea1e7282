/* Program entry. The kernel leaves the stack pointer on argc, followed by the argument
   pointers, a null word, the environment pointers, a null word and the auxiliary vector. */
    .section .text
    .globl _start
    .type _start, @function
_start:
    mr      9, 1
    lwz     3, 0(9)             /* argc */
    addi    4, 9, 4             /* argv */
    slwi    5, 3, 2
    add     5, 4, 5
    addi    5, 5, 4             /* envp: past argv's null word */
    mr      6, 5
1:  lwz     0, 0(6)
    addi    6, 6, 4
    cmpwi   0, 0
    bne     1b                  /* r6: first auxiliary pair */
    clrrwi  1, 1, 4
    li      0, 0
    stwu    0, -16(1)           /* an ending back chain for debuggers */
    bl      __runtime_start
    trap
    .size _start, . - _start
