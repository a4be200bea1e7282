/* The console work bench/fbcon measures on the test frame buffer, repeated BENCH_N times (from
   the environment): BENCH_OP=text (a full screen of characters), scroll (one line feed at the
   bottom row, which scrolls the screen by one line) or clear (erase the whole screen). Prints
   "bench: repeats N" last. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(void) {
    const char* op = getenv("BENCH_OP");
    const char* n_text = getenv("BENCH_N");
    int n = n_text ? atoi(n_text) : 0;
    int tty = open("/dev/tty1", O_WRONLY);
    if (!op || n < 0 || tty < 0) {
        printf("bench: BENCH_OP, BENCH_N and /dev/tty1 are needed\n");
        return 2;
    }
    static char screen[80 * 30];
    for (int i = 0; i < (int)sizeof screen; i++) screen[i] = (char)('!' + i % 90);
    write(tty, "\033[2J\033[30;1H", 11);
    for (int i = 0; i < n; i++) {
        if (!strcmp(op, "text")) {
            write(tty, "\033[H", 3);
            write(tty, screen, sizeof screen - 1);
        } else if (!strcmp(op, "scroll")) {
            write(tty, "\n", 1);
        } else if (!strcmp(op, "clear")) {
            write(tty, "\033[2J", 4);
        }
    }
    printf("bench: repeats %d\n", n);
    return 0;
}
