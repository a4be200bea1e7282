/* What the keyboard tests share: console 1 made raw, and reading what the keys bring. */
#ifndef KBD_CONSOLE_H
#define KBD_CONSOLE_H
#include <poll.h>
#include <string.h>
#include <unistd.h>

#define TTY_GET_ATTR 0x402c7413
#define TTY_SET_ATTR 0x802c7414

/* No line editing, echo, signals, CR translation, stripping or flow control. */
static inline void console_raw(int tty) {
    unsigned char t[44];
    ioctl(tty, TTY_GET_ATTR, t);
    unsigned iflag, lflag;
    memcpy(&iflag, t, 4);
    memcpy(&lflag, t + 12, 4);
    iflag &= ~(0x100u | 0x200u | 0x20u);
    lflag &= ~(0x100u | 0x8u | 0x80u);
    memcpy(t, &iflag, 4);
    memcpy(t + 12, &lflag, 4);
    ioctl(tty, TTY_SET_ATTR, t);
}

/* What the console's input brings until it stays quiet for `quiet` ms (20 s for the first). */
static inline int console_input(int tty, char* buf, int len, int quiet) {
    int have = 0;
    struct pollfd p = {tty, POLLIN, 0};
    int wait = 20000;
    while (have < len && poll(&p, 1, wait) > 0) {
        int n = (int)read(tty, buf + have, len - have);
        if (n <= 0) break;
        have += n;
        wait = quiet;
    }
    buf[have] = 0;
    return have;
}

/* Tells the key script that the phase's keys may come. */
static inline void kbd_ready(const char* phase) {
    write(1, "kbd: ready ", 11);
    write(1, phase, strlen(phase));
    write(1, "\n", 1);
}
#endif
