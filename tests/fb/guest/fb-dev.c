/* /dev/fb on the test image's frame buffer: reading, writing and mapping the screen memory
   with clipping at its end, the mode, panning, blanking, colour-map and console-map requests,
   /proc/fb, and requests with absurd values, after which the console must still work. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <tavektest.h>
#include <unistd.h>
#include "fb_guest.h"

/* Checks the frame buffer device through one descriptor that all the tests share, comparing
   results and error codes with exact values. The file position lives in that descriptor and
   carries over between tests, so each group of reads or writes seeks first. test_records has to
   run first: it fills the fixed record and the starting mode from which the later tests take their
   lengths, offsets and requests. test_modes has to leave the starting mode in force, because the
   /proc/fb text and the final drawing check count on 640x480 at 8 bits. */
static int fb;
static struct fb_fix fix;
/* The mode found at the start. Tests change copies of it, never the record itself, so it can be
   put back at any time. */
static struct fb_var var0;

/* Folds ioctl's -1 and errno into one number, so a check can name the exact error it expects.
   Results above 0 also become 0. */
static int req(unsigned long cmd, void* arg) { return ioctl(fb, cmd, arg) < 0 ? -errno : 0; }

/* Rows and columns of console 1, from the head of /dev/vcsa1. */
static void console_size(int* rows, int* cols) {
    /* Zeroed so that a failed open or read gives a size of 0 by 0, which fails the caller's
       checks, and not stack garbage. */
    unsigned char head[4] = {0, 0, 0, 0};
    int fd = open("/dev/vcsa1", O_RDONLY);
    if (fd >= 0) {
        read(fd, head, 4);
        close(fd);
    }
    *rows = head[0];
    *cols = head[1];
}

static void test_records(void) {
    CHECK_INT("get fix", req(FB_GET_FIX, &fix), 0);
    CHECK_STR("fix id", fix.id, "test fb");
    CHECK_INT("fix type packed", fix.type, 0);
    CHECK("fix mem covers the screen", fix.mem_len >= 640u * 480u);
    CHECK_INT("get var", req(FB_GET_VAR, &var0), 0);
    CHECK_INT("var width", var0.res_x, 640);
    CHECK_INT("var height", var0.res_y, 480);
    CHECK_INT("var depth", var0.bits_per_pixel, 8);
    CHECK_INT("fix line length", fix.line_length, 640);
    CHECK_INT("fix visual pseudo colour", fix.visual, 3);
    /* An address in the kernel's part of a 32-bit address space: the copy out must fail with
       EFAULT, not overwrite kernel memory. */
    CHECK_INT("get var to a kernel address", req(FB_GET_VAR, (void*)0xc0001000), -EFAULT);
    CHECK_INT("put var from an unmapped address", req(FB_PUT_VAR, (void*)16), -EFAULT);
}

/* Moves to a 64-bit position; the 32-bit seek cannot reach 4 GiB. */
static int seek64(unsigned long long at) {
    long long result;
    /* The position goes in as two 32-bit halves: 4 GiB + 100 becomes high 1, low 100. Code that
       dropped the high half would land on byte 100. */
    return syscall(SYS_llseek, fb, (unsigned long)(at >> 32), (unsigned long)at, &result, 0) < 0 ? -errno : 0;
}

