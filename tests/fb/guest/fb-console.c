/* The console's picture on the test frame buffer, for the host to decode: keeps the logo rows
   as the boot left them, writes text that scrolls (the whole screen, inside a scroll region,
   and down by inserted lines), all printable characters, colour attributes and a line longer
   than the screen, then dumps the records, the colour map, the screen memory and /dev/vcsa1
   onto the ext2 disk /dev/hda; again after a font change to 8x8 through the console's font
   request. Between the two it says so on its output and waits a second, so that a picture of
   the screen can be taken. With fb_pan=1 in the environment the cursor is hidden and the
   screen then panned by one text row before the first dump (the mode before the pan is saved
   as varp.bin), so that the picture shows the panned window. With fb_scroll=move the screen
   is first given one plane less and no wrap, so that the console scrolls by moving its text;
   with fb_scroll=pan twice the virtual height and no wrap, so that it scrolls by panning. With
   fb_switch=1 a switch to console 2 and back ends the boot logo's hold on the top rows before
   the text, so that the whole screen scrolls as the frame buffer lets it (by y-wrap where it
   can). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <time.h>
#include <tavektest.h>
#include <unistd.h>
#include "fb_guest.h"

#define KDFONTOP 0x4b72

struct font_op { uint32_t op, flags, width, height, charcount; unsigned char* data; };

static int fb, tty;
static struct fb_fix fix;
static struct fb_var var;

static void say(const char* text) { write(tty, text, strlen(text)); }
static void say_out(const char* text) { write(1, text, strlen(text)); }

static int save(const char* name, const void* data, unsigned long len) {
    char path[64];
    snprintf(path, sizeof path, "/mnt/%s", name);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -errno;
    long done = write(fd, data, len);
    close(fd);
    return done == (long)len ? 0 : -EIO;
}

static unsigned char* read_all(const char* dev, long len) {
    unsigned char* buf = malloc(len);
    int fd = open(dev, O_RDONLY);
    long got = 0;
    while (fd >= 0 && got < len) {
        long n = read(fd, buf + got, len - got);
        if (n <= 0) break;
        got += n;
    }
    if (fd >= 0) close(fd);
    CHECK_INT(dev, got, len);
    return buf;
}

/* The screen memory, the text and the palette as they are now, under the given suffix. */
static void dump(const char* suffix) {
    char name[32];
    CHECK_INT("get var", ioctl(fb, FB_GET_VAR, &var), 0);
    snprintf(name, sizeof name, "var%s.bin", suffix);
    CHECK_INT(name, save(name, &var, sizeof var), 0);
    /* Bit planes: every plane of every line. */
    unsigned long planes = fix.type == 1 || fix.type == 2 ? var.bits_per_pixel : 1;
    unsigned long screen = (unsigned long)fix.line_length * var.virtual_y * planes;
    unsigned char* pixels = read_all("/dev/fb0", screen);
    snprintf(name, sizeof name, "screen%s.bin", suffix);
    CHECK_INT(name, save(name, pixels, screen), 0);
    free(pixels);
    unsigned char head[4];
    int fd = open("/dev/vcsa1", O_RDONLY);
    read(fd, head, 4);
    close(fd);
    long cells = 4 + 2L * head[0] * head[1];
    unsigned char* text = read_all("/dev/vcsa1", cells);
    snprintf(name, sizeof name, "vcsa%s.bin", suffix);
    CHECK_INT(name, save(name, text, cells), 0);
    free(text);
    text = read_all("/dev/vcs1", (long)head[0] * head[1]);
    snprintf(name, sizeof name, "vcs%s.bin", suffix);
    CHECK_INT(name, save(name, text, (long)head[0] * head[1]), 0);
    free(text);
}

static void write_text(void) {
    char line[160];
    say("\033[2J\033[H");
    for (int i = 0; i < 60; i++) {
        snprintf(line, sizeof line, "scrolled line %d\n", i);
        say(line);
    }
    say("\033[5;15r\033[15;1H");
    for (int i = 0; i < 12; i++) {
        snprintf(line, sizeof line, "\nregion %d", i);
        say(line);
    }
    say("\033[r\033[20;1H");
    for (int c = 32; c < 127; c++) {
        char ch = (char)c;
        write(tty, &ch, 1);
    }
    say("\033[23;1H\033[31mred\033[0m \033[1;32;44mbright green on blue\033[0m \033[7mreverse\033[0m "
        "\033[35;47mmagenta on grey\033[0m \033[1;37;41mwhite on red\033[0m");
    say("\033[25;1H\033[2L\033[33minserted above\033[0m");
    say("\033[27;1H");
    for (int i = 0; i < 100; i++) {
        char ch = (char)('a' + i % 26);
        write(tty, &ch, 1);
    }
}

