/* The console screen devices and selection: /dev/vcs* and /dev/vcsa* read back what was
   written to a console and change it when written; a selection copies a region that a paste
   puts into the console's input. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <tavektest.h>
#include <unistd.h>

/* Writes text and escape sequences to the first console and compares the screen as /dev/vcs1 and
   /dev/vcsa1 show it, then goes the other way and changes the screen through those devices.
   Selections are checked twice: by the attributes of the highlighted cells, and by pasting and
   reading the text back as console input. The descriptor and the screen size are shared by all the
   helpers. The size is read from the device header in screen_devices, which therefore has to run
   before the other tests. */
#define TTY_GET_ATTR 0x402c7413
#define TTY_SET_ATTR 0x802c7414
#define CONSOLE_CONTROL 0x541c

/* row_text and the cell offsets depend on cols, which is 0 until screen_devices has read the
   header. */
static int tty, cols, rows;

static void say(const char* text) { write(tty, text, strlen(text)); }

/* A failed open or seek gives a negative errno, a failed read plain -1. Each call opens the device
   anew, so no position carries over from an earlier one. */
static int pread_at(const char* dev, long pos, unsigned char* buf, int len) {
    int fd = open(dev, O_RDWR);
    if (fd < 0) return -errno;
    int n = lseek(fd, pos, SEEK_SET) < 0 ? -errno : (int)read(fd, buf, len);
    close(fd);
    return n;
}

static int pwrite_at(const char* dev, long pos, const void* buf, int len) {
    int fd = open(dev, O_RDWR);
    if (fd < 0) return -errno;
    int n = lseek(fd, pos, SEEK_SET) < 0 ? -errno : (int)write(fd, buf, len);
    close(fd);
    return n < 0 ? -errno : n;
}

/* Row r of console 1 as text, trailing blanks cut. */
static const char* row_text(int r) {
    /* Static, so the next call overwrites the returned text. The width comes from one header byte,
       at most 255, which leaves room for the terminator. */
    static char line[256];
    /* This device has no header and one byte per cell, so row r starts at r * cols. */
    int n = pread_at("/dev/vcs1", (long)r * cols, (unsigned char*)line, cols);
    if (n < 0) n = 0;
    line[n] = 0;
    while (n > 0 && line[n - 1] == ' ') line[--n] = 0;
    return line;
}

/* Skips the 4-byte header; each cell is an attribute byte followed by its glyph, so cell 5 starts
   at byte 14. Gives -1 when the cell cannot be read, which equals no real attribute. */
static int attr_at(const char* dev, int cell) {
    unsigned char b[2];
    return pread_at(dev, 4 + 2L * cell, b, 2) == 2 ? b[0] : -1;
}

/* The selection request: subcode 2 and five unaligned 16-bit values. */
static int select_region(int xs, int ys, int xe, int ye, int mode) {
    unsigned char req[11];
    unsigned short v[5] = {(unsigned short)xs, (unsigned short)ys, (unsigned short)xe,
                           (unsigned short)ye, (unsigned short)mode};
    req[0] = 2;
    /* The values start at byte 1, an odd address for 16-bit data, hence the copy. Columns and rows
       count from 1. */
    memcpy(req + 1, v, sizeof v);
    return ioctl(tty, CONSOLE_CONTROL, req) < 0 ? -errno : 0;
}

static int paste(void) {
    char code = 3;
    return ioctl(tty, CONSOLE_CONTROL, &code);
}

/* Whatever input is waiting on the console, up to len bytes. */
static int input(char* buf, int len) {
    /* Stops once 200 ms pass without input. The terminator goes after the last byte, so the buffer
       must hold len + 1. */
    int have = 0;
    struct pollfd p = {tty, POLLIN, 0};
    while (have < len && poll(&p, 1, 200) > 0) {
        int n = (int)read(tty, buf + have, len - have);
        if (n <= 0) break;
        have += n;
    }
    buf[have] = 0;
    return have;
}

