/* sleep seconds[.fraction] */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Turns its one argument into a timespec, using at most nine fraction digits ("0.25" gives
   200000000 + 50000000 ns), and calls nanosleep again with the time left after a signal. */
int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: sleep seconds\n");
        return 2;
    }
    char* end;
    struct timespec t = {strtol(argv[1], &end, 10), 0};
    if (*end == '.') {
        long scale = 100000000;
        for (char* p = end + 1; *p >= '0' && *p <= '9' && scale; p++, scale /= 10)
            t.tv_nsec += (*p - '0') * scale;
    }
    if (t.tv_sec < 0) return 2;
    while (nanosleep(&t, &t) < 0) {
    }
    return 0;
}