static void test_read_write(void) {
    char* buf = malloc(1000000);
    /* The comma operator seeks first and hands only the read's result to the check. At the end a
       read gives 0, while a write gives ENOSPC. */
    CHECK_INT("read at the end", (lseek(fb, fix.mem_len, SEEK_SET), read(fb, buf, 16)), 0);
    CHECK_INT("write at the end", (lseek(fb, fix.mem_len, SEEK_SET), write(fb, buf, 16) < 0 ? -errno : 0), -ENOSPC);
    CHECK_INT("write past the end", (lseek(fb, fix.mem_len + 1, SEEK_SET), write(fb, buf, 1) < 0 ? -errno : 0), -ENOSPC);
    /* 4 GiB and more past the start is past the end, not a step back to the start. */
    static const char far_text[] = "far write";
    CHECK_INT("write at 4 GiB", (seek64(1ull << 32), write(fb, far_text, sizeof far_text) < 0 ? -errno : 0), -ENOSPC);
    CHECK_INT("read at 4 GiB", (seek64(1ull << 32), read(fb, buf, 16)), 0);
    CHECK_INT("read at 4 GiB + 100", (seek64((1ull << 32) + 100), read(fb, buf, 16)), 0);
    /* If the position had been cut to 32 bits, the write at 4 GiB would have put its text at byte
       0, so the start is read back and must differ. */
    lseek(fb, 0, SEEK_SET);
    read(fb, buf, sizeof far_text);
    CHECK("the far write left the start alone", memcmp(buf, far_text, sizeof far_text) != 0);
    lseek(fb, 0, SEEK_SET);
    /* The buffer has to be at least as large as the screen memory for this: the count returned is
       the memory's length, not the 1000000 asked for. */
    CHECK_INT("huge read is clipped", read(fb, buf, 1000000), fix.mem_len);
    CHECK_INT("position advanced", lseek(fb, 0, SEEK_CUR), fix.mem_len);
    /* With 10 bytes left, 16 are offered and "0123456789" is stored. The mapping below looks for
       those ten bytes at the tail. */
    CHECK_INT("write crossing the end is clipped",
              (lseek(fb, fix.mem_len - 10, SEEK_SET), write(fb, "0123456789abcdef", 16)), 10);
    /* The seek matters: the write above left the position at the end, where a read returns 0
       without touching its buffer. */
    CHECK_INT("read into a kernel address", (lseek(fb, 0, SEEK_SET), read(fb, (void*)0xc0000000, 16) < 0 ? -errno : 0), -EFAULT);

    unsigned char* map = mmap(0, fix.mem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fb, 0);
    CHECK("mmap of the screen", map != MAP_FAILED);
    if (map != MAP_FAILED) {
        static const char pattern[] = "screen memory through write";
        lseek(fb, 200000, SEEK_SET);
        write(fb, pattern, sizeof pattern);
        CHECK("write shows in the map", !memcmp(map + 200000, pattern, sizeof pattern));
        memcpy(map + 100, "mapped", 6);
        char back[6];
        lseek(fb, 100, SEEK_SET);
        read(fb, back, 6);
        CHECK("map shows in read", !memcmp(back, "mapped", 6));
        CHECK("the tail written above", !memcmp(map + fix.mem_len - 10, "0123456789", 10));
        munmap(map, fix.mem_len);
    }
    /* First page offset after the screen memory, counting where the memory starts within its page.
       An aligned start and 307200 bytes give 0x4b000; a start 0x10 into a page gives 0x4c000. */
    unsigned long window = ((fix.mem_start & 0xfff) + fix.mem_len + 0xfff) & ~0xfffUL;
    errno = 0;
    void* regs = mmap(0, 4096, PROT_READ, MAP_SHARED, fb, window);
    CHECK("no register area to map", regs == MAP_FAILED && errno == EINVAL);
    errno = 0;
    /* Two extra pages are enough for any start address: the offset within a page and the rounding
       add at most 4095 bytes each, 8190 together. */
    void* over = mmap(0, fix.mem_len + 8192, PROT_READ, MAP_SHARED, fb, 0);
    CHECK("map longer than the screen", over == MAP_FAILED && errno == EINVAL);
    free(buf);
}