static void raw_input(void) {
    unsigned char t[44];
    ioctl(tty, TTY_GET_ATTR, t);
    unsigned lflag;
    memcpy(&lflag, t + 12, 4);
    /* A paste without a newline would not be readable in line mode, and echo would alter the very
       cells the tests look at. */
    lflag &= ~(0x100u | 0x8u); /* no line editing, no echo */
    memcpy(t + 12, &lflag, 4);
    ioctl(tty, TTY_SET_ATTR, t);
}

static void screen_devices(void) {
    unsigned char h[4];
    CHECK_INT("the header", pread_at("/dev/vcsa1", 0, h, 4), 4);
    rows = h[0];
    cols = h[1];
    CHECK("rows and columns", rows >= 2 && cols >= 20);
    say("\033[H\033[2Jhello world\r\nsecond");
    CHECK_STR("the text reads back", row_text(0), "hello world");
    CHECK_STR("row by row", row_text(1), "second");
    unsigned char fg[5];
    CHECK("the foreground device shows the same",
          pread_at("/dev/vcs", 0, fg, 5) == 5 && !memcmp(fg, "hello", 5));
    CHECK_INT("header cursor column", pread_at("/dev/vcsa1", 2, h, 4), 4);
    /* The cursor stands behind "second" in the second row: column 6, row 1, both from 0. Byte 2 of
       this read is cell 0's attribute, kept as the plain one. */
    CHECK("cursor column, row, then cell 0", h[0] == 6 && h[1] == 1 && h[3] == 'h');
    int plain = h[2];
    /* An odd position starts in the middle of a cell, so the bytes come as glyph, then the next
       cell's attribute. */
    CHECK_INT("from position 5 the glyph of cell 0 first", pread_at("/dev/vcsa1", 5, h, 2), 2);
    CHECK("then cell 1's attribute", h[0] == 'h' && h[1] == plain);
    int fd = open("/dev/vcsa1", O_RDONLY);
    long size = lseek(fd, 0, SEEK_END);
    /* On a screen of 25 rows and 80 columns this is 4 + 2 * 25 * 80 = 4004. */
    CHECK_INT("the attribute file's size", size, 4L + 2L * rows * cols);
    unsigned char b;
    CHECK_INT("nothing past the end", read(fd, &b, 1), 0);
    errno = 0;
    CHECK("no seek beyond the size", lseek(fd, size + 1, SEEK_SET) == -1 && errno == EINVAL);
    errno = 0;
    CHECK("nor before the start", lseek(fd, -1, SEEK_SET) == -1 && errno == EINVAL);
    errno = 0;
    CHECK("nor from an unknown origin", lseek(fd, 0, 3) == -1 && errno == EINVAL);
    close(fd);

    say("\033[1;31mR\033[0m");
    /* The R follows the six letters of "second" in row 1, hence cell cols + 6. */
    CHECK("output attributes show in the cells", attr_at("/dev/vcsa1", cols + 6) != plain);

    CHECK_INT("a text write", pwrite_at("/dev/vcs1", 2L * cols, "XYZ", 3), 3);
    CHECK_STR("changes the screen", row_text(2), "XYZ");
    /* Escape positions count from 1, so 3;3 is the third cell of row 2, where the Z was. */
    say("\033[3;3Hq");
    CHECK_STR("which is the console's own", row_text(2), "XYq");
    unsigned char a = 0x1e;
    CHECK_INT("one byte at position 4", pwrite_at("/dev/vcsa1", 4, &a, 1), 1);
    CHECK("changes cell 0's attribute", attr_at("/dev/vcsa1", 0) == 0x1e);
    CHECK_STR("and keeps its glyph", row_text(0), "hello world");
    unsigned char cell[2] = {(unsigned char)plain, 'J'};
    CHECK_INT("a whole cell", pwrite_at("/dev/vcsa1", 4, cell, 2), 2);
    CHECK("attribute and glyph", attr_at("/dev/vcsa1", 0) == plain && !strcmp(row_text(0), "Jello world"));

    unsigned char xy[2] = {10, 3};
    /* Column 10, row 3, from 0: the Z printed next has ten blanks before it. */
    CHECK_INT("the header of a numbered console", pwrite_at("/dev/vcsa1", 2, xy, 2), 2);
    say("Z");
    CHECK_STR("moves its cursor", row_text(3), "          Z");
    unsigned char other[2] = {20, 5};
    CHECK_INT("the foreground device's header", pwrite_at("/dev/vcsa", 2, other, 2), 2);
    /* The write is accepted, but the cursor stays at column 11, one past the Z. */
    CHECK("does not", pread_at("/dev/vcsa1", 2, h, 2) == 2 && h[0] == 11 && h[1] == 3);
    unsigned char junk[8];
    errno = 0;
    CHECK("a write at the end writes nothing",
          pwrite_at("/dev/vcs1", (long)rows * cols, junk, 1) == 0);

    static const char* const missing[] = {"/dev/vcs64", "/dev/vcsa65", "/dev/vcs9"};
    for (unsigned i = 0; i < sizeof missing / sizeof missing[0]; i++) {
        errno = 0;
        /* ENXIO instead of ENOENT: the node is there, but no console stands behind it. */
        CHECK("consoles that do not exist", open(missing[i], O_RDONLY) == -1 && errno == ENXIO);
    }
    CHECK("reading into the kernel", pread_at("/dev/vcs1", 0, (unsigned char*)0xc0000000, 4) == -1);
}

