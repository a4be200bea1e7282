/* Console 1's replies to cursor reports and the keyboard's keys meet in its flip buffer. The
   emulator sends a key at the moment the buffer's last place is being taken by a reply byte
   (its -key-at option): the key may not take that place while the reply byte takes it too,
   nor the reply byte land past the buffer. So the buffer's worth of input is replies only. */
#include <fcntl.h>
#include <string.h>
#include <tavektest.h>
#include <unistd.h>
#include "kbd_console.h"

#define REPORTS 86 /* more reply bytes than the buffer's 512 places */

int main(void) {
    int tty = open("/dev/tty1", O_RDWR);
    CHECK("console 1 opens", tty >= 0);
    if (tty < 0) return tt_done();
    console_raw(tty);
    static char asks[REPORTS * 4];
    for (int i = 0; i < REPORTS; i++) memcpy(asks + 4 * i, "\033[6n", 4);
    CHECK("the cursor reports asked for in one write", write(tty, asks, sizeof asks) == (long)sizeof asks);
    static char got[1024];
    int n = console_input(tty, got, sizeof got - 1, 500);
    CHECK("a buffer's worth of input came", n >= 512);
    /* Every reply is the same: ESC [ row ; column R. */
    int len = 0;
    while (len < n && got[len] != 'R') len++;
    len++;
    CHECK("a whole first reply", len > 3 && len < 16 && got[0] == '\033');
    int foreign = -1;
    for (int i = 0; i < 512 && i < n && foreign < 0; i++)
        if (got[i] != got[i % len]) foreign = i;
    CHECK_INT("no key byte among the replies", foreign, -1);
    /* The key was sent: held down, it repeats once the buffer has room again. */
    CHECK("the key came after them", memchr(got, 'a', (size_t)n) != 0);
    return tt_done();
}