static void test_modes(void) {
    struct fb_var v = var0;
    v.res_x = 320;
    v.res_y = 200;
    v.activate = 2;
    CHECK_INT("test-only mode", req(FB_PUT_VAR, &v), 0);
    struct fb_var now;
    /* Read into a separate record, since the request's own copy still holds the 320 x 200 it asked
       for. */
    req(FB_GET_VAR, &now);
    CHECK_INT("test-only changes nothing", now.res_x, 640);

    /* Absurd records are refused and change nothing. */
    struct { const char* name; int field; uint32_t value; } bad[] = {
        {"depth 7", 6, 7}, {"depth 0", 6, 0}, {"width 100000", 0, 100000}, {"height 0", 1, 0},
        {"virtual beyond memory", 3, 60000}, {"offset past the screen", 5, 0x7fffffff},
        {"sync bits", 32, 0x80}, {"scan type", 33, 9}, {"offset wraps", 4, 0xffffff00},
    };
    for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++) {
        /* A fresh copy each round leaves one wrong field per request. The field number counts
           32-bit words from the start of the record, so a change to struct fb_var's layout shifts
           the table. The wrapping offset is chosen so that 0xffffff00 + 640 comes to 384 in 32
           bits, which a plain sum check would accept. */
        v = var0;
        ((uint32_t*)&v)[bad[i].field] = bad[i].value;
        v.activate = 0;
        CHECK_INT(bad[i].name, req(FB_PUT_VAR, &v), -EINVAL);
    }
    req(FB_GET_VAR, &now);
    CHECK_INT("refused modes change nothing", now.res_y, 480);

    /* A mode change now: the console's text size follows. */
    v = var0;
    v.res_y = 400;
    v.activate = 0;
    CHECK_INT("mode change", req(FB_PUT_VAR, &v), 0);
    int rows, cols;
    console_size(&rows, &cols);
    /* With 8x16 characters 400 lines hold 25 rows and 640 pixels hold 80 columns; back at 480
       lines there are 30 rows. */
    CHECK_INT("rows follow the mode", rows, 25);
    CHECK_INT("columns follow the mode", cols, 80);
    v = var0;
    v.activate = 0x40;
    CHECK_INT("mode back on all consoles", req(FB_PUT_VAR, &v), 0);
    console_size(&rows, &cols);
    CHECK_INT("rows back", rows, 30);

    v = var0;
    CHECK_INT("pan to the origin", req(FB_PAN, &v), 0);
    v.offset_y = 16;
    CHECK_INT("pan past the virtual screen", req(FB_PAN, &v), -EINVAL);
}

static void test_colour_maps(void) {
    uint16_t r[4] = {0x1111, 0x2222, 0x3333, 0x4444}, g[4] = {0xaaaa, 0xbbbb, 0, 0}, b[4] = {1, 2, 3, 4};
    /* Two entries from 100 on: 100 takes the first element of each array and 101 the second. They
       lie above the 16 colours the console's text uses. */
    struct fb_cmap_req c = {100, 2, r, g, b, 0};
    CHECK_INT("put colour map", req(FB_PUT_CMAP, &c), 0);
    uint16_t rr[4] = {0}, gg[4] = {0}, bb[4] = {0};
    struct fb_cmap_req q = {100, 2, rr, gg, bb, 0};
    CHECK_INT("get colour map", req(FB_GET_CMAP, &q), 0);
    /* The palette keeps 8 bits a component. */
    CHECK_INT("red back", rr[1], 0x2222);
    CHECK_INT("green back", gg[0], 0xaaaa);
    /* Blue went in as 1, which is lost when only the high byte is kept. 0x2222 and 0xaaaa have
       equal bytes and come back whole. */
    CHECK_INT("blue back", bb[0], 0);

    struct fb_cmap_req past = {300, 4, r, g, b, 0};
    CHECK_INT("start past the end", req(FB_PUT_CMAP, &past), 0);
    struct fb_cmap_req negative = {0x80000000u, 4, r, g, b, 0};
    CHECK_INT("negative start", req(FB_PUT_CMAP, &negative), -EINVAL);
    /* In 32 bits 250 + 0xffffffff wraps to 249, so an end worked out by adding would fall before
       the start. */
    struct fb_cmap_req overflow = {250, 0xffffffffu, r, g, b, 0};
    CHECK_INT("length that overflows", req(FB_PUT_CMAP, &overflow), 0);
    struct fb_cmap_req null_arrays = {120, 4, 0, 0, 0, 0};
    CHECK_INT("null arrays", req(FB_PUT_CMAP, &null_arrays), 0);
    CHECK_INT("get into null arrays", req(FB_GET_CMAP, &null_arrays), 0);
    /* A bad array pointer inside the header still gives 0, whereas a bad address for the header
       itself gives EFAULT. Success here does not show that colours were copied. */
    struct fb_cmap_req kernel = {100, 2, (uint16_t*)0xc0000000, g, b, 0};
    CHECK_INT("get into kernel arrays", req(FB_GET_CMAP, &kernel), 0);
    CHECK_INT("header from a bad address", req(FB_PUT_CMAP, (void*)16), -EFAULT);
}