static void selection(void) {
    char buf[512];
    raw_input();
    /* Discards input left from before, which would otherwise be taken for the first paste. */
    input(buf, sizeof buf - 1);
    say("\033[H\033[2Jhello world\r\nword_one two");
    int plain = attr_at("/dev/vcsa1", 0);

    CHECK_INT("select characters", select_region(1, 1, 5, 1, 0), 0);
    /* Columns 1 to 5 inclusive are cells 0 to 4, so cell 5 is the first that must stay plain. */
    CHECK("the region is inverted", attr_at("/dev/vcsa1", 0) != plain &&
                                        attr_at("/dev/vcsa1", 4) != plain &&
                                        attr_at("/dev/vcsa1", 5) == plain);
    CHECK_INT("paste", paste(), 0);
    CHECK("the text arrives as input", input(buf, sizeof buf - 1) == 5 && !strcmp(buf, "hello"));
    CHECK_INT("extend to the right", select_region(1, 1, 7, 1, 0), 0);
    /* Cell 0 was inverted already; inverting the whole region again would turn it back to plain. */
    CHECK("only the new cells change", attr_at("/dev/vcsa1", 6) != plain && attr_at("/dev/vcsa1", 0) != plain);
    CHECK_INT("clear", select_region(1, 1, 1, 1, 4), 0);
    CHECK("the highlight goes", attr_at("/dev/vcsa1", 0) == plain && attr_at("/dev/vcsa1", 6) == plain);
    paste();
    /* Clearing removes the highlight only. The copied text is kept apart from it and can still be
       pasted. */
    CHECK("the text outlives it", input(buf, sizeof buf - 1) == 7 && !strcmp(buf, "hello w"));

    CHECK_INT("select a word", select_region(4, 2, 4, 2, 1), 0);
    paste();
    /* The comma expression refills buf before it is compared. */
    CHECK_STR("words include the underscore", (input(buf, sizeof buf - 1), buf), "word_one");
    CHECK_INT("select a line", select_region(3, 1, 3, 1, 2), 0);
    paste();
    CHECK_STR("its trailing blanks become one end of line", (input(buf, sizeof buf - 1), buf), "hello world\n");
    CHECK_INT("past the screen", select_region(1, 2, 500, 900, 0), 0);
    paste();
    input(buf, sizeof buf - 1);
    /* Both end coordinates lie far outside, and the selection then runs to the end of the screen,
       closing with an end of line. */
    CHECK("is clamped to the last row and column",
          !strncmp(buf, "word_one two\n", 13) && buf[strlen(buf) - 1] == '\n');
    CHECK_INT("a word on a blank row", select_region(1, 5, 1, 5, 1), 0);
    paste();
    CHECK_STR("is the blank row: an empty line", (input(buf, sizeof buf - 1), buf), "\n");
    CHECK_INT("(0, 0) is the last cell", select_region(0, 0, 0, 0, 0), 0);
    paste();
    CHECK_STR("a blank at a row's end", (input(buf, sizeof buf - 1), buf), "\n");
    select_region(1, 1, 1, 1, 4);

    CHECK_INT("the pointer", select_region(2, 1, 2, 1, 3), 0);
    CHECK("marks one cell", attr_at("/dev/vcsa1", 1) != plain && attr_at("/dev/vcsa1", 0) == plain);
    select_region(1, 1, 1, 1, 4);
    CHECK("clearing takes it away", attr_at("/dev/vcsa1", 1) == plain);

    /* Modes 0 to 4 are the ones used above; 5 is the first beyond them. */
    CHECK_INT("an unknown mode", select_region(1, 1, 2, 1, 5), -EINVAL);
    CHECK_INT("a mouse event without reporting", select_region(1, 1, 2, 1, 17), -EINVAL);
    say("\033[?1000h");
    CHECK_INT("a mouse event", select_region(3, 4, 3, 4, 17), 0);
    int n = input(buf, sizeof buf - 1);
    /* The last three bytes are offset by 32: 33 is 32 + 1, 35 stands for column 3 and 36 for row
       4. */
    CHECK("is reported, not selected",
          n == 6 && !memcmp(buf, "\033[M", 3) && buf[3] == 33 && buf[4] == 35 && buf[5] == 36);
    /* Turned off again so that later mouse events are not reported as input. */
    say("\033[?1000l");
    CHECK("a request outside the program", ioctl(tty, CONSOLE_CONTROL, (void*)0xc0000000) == -1);
}

