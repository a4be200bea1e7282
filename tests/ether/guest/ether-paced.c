/* A guest that sleeps 3 s by the kernel's clock and says how long that was; with a host peer
   attached, the host sees the same 3 s go by on its own clock. */
#include <stdio.h>
#include <sys/time.h>
#include <time.h>
#include "tavektest.h"

int main(void) {
    struct timeval before, after;
    struct timespec t = {3, 0};
    CHECK("clock before", gettimeofday(&before, 0) == 0);
    printf("ether-paced: sleeping\n");
    while (nanosleep(&t, &t) < 0) {}
    CHECK("clock after", gettimeofday(&after, 0) == 0);
    long ms = (after.tv_sec - before.tv_sec) * 1000 + (after.tv_usec - before.tv_usec) / 1000;
    printf("ether-paced: slept %ld ms\n", ms);
    CHECK("slept at least 3 s of guest time", ms >= 3000);
    return tt_done();
}