static void test_console_map_and_blank(void) {
    struct fb_con2fb m = {0, 0};
    CHECK_INT("get map of console 0", req(FB_GET_CON2FB, &m), -EINVAL);
    m.console = 1;
    CHECK_INT("get map of console 1", req(FB_GET_CON2FB, &m), 0);
    CHECK_INT("console 1 on fb0", m.framebuffer, 0);
    m.console = 63;
    CHECK_INT("console 63 accepted", req(FB_GET_CON2FB, &m), 0);
    m.console = 64;
    CHECK_INT("console 64 refused", req(FB_GET_CON2FB, &m), -EINVAL);
    struct fb_con2fb put = {64, 0};
    CHECK_INT("put console 64", req(FB_PUT_CON2FB, &put), -EINVAL);
    /* A valid console again, so that the next two refusals come from the frame buffer number: 32
       is out of range, 5 is in range but empty. */
    put.console = 1;
    put.framebuffer = 32;
    CHECK_INT("put slot 32", req(FB_PUT_CON2FB, &put), -EINVAL);
    put.framebuffer = 5;
    CHECK_INT("put empty slot 5", req(FB_PUT_CON2FB, &put), -EINVAL);
    /* Console 0, refused when getting the map, stands for all consoles when putting it. */
    put.console = 0;
    put.framebuffer = 0;
    CHECK_INT("put all consoles", req(FB_PUT_CON2FB, &put), 0);
    /* Called directly because the argument is a plain number, not a pointer to a record. */
    CHECK_INT("blank", ioctl(fb, FB_BLANK, 1), 0);
    CHECK_INT("unblank", ioctl(fb, FB_BLANK, 0), 0);
    CHECK_INT("a request of the driver's own", req(0x4607, &m), -EINVAL);
}

static void test_proc_and_minors(void) {
    char text[256];
    int fd = open("/proc/fb", O_RDONLY);
    int n = fd >= 0 ? (int)read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) close(fd);
    /* A failed open or read ends the text at index 0, so the comparison sees an empty string and
       fails cleanly. */
    text[n > 0 ? n : 0] = 0;
    CHECK_STR("/proc/fb", text, "0 test 640x480-8\n");
    errno = 0;
    /* ENODEV tells an empty slot from a missing device node, which would give ENOENT. 37 / 32
       gives slot 1. */
    CHECK("minor 37 reaches empty slot 1", open("/dev/fb37", O_RDWR) < 0 && errno == ENODEV);
    CHECK("minor 1 is empty", open("/dev/fb1", O_RDWR) < 0 && errno == ENODEV);
}

/* After all that the console still draws: text written to it reaches the screen memory. */
static void test_console_still_draws(void) {
    int tty = open("/dev/tty1", O_WRONLY);
    CHECK("console opens", tty >= 0);
    unsigned char* before = malloc(fix.mem_len);
    unsigned char* after = malloc(fix.mem_len);
    lseek(fb, 0, SEEK_SET);
    read(fb, before, fix.mem_len);
    write(tty, "\033[2J\033[Hstill drawing\n", 21);
    lseek(fb, 0, SEEK_SET);
    read(fb, after, fix.mem_len);
    /* One byte a pixel makes the visible screen 640 * 480 bytes; memory beyond it is left out of
       the comparison. */
    CHECK("the screen changed", memcmp(before, after, 640 * 480) != 0);
    close(tty);
    free(before);
    free(after);
}

int main(void) {
    fb = open("/dev/fb0", O_RDWR);
    CHECK("open /dev/fb0", fb >= 0);
    if (fb < 0) return tt_done();
    test_records();
    test_read_write();
    test_modes();
    test_colour_maps();
    test_console_map_and_blank();
    test_proc_and_minors();
    test_console_still_draws();
    close(fb);
    return tt_done();
}
