// The console parser and screen buffer: sequences written to a console through its tty, the
// buffer read back. Each case's input and screen are printed for tests/tty/vt-oracle.py,
// which compares them with an independent terminal; the replies are checked here exactly.
#include "tty_fixture.h"
#include <tavek/console_struct.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

struct screen_case {
    const char* name;
    const char* input;
};

constexpr screen_case screen_cases[] = {
    {"text-and-newlines", "hello\r\nworld\r\n\r\nend"},
    {"cursor-moves", "abc\033[2;5HX\033[H\033[1B\033[3CY\033[5;1H\033[2AZ\033[10G!"},
    {"erase-in-line", "line1\r\nline2 more\r\nline3\033[2;4H\033[K\033[3;3H\033[1K"},
    {"erase-in-display", "aaaa\r\nbbbb\r\ncccc\r\ndddd\033[2;3H\033[J\033[1;2H\033[1J"},
    {"erase-all", "junk\r\nmore\033[2J\033[3;3Hx"},
    {"insert-and-delete-cells", "abcdefgh\033[1;3H\033[2@\033[2;1Habcdefgh\033[2;2H\033[3P"},
    {"erase-cells", "abcdefgh\033[1;2H\033[3X"},
    {"insert-and-delete-lines", "1\r\n2\r\n3\r\n4\r\n5\033[2;1H\033[2L\033[5;1H\033[1M"},
    {"scroll-region", "\033[2;4r\033[4;1Ha\nb\nc\nd\033[1;1Htop\033[10;1Hbelow"},
    {"scroll-whole-screen", "01\r\n02\r\n03\r\n04\r\n05\r\n06\r\n07\r\n08\r\n09\r\n10\r\n11\r\n"
                            "12\r\n13\r\n14\r\n15\r\n16\r\n17\r\n18\r\n19\r\n20\r\n21\r\n22\r\n"
                            "23\r\n24\r\n25\r\n26\r\n27\r\n28"},
    {"auto-wrap", "0123456789012345678901234567890123456789012345678901234567890123456789"
                  "0123456789ABCDE"},
    {"wrap-cancelled-by-cr", "\033[1;80HX\rY"},
    {"tabs", "\ta\tb\r\n1234567\tc\033[3;1H\033[3g\tz"},
    {"tab-stop-set", "\033[3g\033[1;5H\033H\r\tq"},
    {"backspace-and-return", "abcd\b\bX\rY\b\bZ"},
    {"index-and-reverse-index", "top\033[25;1Hbottom\033D\033[1;1H\033Mnew"},
    {"save-and-restore-cursor", "\033[3;4Hsaved\0337\033[10;10Hother\0338!"},
    {"column-and-row-absolute", "\033[7dX\033[20GY"},
    {"origin-mode", "\033[5;10r\033[?6h\033[1;1Hfirst\033[?6l\033[1;1Hhome"},
};

struct console_file : ktty_file {
    console_file() : ktty_file(mkdev(4, 2), O_RDWR | O_NOCTTY | O_NONBLOCK) {}
    virtual_console* vc() {
        return virtual_consoles[static_cast<vt_state*>(t()->driver_data)->vc_num];
    }
    // The console tty's output goes through the line discipline's output processing, which
    // the sequences must pass unchanged.
    void raw_output() {
        struct termios tp = *t()->termios;
        tp.c_oflag &= ~OPOST;
        tty_change_termios(t(), &tp);
    }
    void put(const char* s) { write(s, strlen(s)); }
};

void print_hex(const char* s) {
    char line[200];
    int n = 0;
    for (; *s; s++) {
        n += snprintf(line + n, sizeof line - n, "%02x", u8(*s));
        if (n > 180) {
            line[n] = 0;
            printk("vt-input %s\n", line);
            n = 0;
        }
    }
    line[n] = 0;
    if (n) printk("vt-input %s\n", line);
}

void print_screen(virtual_console* vc) {
    char row[100];
    const u16* cells = reinterpret_cast<const u16*>(vc->vc_origin);
    for (unsigned y = 0; y < vc->vc_rows; y++) {
        for (unsigned x = 0; x < vc->vc_cols; x++) {
            u8 g = u8(cells[y * vc->vc_cols + x]);
            row[x] = g >= 32 && g < 127 ? char(g) : '?';
        }
        row[vc->vc_cols] = 0;
        printk("vt-row %02u |%s|\n", y, row);
    }
    printk("vt-cursor %u %u %u\n", vc->vc_x, vc->vc_y, unsigned(vc->vc_need_wrap));
}

}

KTEST(vt_screen, screens_for_the_oracle) {
    ktty_setup();
    console_file c;
    KT_EXPECT_EQ(c.open(), 0);
    c.raw_output();
    KT_EXPECT_EQ(c.vc()->vc_cols, 80u);
    KT_EXPECT_EQ(c.vc()->vc_rows, 25u);
    for (const screen_case& sc : screen_cases) {
        c.put("\033c");
        c.put(sc.input);
        printk("vt-case %s\n", sc.name);
        print_hex(sc.input);
        print_screen(c.vc());
        printk("vt-end\n");
    }
    c.close();
}

