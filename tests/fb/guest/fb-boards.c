/* A graphics board's console picture, for the host to compare with the board's own scan-out:
   writes known text on /dev/tty1 with the cursor hidden (so that nothing on the screen changes
   afterwards), then dumps the records, the colour map, the screen memory and /dev/vcsa1 onto
   the ext2 disk /dev/hda. The text is read before and after the screen and the dump is kept
   only when both reads agree, so the two always show one moment. Before the text it switches
   to console 2 and back. Then it says so on its
   output and waits a second for the emulator's picture. With fb_depth=N in the environment
   the console is first put in that depth, one screen high so that any depth fits; with
   fb_accel=1 it draws through the board's engine. */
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

static int tty;

static void say(const char* text) { write(tty, text, strlen(text)); }

static int save(const char* name, const void* data, unsigned long len) {
    char path[64];
    snprintf(path, sizeof path, "/mnt/%s", name);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -errno;
    long done = write(fd, data, len);
    close(fd);
    return done == (long)len ? 0 : -EIO;
}

static long read_all(const char* dev, unsigned char* buf, long len) {
    int fd = open(dev, O_RDONLY);
    long got = 0;
    while (fd >= 0 && got < len) {
        long n = read(fd, buf + got, len - got);
        if (n <= 0) break;
        got += n;
    }
    if (fd >= 0) close(fd);
    return got;
}

static void write_text(void) {
    char line[160];
    say("\033[?25l\033[2J\033[H");
    for (int i = 0; i < 50; i++) {
        snprintf(line, sizeof line, "scrolled line %d\n", i);
        say(line);
    }
    for (int c = 32; c < 127; c++) {
        char ch = (char)c;
        write(tty, &ch, 1);
    }
    say("\n\033[31mred\033[0m \033[1;32;44mbright green on blue\033[0m \033[7mreverse\033[0m "
        "\033[1;37;41mwhite on red\033[0m\nThe quick brown fox jumps over the lazy dog\n");
}

int main(void) {
    int fb = open("/dev/fb0", O_RDWR);
    tty = open("/dev/tty1", O_RDWR);
    CHECK("open /dev/fb0", fb >= 0);
    CHECK("open /dev/tty1", tty >= 0);
    if (fb < 0 || tty < 0) return tt_done();
    CHECK_INT("mount the dump disk", mount("/dev/hda", "/mnt", "ext2", 0, 0), 0);
    struct fb_fix fix;
    struct fb_var var;
    const char* depth = getenv("fb_depth");
    const char* accel = getenv("fb_accel");
    if (depth || accel) {
        CHECK_INT("get var", ioctl(fb, FB_GET_VAR, &var), 0);
        if (depth) {
            var.bits_per_pixel = (uint32_t)atoi(depth);
            var.virtual_y = var.res_y;
            var.offset_x = var.offset_y = 0;
        }
        if (accel) var.accel_flags = (uint32_t)atoi(accel);
        var.activate = 0;
        CHECK_INT("the console's mode", ioctl(fb, FB_PUT_VAR, &var), 0);
        if (depth) CHECK_INT("the depth taken", var.bits_per_pixel, (uint32_t)atoi(depth));
        if (accel) CHECK_INT("the engine taken", var.accel_flags, (uint32_t)atoi(accel));
    }
    CHECK_INT("get fix", ioctl(fb, FB_GET_FIX, &fix), 0);
    CHECK_INT("save fix", save("fix.bin", &fix, sizeof fix), 0);

    uint16_t all[768];
    struct fb_cmap_req cmap = {0, fix.visual == 3 ? 256 : 16, all, all + 256, all + 512, 0};
    memset(all, 0, sizeof all);
    CHECK_INT("get colour map", ioctl(fb, FB_GET_CMAP, &cmap), 0);
    CHECK_INT("save colour map", save("cmap.bin", all, sizeof all), 0);

    /* A switch away and back ends the boot logo's hold on the top rows, so the console
       scrolls as the board lets it (by panning where it can). */
    CHECK_INT("switch to console 2", ioctl(tty, 0x5606, 2), 0);
    CHECK_INT("console 2 shown", ioctl(tty, 0x5607, 2), 0);
    CHECK_INT("switch back", ioctl(tty, 0x5606, 1), 0);
    CHECK_INT("console 1 shown", ioctl(tty, 0x5607, 1), 0);
    write_text();
    /* The mode as the text left it: a console that pans has moved its window. */
    CHECK_INT("get var", ioctl(fb, FB_GET_VAR, &var), 0);
    CHECK_INT("save var", save("var.bin", &var, sizeof var), 0);
    /* A line length of 0 means lines of the virtual width. */
    long line_bytes = fix.line_length ? (long)fix.line_length : (long)var.virtual_x * ((var.bits_per_pixel + 7) / 8);
    long screen = line_bytes * var.virtual_y;
    unsigned char* pixels = malloc(screen);
    unsigned char head[4];
    int fd = open("/dev/vcsa1", O_RDONLY);
    CHECK_INT("vcsa head", read(fd, head, 4), 4);
    close(fd);
    long cells = 4 + 2L * head[0] * head[1];
    unsigned char* before = malloc(cells);
    unsigned char* after = malloc(cells);
    int agreed = 0;
    for (int tries = 0; tries < 5 && !agreed; tries++) {
        CHECK_INT("vcsa1", read_all("/dev/vcsa1", before, cells), cells);
        CHECK_INT("/dev/fb0", read_all("/dev/fb0", pixels, screen), screen);
        CHECK_INT("vcsa1 again", read_all("/dev/vcsa1", after, cells), cells);
        agreed = !memcmp(before, after, cells);
    }
    CHECK("the text stood still while the screen was read", agreed);
    CHECK_INT("save screen", save("screen.bin", pixels, screen), 0);
    CHECK_INT("save vcsa", save("vcsa.bin", after, cells), 0);

    sync();
    CHECK_INT("unmount", umount2("/mnt", 0), 0);
    /* The host takes its picture of the board after this line. */
    char line[64];
    snprintf(line, sizeof line, "fb-boards: text shown on %.16s\n", fix.id);
    write(1, line, strlen(line));
    struct timespec pause = {1, 0};
    nanosleep(&pause, 0);
    return tt_done();
}
