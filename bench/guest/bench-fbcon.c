/* The console work bench/fbcon measures on the test frame buffer, repeated BENCH_N times (from
   the environment): BENCH_OP=text (a full screen of characters), scroll (a line of 79
   characters and a line feed at the bottom row, which scrolls the full screen by one line) or
   clear (erase the whole screen). Prints "bench: repeats N" last. */
#include <fcntl.h>
#include <stdint.h>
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
    /* All repeats in one write: the figure is the console's work, not the system calls'. */
    static char screen[80 * 30 + 3];
    memcpy(screen, "\033[H", 3);
    for (int i = 3; i < (int)sizeof screen - 1; i++) screen[i] = (char)('!' + i % 90);
    static char line[81];
    memcpy(line, screen + 3, 79);
    line[79] = '\n';
    const char* unit = !strcmp(op, "text") ? screen : !strcmp(op, "scroll") ? line : "\033[2J";
    size_t len = unit == screen ? sizeof screen - 1 : strlen(unit);
    char* all = malloc(len * (size_t)n + 1);
    for (int i = 0; i < n; i++) memcpy(all + len * (size_t)i, unit, len);
    /* Lines that differ, so that a redraw has every cell to draw. */
    if (unit == line)
        for (int i = 0; i < n; i++)
            for (int k = 0; k < 79; k++) all[80 * (size_t)i + k] = (char)('!' + (k + i) % 90);
    /* A font request that keeps the size redraws the console and takes the logo away, which
       would otherwise keep the top rows and scroll by redrawing. */
    struct { uint32_t op, flags, width, height, count; const char* data; } font = {2, 0, 0, 0, 0, "VGA8x16"};
    ioctl(tty, 0x4b72, &font);
    write(tty, screen, sizeof screen - 1);
    write(tty, "\033[99;1H", 7);  /* the bottom row, whatever the screen height */
    for (size_t done = 0; done < len * (size_t)n;) {
        ssize_t w = write(tty, all + done, len * (size_t)n - done);
        if (w <= 0) break;
        done += (size_t)w;
    }
    printf("bench: repeats %d\n", n);
    return 0;
}