int main(void) {
    fb = open("/dev/fb0", O_RDWR);
    tty = open("/dev/tty1", O_RDWR);
    CHECK("open /dev/fb0", fb >= 0);
    CHECK("open /dev/tty1", tty >= 0);
    if (fb < 0 || tty < 0) return tt_done();
    CHECK_INT("mount the dump disk", mount("/dev/hda", "/mnt", "ext2", 0, 0), 0);
    CHECK_INT("get fix", ioctl(fb, FB_GET_FIX, &fix), 0);
    CHECK_INT("save fix", save("fix.bin", &fix, sizeof fix), 0);
    dump("0");  /* the logo as the boot left it */
    const char* scroll = getenv("fb_scroll");
    if (scroll) {
        CHECK_INT("get var", ioctl(fb, FB_GET_VAR, &var), 0);
        var.vmode &= ~0x100u;
        var.offset_x = var.offset_y = 0;
        if (!strcmp(scroll, "move")) var.bits_per_pixel--;
        else var.virtual_y = 2 * var.res_y;
        var.activate = 0;
        CHECK_INT("the scrolling mode", ioctl(fb, FB_PUT_VAR, &var), 0);
        CHECK_INT("no wrap", var.vmode & 0x100, 0);
        CHECK_INT("get fix", ioctl(fb, FB_GET_FIX, &fix), 0);
        CHECK_INT("save fix", save("fix.bin", &fix, sizeof fix), 0);
    }

    uint16_t red[256], green[256], blue[256];
    struct fb_cmap_req cmap = {0, fix.visual == 3 ? 256 : 16, red, green, blue, 0};
    CHECK_INT("get colour map", ioctl(fb, FB_GET_CMAP, &cmap), 0);
    uint16_t all[768];
    memcpy(all, red, 512);
    memcpy(all + 256, green, 512);
    memcpy(all + 512, blue, 512);
    CHECK_INT("save colour map", save("cmap.bin", all, sizeof all), 0);

    if (getenv("fb_switch")) {
        CHECK_INT("switch to console 2", ioctl(tty, 0x5606, 2), 0);
        CHECK_INT("console 2 shown", ioctl(tty, 0x5607, 2), 0);
        CHECK_INT("switch back", ioctl(tty, 0x5606, 1), 0);
        CHECK_INT("console 1 shown", ioctl(tty, 0x5607, 1), 0);
    }
    write_text();
    if (getenv("fb_pan")) {
        say("\033[?25l");
        CHECK_INT("get var", ioctl(fb, FB_GET_VAR, &var), 0);
        CHECK_INT("save varp.bin", save("varp.bin", &var, sizeof var), 0);
        unsigned row = var.res_y / 25;  /* the 8x16 font on a 400-line screen */
        var.offset_y = var.offset_y >= row ? var.offset_y - row : var.offset_y + row;
        CHECK_INT("pan by a text row", ioctl(fb, FB_PAN, &var), 0);
    }
    dump("1");
    /* A host taking a picture of the chip set's screen waits for this line. */
    say_out("fb-console: 8x16 text shown\n");
    struct timespec pause = {1, 0};
    nanosleep(&pause, 0);

    struct font_op small = {2, 0, 0, 0, 0, (unsigned char*)"VGA8x8"};
    CHECK_INT("font 8x8", ioctl(tty, KDFONTOP, &small), 0);
    write_text();
    dump("2");
    struct font_op back = {2, 0, 0, 0, 0, (unsigned char*)"VGA8x16"};
    CHECK_INT("font 8x16", ioctl(tty, KDFONTOP, &back), 0);
    struct font_op none = {2, 0, 0, 0, 0, (unsigned char*)"NoSuchFont"};
    CHECK_INT("unknown font", ioctl(tty, KDFONTOP, &none) < 0 ? errno : 0, ENOENT);

    sync();
    CHECK_INT("unmount", umount2("/mnt", 0), 0);
    return tt_done();
}
