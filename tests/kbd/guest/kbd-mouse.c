/* The Amiga mouse through the bus-mouse device: moves and buttons from the emulator's mouse
   arrive as three-byte packets, movement is handed out 127 at most per packet, Y grows
   upwards, and short reads are refused. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <tavektest.h>
#include <unistd.h>
#include "kbd_console.h"

static int mouse;


static void pause_ms(int ms) {
    struct pollfd none = {-1, 0, 0};
    poll(&none, 0, ms);
}

/* How many of the vertical blank's handlers are the mouse's. */
static int mouse_handlers(void) {
    static char text[4096];
    int fd = open("/proc/interrupts", O_RDONLY);
    int n = fd < 0 ? -1 : (int)read(fd, text, sizeof text - 1);
    if (fd >= 0) close(fd);
    if (n < 0) return -1;
    text[n] = 0;
    int count = 0;
    for (char* p = text; (p = strstr(p, "Amiga mouse")); p++) count++;
    return count;
}

/* One packet as "buttons dx dy". */
static int packet(signed char* p) { return (int)read(mouse, p, 3); }

int main(void) {
    mouse = open("/dev/amigamouse", O_RDWR);
    CHECK("the mouse opens", mouse >= 0);
    signed char p[8];
    int fl = fcntl(mouse, F_GETFL);
    fcntl(mouse, F_SETFL, fl | O_NONBLOCK);
    errno = 0;
    CHECK("nothing to read yet", read(mouse, p, 3) < 0 && errno == EAGAIN);
    fcntl(mouse, F_SETFL, fl);

    kbd_ready("move");
    pause_ms(1000);
    CHECK("a packet", packet(p) == 3);
    CHECK("buttons up, 127 right, 20 up", (unsigned char)p[0] == 0x87 && p[1] == 127 && p[2] == 20);
    CHECK("another", packet(p) == 3 && p[1] == 127 && p[2] == 0);
    CHECK("the rest", packet(p) == 3 && p[1] == 46 && p[2] == 0);
    struct pollfd pf = {mouse, POLLIN, 0};
    CHECK_INT("then nothing more", poll(&pf, 1, 0), 0);

    kbd_ready("left");
    CHECK("the left button", packet(p) == 3 && (unsigned char)p[0] == 0x83 && !p[1] && !p[2]);
    kbd_ready("right");
    CHECK("left up, right down", packet(p) == 3 && (unsigned char)p[0] == 0x86);
    kbd_ready("up");
    memset(p, 0x55, sizeof p);
    CHECK_INT("a long read", read(mouse, p, 8), 8);
    CHECK("all up, the rest zeroed",
          (unsigned char)p[0] == 0x87 && !p[1] && !p[2] && !p[3] && !p[4] && !p[5] && !p[6] && !p[7]);
    errno = 0;
    CHECK("a read of 2 bytes", read(mouse, p, 2) < 0 && errno == EINVAL);
    errno = 0;
    CHECK("the device takes no writes", write(mouse, p, 3) < 0 && errno == EINVAL);
    close(mouse);

    /* Each open used to start the driver again while only the last close stopped it. */
    CHECK_INT("no mouse handler once closed", mouse_handlers(), 0);
    int a = open("/dev/amigamouse", O_RDONLY), b = open("/dev/amigamouse", O_RDONLY);
    CHECK("opened twice", a >= 0 && b >= 0);
    CHECK_INT("one handler for two opens", mouse_handlers(), 1);
    close(a);
    CHECK_INT("still there for the other", mouse_handlers(), 1);
    close(b);
    CHECK_INT("and gone after both closes", mouse_handlers(), 0);
    return tt_done();
}
