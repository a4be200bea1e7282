// Console drivers, switching and blanking: binding a driver, bringing consoles to the
// front, blanking and unblanking, and the private settings that drive them.
#include "tty_fixture.h"
#include <tavek/console_struct.h>
#include <tavek/vt.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Hands consoles to a stand-alone driver whose operations mostly just count their calls in one
// shared record, so a test can tell when a console is taken over, shown, blanked or given up. The
// first test clears the record and then reads running totals, so its steps depend on their order:
// create, take over, switch, blank, unblank, switch back, give up, destroy. The other two tests
// leave this driver aside. One resizes a console through its open tty, and the other writes kernel
// messages into console 0's buffer.
struct recorded {
    int inits, deinits, switches, blanks[6], putcs;
} rec;

const char* rec_startup() { return "recording device"; }
// A null name is a refusal: take_over_console must then leave the driver map entry empty and not
// go on to con_init.
const char* rec_refusing_startup() { return nullptr; }
void rec_init(virtual_console* vc, int) {
    rec.inits++;
    vc->vc_can_do_color = 0;
    vc->vc_cols = 80;
    vc->vc_rows = 25;
}
void rec_deinit(virtual_console*) { rec.deinits++; }
void rec_clear(virtual_console*, int, int, int, int) {}
void rec_putc(virtual_console*, int, int, int) {}
void rec_putcs(virtual_console*, const u16*, int, int, int) { rec.putcs++; }
void rec_cursor(virtual_console*, int) {}
int rec_scroll(virtual_console*, int, int, int, int) { return 0; }
void rec_bmove(virtual_console*, int, int, int, int, int, int) {}
// The result 1 goes with the redraw the test expects after a switch, seen as at least one
// rec_putcs call.
int rec_switch(virtual_console*) {
    rec.switches++;
    return 1;
}
int rec_blank(virtual_console*, int mode) {
    // Modes -1 to 4 are stored one slot up, so mode 0 counts in blanks[1] and mode 1 in blanks[2].
    // Other modes are not counted, which keeps the index inside the six slots.
    if (mode >= -1 && mode <= 4) rec.blanks[mode + 1]++;
    return 0;
}
int rec_font(virtual_console*, console_font_op*) { return 0; }
int rec_set_palette(virtual_console*, const u8*) { return 0; }
int rec_scrolldelta(virtual_console*, int) { return 0; }

// The two drivers differ in their startup function alone, so a different outcome can come from
// nothing else in the table.
constexpr console_switch with_startup(const char* (*startup)()) {
    return {.con_startup = startup, .con_init = rec_init, .con_deinit = rec_deinit,
            .con_clear = rec_clear, .con_putc = rec_putc, .con_putcs = rec_putcs,
            .con_cursor = rec_cursor, .con_scroll = rec_scroll, .con_bmove = rec_bmove,
            .con_switch = rec_switch, .con_blank = rec_blank, .con_font = rec_font,
            .con_set_palette = rec_set_palette, .con_scrolldelta = rec_scrolldelta};
}
constexpr console_switch recording = with_startup(rec_startup);
constexpr console_switch refusing = with_startup(rec_refusing_startup);

}

