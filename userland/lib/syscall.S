/* The system-call instruction: number in r0, arguments in r3-r8, result in r3. The kernel
   flags an error with the summary-overflow bit of CR0; r3 then holds the error number. */
    .section .text
    .globl __syscall6
    .type __syscall6, @function
/* long __syscall6(long number, long a, long b, long c, long d, long e, long f) */
__syscall6:
    mr      0, 3
    mr      3, 4
    mr      4, 5
    mr      5, 6
    mr      6, 7
    mr      7, 8
    mr      8, 9
    sc
    bnslr
    b       __syscall_error
    .size __syscall6, . - __syscall6