/* A resize replaces the buffer the highlight was drawn in: the highlight must come off the
   old cells, and no cell of the new screen may be left or made inverted. */
static void selection_cleared_by_resize(void) {
    unsigned short small[3] = {(unsigned short)rows, 40, 0}, back[3] = {(unsigned short)rows,
                                                                      (unsigned short)cols, 0};
    say("\033[H\033[2J");
    int plain = attr_at("/dev/vcsa1", 0);
    CHECK_INT("select row 3", select_region(1, 3, cols, 3, 0), 0);
    CHECK("it is highlighted", attr_at("/dev/vcsa1", 2 * cols) != plain);
    int fd = open("/dev/vcs1", O_RDWR);
    /* On 25 rows of 80 columns this is position 1010, inside the old 2000 cells but past the 1000
       of the new screen. */
    lseek(fd, 40L * rows + 10, SEEK_SET);
    CHECK_INT("resize to 40 columns", ioctl(tty, 0x5609, small), 0);
    char c = 'x';
    CHECK_INT("a position past the new size reads nothing", read(fd, &c, 1), 0);
    errno = 0;
    /* Beyond the end a write fails with EINVAL, unlike one exactly at the end, which writes 0
       bytes. */
    CHECK("and cannot be written", write(fd, &c, 1) == -1 && errno == EINVAL);
    close(fd);
    int same = 1;
    /* Walks the cells with the new width, because cols still holds the old one. A cell that cannot
       be read gives -1 and fails too. */
    for (int c = 0; c < 40 * rows; c++) same &= attr_at("/dev/vcsa1", c) == plain;
    CHECK("no cell of the new screen is inverted", same);
    /* If the selection were still remembered, this clear would invert cells at its old place in
       the new buffer. */
    CHECK_INT("a clear afterwards", select_region(1, 1, 1, 1, 4), 0);
    for (int c = 0; c < 40 * rows; c++) same &= attr_at("/dev/vcsa1", c) == plain;
    CHECK("inverts nothing either", same);
    /* Restores the width that cols still describes. */
    CHECK_INT("and back", ioctl(tty, 0x5609, back), 0);
}

int main(void) {
    tty = open("/dev/tty1", O_RDWR | O_NOCTTY);
    CHECK("the first console opens", tty >= 0);
    /* Must come first: it sets rows and cols, which the two tests after it use. */
    screen_devices();
    selection();
    selection_cleared_by_resize();
    return tt_done();
}
