/* The Amiga chip-set frame buffer through /dev/fb: the sprite-cursor requests and their limits
   (a 17-pixel cursor needs AGA's wider sprite fetch), the raw chip-parameter commands (root only,
   and only records the chips can show), absurd screen requests, and colour registers as each
   chip set holds them. Then says when a picture shows the cursor, the screen blanked at level 1,
   blanked at level 4 and unblanked with colour 0 changed meanwhile, for a host that takes them. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <time.h>
#include <unistd.h>
#include "fb_guest.h"

#define GET_FCURSOR 0x4607
#define GET_VCURSOR 0x4608
#define PUT_VCURSOR 0x4609
#define GET_CURSORSTATE 0x460a
#define PUT_CURSORSTATE 0x460b
#define GET_HWPARAMS 0xdead0005u
#define PUT_HWPARAMS 0xdead8005u

struct cursor_image { uint16_t width, height, xspot, yspot; unsigned char pixels[64 * 64]; };
struct cursor_state { int16_t x, y; uint16_t mode; };

static int fb;

static int request(unsigned long cmd, void* arg) { return ioctl(fb, cmd, arg) < 0 ? -errno : 0; }

static int put_cursor(unsigned w, unsigned h) {
    static struct cursor_image c;
    c.width = w, c.height = h, c.xspot = c.yspot = 0;
    for (unsigned i = 0; i < w * h && i < sizeof c.pixels; i++) c.pixels[i] = (i / w + i % w) % 4;
    return request(PUT_VCURSOR, &c);
}

int main(void) {
    fb = open("/dev/fb0", O_RDWR);
    CHECK("open /dev/fb0", fb >= 0);
    if (fb < 0) return tt_done();
    struct fb_fix fix;
    struct fb_var var;
    CHECK_INT("get fix", request(FB_GET_FIX, &fix), 0);
    CHECK_INT("get var", request(FB_GET_VAR, &var), 0);
    int aga = !strcmp(fix.id, "Amiga AGA");
    CHECK("an Amiga chip-set id", !strncmp(fix.id, "Amiga ", 6));
    CHECK("bit planes", fix.type == 1 || fix.type == 2);

    uint16_t fixed[6];
    CHECK_INT("fixed cursor information", request(GET_FCURSOR, fixed), 0);
    CHECK("no cursor image yet", fixed[0] == 0 && fixed[1] == 0 && fixed[4] == 17 && fixed[5] == 18);

    CHECK_INT("cursor width 0", put_cursor(0, 8), -EINVAL);
    CHECK_INT("cursor height 0", put_cursor(8, 0), -EINVAL);
    CHECK_INT("cursor width 65", put_cursor(65, 8), -EINVAL);
    CHECK_INT("cursor width 17", put_cursor(17, 8), aga ? 0 : -EINVAL);
    CHECK_INT("cursor too tall for sprite memory", put_cursor(16, 300), -EINVAL);
    CHECK_INT("cursor image outside the program", request(PUT_VCURSOR, (void*)0xfffffff0), -EFAULT);
    CHECK_INT("cursor 16x16", put_cursor(16, 16), 0);
    static struct cursor_image back;
    CHECK_INT("read the cursor back", request(GET_VCURSOR, &back), 0);
    int same = back.width == 16 && back.height == 16;
    for (unsigned i = 0; i < 256; i++) same &= back.pixels[i] == (i / 16 + i % 16) % 4;
    CHECK("the cursor image reads back as written", same);
    CHECK_INT("fixed information after", request(GET_FCURSOR, fixed), 0);
    CHECK("16 x 16 reported", fixed[0] == 16 && fixed[1] == 16 && fixed[2] == 16);
    struct cursor_state st = {200, 120, 1}, got;
    CHECK_INT("cursor state mode 3", request(PUT_CURSORSTATE, &(struct cursor_state){0, 0, 3}), -EINVAL);
    CHECK_INT("cursor on at 200,120", request(PUT_CURSORSTATE, &st), 0);
    CHECK_INT("cursor state back", request(GET_CURSORSTATE, &got), 0);
    CHECK("the state reads back", got.x == 200 && got.y == 120 && got.mode == 1);

    unsigned char params[116], bad[116];
    CHECK_INT("get chip parameters", request(GET_HWPARAMS, params), 0);
    CHECK_INT("install them again", request(PUT_HWPARAMS, params), 0);
    memcpy(bad, params, sizeof bad);
    bad[25] = 9; /* depth */
    CHECK_INT("nine planes", request(PUT_HWPARAMS, bad), -EINVAL);
    memcpy(bad, params, sizeof bad);
    bad[48] = 0x7f; /* next plane far past video memory */
    CHECK_INT("planes outside video memory", request(PUT_HWPARAMS, bad), -EINVAL);
    memcpy(bad, params, sizeof bad);
    bad[12] = 0x40; /* virtual height 0x40000000 */
    CHECK_INT("a virtual height the lists cannot wrap", request(PUT_HWPARAMS, bad), -EINVAL);
    CHECK_INT("parameters from outside the program", request(PUT_HWPARAMS, (void*)0xffffff00), -EFAULT);
    pid_t pid = fork();
    if (pid == 0) {
        setuid(1000);
        _exit(ioctl(fb, PUT_HWPARAMS, params) < 0 && errno == EPERM ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK_INT("raw parameters need the administrator", status, 0);

    struct fb_var v = var;
    v.res_x = 0xffffffffu;
    v.activate = 2;
    CHECK_INT("an absurd width", request(FB_PUT_VAR, &v), -EINVAL);
    v = var, v.bits_per_pixel = 99, v.activate = 2;
    CHECK_INT("99 planes", request(FB_PUT_VAR, &v), -EINVAL);
    v = var, v.vmode = 7, v.activate = 2;
    CHECK_INT("an unknown scan mode", request(FB_PUT_VAR, &v), -EINVAL);
    v = var, v.sync = 0, v.activate = 2;
    CHECK_INT("a programmable mode", request(FB_PUT_VAR, &v),
              strcmp(fix.id, "Amiga OCS") ? 0 : -EINVAL);
    v = var, v.activate = 2;
    CHECK_INT("the mode as it is", request(FB_PUT_VAR, &v), 0);
    v = var, v.offset_y = var.virtual_y + 5;
    CHECK_INT("a pan past the end", request(FB_PAN, &v), -EINVAL);

    /* Colour register 1 pure red: AGA keeps 8 bits, the others 4. */
    uint16_t r = 0x1234, g = 0xfedc, b = 0x8000;
    struct fb_cmap_req set = {5, 1, &r, &g, &b, 0};
    CHECK_INT("set colour 5", request(FB_PUT_CMAP, &set), 0);
    uint16_t rr, gg, bb;
    struct fb_cmap_req get = {5, 1, &rr, &gg, &bb, 0};
    CHECK_INT("get colour 5", request(FB_GET_CMAP, &get), 0);
    CHECK_INT("red as the chips hold it", rr, aga ? 0x1212 : 0x1111);
    CHECK_INT("green as the chips hold it", gg, aga ? 0xfefe : 0xffff);
    CHECK_INT("blue as the chips hold it", bb, aga ? 0x8080 : 0x8888);
    /* The sprite's colours: registers 17 to 19 red, green and blue. */
    uint16_t sr[3] = {0xffff, 0, 0}, sg[3] = {0, 0xffff, 0}, sb[3] = {0, 0, 0xffff};
    struct fb_cmap_req sprite = {17, 3, sr, sg, sb, 0};
    CHECK_INT("sprite colours", request(FB_PUT_CMAP, &sprite), 0);
    struct timespec pause = {1, 0}, blink = {0, 200000000};
    printf("fb-amifb: picture of the cursor at 200,120\n");
    nanosleep(&pause, 0);
    /* A plain blank: the picture black, the syncs left alone. */
    CHECK_INT("blank 1", request(FB_BLANK, (void*)1), 0);
    nanosleep(&blink, 0);
    printf("fb-amifb: picture blanked at level 1\n");
    nanosleep(&pause, 0);
    CHECK_INT("unblank after 1", request(FB_BLANK, (void*)0), 0);
    nanosleep(&blink, 0);
    /* Blanked with both syncs off; colour 0 set meanwhile is only kept, shown once unblanked. */
    CHECK_INT("blank 4", request(FB_BLANK, (void*)4), 0);
    nanosleep(&blink, 0);
    uint16_t white = 0xffff;
    struct fb_cmap_req zero = {0, 1, &white, &white, &white, 0};
    CHECK_INT("colour 0 white while blanked", request(FB_PUT_CMAP, &zero), 0);
    printf("fb-amifb: picture blanked\n");
    nanosleep(&pause, 0);
    CHECK_INT("unblank", request(FB_BLANK, (void*)0), 0);
    nanosleep(&blink, 0);
    printf("fb-amifb: picture unblanked\n");
    nanosleep(&pause, 0);
    /* Only the vertical sync off, then only the horizontal one. */
    CHECK_INT("blank 2", request(FB_BLANK, (void*)2), 0);
    nanosleep(&blink, 0);
    CHECK_INT("unblank after 2", request(FB_BLANK, (void*)0), 0);
    nanosleep(&blink, 0);
    CHECK_INT("blank 3", request(FB_BLANK, (void*)3), 0);
    nanosleep(&blink, 0);
    CHECK_INT("unblank after 3", request(FB_BLANK, (void*)0), 0);
    nanosleep(&blink, 0);
    struct cursor_state flash = {200, 120, 2};
    CHECK_INT("cursor flashing", request(PUT_CURSORSTATE, &flash), 0);
    nanosleep(&pause, 0);
    nanosleep(&pause, 0);
    return tt_done();
}
