/* A guest that only computes, for measuring the emulator's speed on a busy guest: it says when
   it starts and when it has done its fixed amount of work. */
#include <stdio.h>

int main(void) {
    printf("bench-spin: start\n");
    volatile unsigned long x = 1;
    for (unsigned long i = 0; i < 50000000UL; i++) x = x * 1103515245UL + 12345UL;
    printf("bench-spin: done %lu\n", (unsigned long)x & 0xff);
    return 0;
}
