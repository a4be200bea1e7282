/* Absurd requests to a board's /dev/fb0: mode records with no pixel period, no size, sizes past
   any video memory, depths no driver shows and wild timings are each refused with EINVAL, leave
   the mode as it was, and the board takes its own mode again afterwards. Colour-map requests
   past the palette change no entry inside it, and writes past the video memory are refused. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <tavektest.h>
#include <unistd.h>
#include "fb_guest.h"

static int fb;

static void refused(const char* name, struct fb_var v) {
    v.activate = 0;
    int r = ioctl(fb, FB_PUT_VAR, &v);
    CHECK_INT(name, r == -1 ? errno : 0, EINVAL);
}

int main(void) {
    fb = open("/dev/fb0", O_RDWR);
    CHECK("open /dev/fb0", fb >= 0);
    if (fb < 0) return tt_done();
    struct fb_var orig, v, after;
    struct fb_fix fix;
    CHECK_INT("get var", ioctl(fb, FB_GET_VAR, &orig), 0);
    CHECK_INT("get fix", ioctl(fb, FB_GET_FIX, &fix), 0);

    v = orig, v.pixclock = 0;
    refused("no pixel period", v);
    v = orig, v.res_x = v.virtual_x = 0;
    refused("no width", v);
    v = orig, v.res_y = v.virtual_y = 0;
    refused("no height", v);
    v = orig, v.virtual_x = v.res_x = 4096, v.virtual_y = v.res_y = 4096;
    refused("a 4096 x 4096 screen", v);
    v = orig, v.virtual_y = 60000;
    refused("a screen 60000 lines high", v);
    v = orig, v.res_x = v.virtual_x = 0xfffffff8;
    refused("a line of 4 G pixels", v);
    v = orig, v.bits_per_pixel = 77;
    refused("77 bits a pixel", v);
    v = orig, v.left_margin = v.hsync_len = 0x7fffffff;
    refused("wild horizontal timings", v);
    v = orig, v.upper_margin = v.vsync_len = 0x80000000u;
    refused("wild vertical timings", v);

    CHECK_INT("get var again", ioctl(fb, FB_GET_VAR, &after), 0);
    CHECK("the mode is as it was", !memcmp(&orig, &after, 28) && orig.pixclock == after.pixclock);
    v = orig, v.activate = 0;
    CHECK_INT("the board takes its own mode again", ioctl(fb, FB_PUT_VAR, &v), 0);

    uint16_t r0[16], g0[16], b0[16], r1[16], g1[16], b1[16], big[64];
    struct fb_cmap_req first = {0, 16, r0, g0, b0, 0};
    CHECK_INT("read the first colours", ioctl(fb, FB_GET_CMAP, &first), 0);
    for (int i = 0; i < 64; i++) big[i] = 0x1234;
    struct fb_cmap_req past = {250, 20, big, big, big, 0};
    ioctl(fb, FB_PUT_CMAP, &past);
    struct fb_cmap_req far = {0x7ffffff0u, 32, big, big, big, 0};
    ioctl(fb, FB_PUT_CMAP, &far);
    struct fb_cmap_req again = {0, 16, r1, g1, b1, 0};
    CHECK_INT("read the first colours again", ioctl(fb, FB_GET_CMAP, &again), 0);
    CHECK("no request past the palette wrapped onto its start",
          !memcmp(r0, r1, sizeof r0) && !memcmp(g0, g1, sizeof g0) && !memcmp(b0, b1, sizeof b0));

    char byte = 0x55;
    CHECK("a write past the video memory is refused",
          lseek(fb, fix.mem_len, SEEK_SET) == (off_t)fix.mem_len && write(fb, &byte, 1) == -1 && errno == ENOSPC);
    return tt_done();
}
