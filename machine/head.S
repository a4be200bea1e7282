/* Image entry: the loader enters here, at 0xc0000000's physical image, translation off. */
    .section .text.head, "ax"
    .globl _start
_start:
    b _start
