// The system-call instruction from kernel mode: the vector treats the kernel frame as a
// program's and sets the summary-overflow bit of field 0 when the result is an error.
#include "boot_syscall.h"

extern "C" long boot_syscall(long nr, long a0, long a1, long a2, long a3, long a4) {
    register long r0 asm("r0") = nr;
    register long r3 asm("r3") = a0;
    register long r4 asm("r4") = a1;
    register long r5 asm("r5") = a2;
    register long r6 asm("r6") = a3;
    register long r7 asm("r7") = a4;
    long failed;
    asm volatile("sc\n\t"
                 "mfcr %1\n\t"
                 "rlwinm %1, %1, 4, 31, 31"
                 : "+r"(r3), "=&r"(failed), "+r"(r0), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7)
                 :
                 : "r8", "r9", "r10", "r11", "r12", "ctr", "lr", "cc", "memory");
    return failed ? -r3 : r3;
}