KTEST(vt_switch, take_over_switch_and_blank) {
    ktty_setup();
    KT_EXPECT(vc_is_allocated(0));
    KT_EXPECT_EQ(vc_create(63), -ENXIO);
    KT_EXPECT_EQ(vc_create(5), 0);
    memset(&rec, 0, sizeof rec);
    take_over_console(&refusing, 5, 5, 0);
    KT_EXPECT(console_driver_map[5] == nullptr);
    KT_EXPECT_EQ(rec.inits, 0);
    take_over_console(&recording, 5, 5, 0);
    KT_EXPECT(virtual_consoles[5]->vc_sw == &recording);
    KT_EXPECT_EQ(rec.inits, 1);
    // The recording driver is monochrome: the complement mask and cells follow.
    KT_EXPECT_EQ(virtual_consoles[5]->vc_complement_mask, 0x0800);

    // A switch brings console 5 to the front and draws its buffer.
    vt_request_switch(5);
    KT_EXPECT_EQ(fg_console, 5);
    KT_EXPECT(display_foreground == virtual_consoles[5]);
    KT_EXPECT_EQ(previous_console, 0);
    // These are lower bounds, because the test does not fix how often a switch calls the driver.
    KT_EXPECT(rec.switches >= 1);
    KT_EXPECT(rec.putcs >= 1);

    // Blanking asks the driver to blank; unblanking to show again.
    console_blank_now(0);
    KT_EXPECT_EQ(screen_blanked, 6);
    // Slot 2 is mode 1: blanking reached the driver exactly once.
    KT_EXPECT_EQ(rec.blanks[2], 1);
    unblank_screen();
    KT_EXPECT_EQ(screen_blanked, 0);
    KT_EXPECT_EQ(rec.blanks[1], 1);

    // ESC [ 9 ; 0 ] stops blanking altogether.
    int saved_interval = blank_interval;
    // Tty minors run one ahead of console indexes: minor 6 is console 5, and minor 8 below is
    // console 7.
    ktty_file c(mkdev(4, 6), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KT_EXPECT_EQ(c.open(), 0);
    c.write("\033[9;0]");
    KT_EXPECT_EQ(blank_interval, 0);
    // The interval is a global, so the value changed through this one console is put back for
    // whatever runs next.
    blank_interval = saved_interval;
    c.close();

    // Console 0 returns to the front before console 5 loses its driver and is destroyed, so the
    // foreground is not the console being torn down.
    vt_request_switch(0);
    KT_EXPECT_EQ(fg_console, 0);
    KT_EXPECT_EQ(previous_console, 5);
    give_up_console(&recording);
    KT_EXPECT(console_driver_map[5] == nullptr);
    vc_destroy(5);
    KT_EXPECT(!vc_is_allocated(5));
    // The total covers both give_up_console and vc_destroy: whichever calls con_deinit, the other
    // must not call it again.
    KT_EXPECT_EQ(rec.deinits, 1);
}

KTEST(vt_switch, resize_keeps_the_bottom_rows_and_signals_once) {
    ktty_setup();
    ktty_file c(mkdev(4, 8), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KT_EXPECT_EQ(c.open(), 0);
    struct termios tp = *c.t()->termios;
    tp.c_oflag &= ~OPOST;
    tty_change_termios(c.t(), &tp);
    virtual_console* vc = virtual_consoles[7];
    // Marks the last and the first row to show which end survives. Shrinking from 25 rows to 10
    // moves row 24 to row 9, so the 'b' is expected at cell 9 * 100 = 900.
    c.write("\033[25;1Hbottom\033[1;1Htop");
    KT_EXPECT_EQ(vc_resize(10, 100, 7, 7), 0);
    // Taken after the resize, since a new size may bring a new buffer.
    const u16* cells = reinterpret_cast<const u16*>(vc->vc_origin);
    KT_EXPECT_EQ(vc->vc_cols, 100u);
    KT_EXPECT_EQ(cells[9 * 100] & 0xff, 'b');
    // Column 99 did not exist at 80 columns, so the widened part of the row must have been filled
    // with blanks.
    KT_EXPECT_EQ(cells[9 * 100 + 99] & 0xff, ' ');
    KT_EXPECT(vc->vc_y < 10);
    KT_EXPECT_EQ(c.t()->winsize.ws_row, 10);
    // The same size again changes nothing.
    u16* before = vc->vc_screenbuf;
    KT_EXPECT_EQ(vc_resize(10, 100, 7, 7), 0);
    KT_EXPECT(vc->vc_screenbuf == before);
    KT_EXPECT_EQ(vc_resize(25, 80, 7, 7), 0);
    c.close();
    vc_destroy(7);
}

KTEST(vt_switch, kernel_messages_go_straight_into_the_buffer) {
    ktty_setup();
    KT_EXPECT_EQ(fg_console, 0);
    virtual_console* vc = virtual_consoles[0];
    const u16* cells = reinterpret_cast<const u16*>(vc->vc_origin);
    vc_goto(vc, 0, 3);
    // The 14 bytes put "msg" in columns 0 to 2 of row 3 and ESC in column 3. The line feed also
    // returns to column 0, so "ab" starts row 4. Then \r and 'X' replace 'a', and \b and 'Y'
    // replace 'X', which leaves "Yb" with the cursor on column 1.
    vt_console_write(nullptr, "msg\x1b[1m\nab\rX\bY", 14);
    // No escape sequences: ESC is stored as it stands.
    KT_EXPECT_EQ(cells[3 * 80 + 3] & 0xff, 0x1b);
    KT_EXPECT_EQ(cells[4 * 80] & 0xff, 'Y');
    KT_EXPECT_EQ(cells[4 * 80 + 1] & 0xff, 'b');
    KT_EXPECT_EQ(vc->vc_y, 4u);
    KT_EXPECT_EQ(vc->vc_x, 1u);
    // A full row leaves a pending wrap; the next byte starts the next row.
    vc_goto(vc, 78, 6);
    vt_console_write(nullptr, "abc", 3);
    KT_EXPECT_EQ(cells[6 * 80 + 79] & 0xff, 'b');
    KT_EXPECT_EQ(cells[7 * 80] & 0xff, 'c');
    KT_EXPECT_EQ(vc->vc_y, 7u);
    // Sizes whose buffer cannot be had are refused without touching a console.
    KT_EXPECT_EQ(vc_resize(0x10000, 0x10000, 0, 0), -EINVAL);
    // 0x10000 by 0x10000 is 2^32 cells, a product that wraps to 0 in 32 bits, so the size has to
    // be refused before it is used.
    KT_EXPECT_EQ(vc->vc_cols, 80u);
}