KTEST(vt_screen, replies_are_exact) {
    ktty_setup();
    console_file c;
    KT_EXPECT_EQ(c.open(), 0);
    c.raw_output();
    struct reply_case {
        const char* input;
        const char* reply;
    } cases[] = {
        {"\033c\033[5;10H\033[6n", "\033[5;10R"},
        {"\033c\033[c", "\033[?6c"},
        {"\033c\033Z", "\033[?6c"},
        {"\033c\033[5n", "\033[0n"},
        // In origin mode the region's top is added to the row once more.
        {"\033c\033[3;6r\033[?6h\033[2;2H\033[6n", "\033[6;2R"},
    };
    for (const reply_case& rc : cases) {
        tty* t = c.t();
        t->flip.count = 0;
        t->flip.char_buf_ptr = t->flip.char_buf + (t->flip.buf_num ? TTY_FLIPBUF_SIZE : 0);
        t->flip.flag_buf_ptr = t->flip.flag_buf + (t->flip.buf_num ? TTY_FLIPBUF_SIZE : 0);
        u8* start = t->flip.char_buf_ptr;
        c.put(rc.input);
        char got[32] = {};
        int n = t->flip.count < 31 ? t->flip.count : 31;
        memcpy(got, start, n);
        KT_EXPECT_STREQ(got, rc.reply);
        t->flip.count = 0;
    }
    c.close();
}

KTEST(vt_screen, parser_edge_cases) {
    ktty_setup();
    console_file c;
    KT_EXPECT_EQ(c.open(), 0);
    c.raw_output();
    virtual_console* vc = c.vc();
    const u16* cells = reinterpret_cast<const u16*>(vc->vc_origin);
    // A bad region is ignored; a good one homes the cursor.
    c.put("\033c\033[3;3H\033[10;5r");
    KT_EXPECT_EQ(vc->vc_top, 0u);
    KT_EXPECT_EQ(vc->vc_bottom, 25u);
    c.put("\033[5;10r");
    KT_EXPECT_EQ(vc->vc_top, 4u);
    KT_EXPECT_EQ(vc->vc_bottom, 10u);
    KT_EXPECT_EQ(vc->vc_y, 0u);
    // Parameters beyond the sixteenth merge into the last one and nothing overruns.
    c.put("\033c\033[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19m");
    KT_EXPECT_EQ(vc->vc_npar, 15u);
    c.put("\033[99999999999999999999999999H");
    KT_EXPECT(vc->vc_y < vc->vc_rows);
    // UTF-8: a broken sequence is dropped and the next byte shown; a lone continuation
    // byte shows nothing.
    c.put("\033c\033%G\xe2" "A\x80" "B");
    KT_EXPECT_EQ(cells[0] & 0xff, 'A');
    KT_EXPECT_EQ(cells[1] & 0xff, 'B');
    KT_EXPECT_EQ(vc->vc_x, 2u);
    // With display controls on, 0x01 is a glyph and ESC still starts a sequence.
    c.put("\033c\033[11m\x01\033[1;5Hq");
    KT_EXPECT_EQ(cells[0] & 0xff, 1);
    KT_EXPECT_EQ(cells[4] & 0xff, 'q');
    // The palette sequence sets entry 1 to pure red; ESC ] R gives the default back.
    c.put("\033c\033]P1ff0000");
    KT_EXPECT_EQ(vc->vc_palette[3], 0xff);
    KT_EXPECT_EQ(vc->vc_palette[4], 0);
    c.put("\033]R");
    KT_EXPECT_EQ(vc->vc_palette[3], 0xaa);
    // Cursor type and visibility.
    c.put("\033[?25l");
    KT_EXPECT_EQ(vc->vc_deccm, 0u);
    c.put("\033[?25h\033[?3;4;5c");
    KT_EXPECT_EQ(vc->vc_cursor_type, 3u | (4u << 8) | (5u << 16));
    c.put("\033[?0c");
    KT_EXPECT_EQ(vc->vc_cursor_type, 2u);
    // Attributes: reverse swaps the colours of the default rendition, bold sets intensity.
    c.put("\033c\033[7mR\033[0m\033[1;31mB");
    KT_EXPECT_EQ(cells[0] >> 8, 0x70);
    KT_EXPECT_EQ(cells[1] >> 8, 0x0c);
    // ESC E is a new line: carriage return, then line feed. (The oracle takes it as a line
    // feed alone, so it is checked here.)
    c.put("\033cab\033Ecd");
    KT_EXPECT_EQ(vc->vc_x, 2u);
    KT_EXPECT_EQ(vc->vc_y, 1u);
    KT_EXPECT_EQ(cells[80] & 0xff, 'c');
    // Clearing every tab stop sends a tab to the last column.
    c.put("\033c\033[3g\t");
    KT_EXPECT_EQ(vc->vc_x, 79u);
    c.close();
}
