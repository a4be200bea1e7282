/* Two consoles on two boards at once: puts console 2 on /dev/fb1 through the console map
   request of /dev/fb0, writes a line on /dev/tty1, switches to console 2, writes a line on /dev/tty2, both with the cursor hidden,
   then says so and waits a second for the emulator's picture of a board. */
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <tavektest.h>
#include <unistd.h>
#include "fb_guest.h"

static void say(int tty, const char* text) { write(tty, text, strlen(text)); }

int main(void) {
    int one = open("/dev/tty1", O_RDWR), two = open("/dev/tty2", O_RDWR);
    CHECK("open /dev/tty1", one >= 0);
    CHECK("open /dev/tty2", two >= 0);
    if (one < 0 || two < 0) return tt_done();
    int fb = open("/dev/fb0", O_RDWR);
    CHECK("open /dev/fb0", fb >= 0);
    struct fb_con2fb map = {2, 1};
    CHECK_INT("console 2 on fb1", ioctl(fb, FB_PUT_CON2FB, &map), 0);
    CHECK_INT("console 1 shown", ioctl(one, 0x5606, 1), 0);
    CHECK_INT("console 1 active", ioctl(one, 0x5607, 1), 0);
    say(one, "\033[?25l\033[2J\033[Hthe first console");
    CHECK_INT("switch to console 2", ioctl(one, 0x5606, 2), 0);
    CHECK_INT("console 2 active", ioctl(one, 0x5607, 2), 0);
    say(two, "\033[?25l\033[2J\033[Hthe second console");
    say(1, "fb-twoboards: both written\n");
    struct timespec pause = {1, 0};
    nanosleep(&pause, 0);
    return tt_done();
}
