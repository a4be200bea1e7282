// Console font requests: checks on fonts loaded and asked for, the height found from old-style
// glyph data, the copies through the driver, and the font ioctls.
#include "tty_fixture.h"
#include <tavek/console_struct.h>
#include <tavek/vt.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// This is a zero-based console index, one less than the terminal's minor number, so the ioctl test
// reaches console 9 by opening minor 10.
constexpr unsigned FONT_CONSOLE = 9;
// This bit goes in the flags field of a request. Together with a height of 0 it asks for the
// height to be worked out from the glyph data.
constexpr u32 OLD = 0x80000000u;

// A driver keeping one font; `report` lets a test make it answer with sizes of its own.
struct kept_font {
    // Every entry to kept_font_op raises `calls`, even for an operation it rejects, so a count of
    // 0 proves that a request was stopped before the driver.
    u32 width, height, count, flags, calls;
    console_font_op report;
    // While this is set, a get answers with the sizes in `report` and copies no glyphs, so
    // `report` may claim more data than any buffer here has.
    bool lie;
    // Room for 512 glyphs of 32 rows and 4 bytes a row, 65536 bytes in all. Each glyph takes 32
    // rows whatever its real height.
    u8 glyphs[512 * 32 * 4];
} kept;
u8 user_glyphs[512 * 32 * 4];

int kept_font_op(virtual_console*, console_font_op* op) {
    kept.calls++;
    if (op->op == FONT_OP_SET) {
        kept.width = op->width;
        kept.height = op->height;
        kept.count = op->charcount;
        kept.flags = op->flags;
        // The row width is rounded up to whole bytes, so 256 glyphs 8 pixels wide take 1 * 32 *
        // 256 = 8192 bytes. Nothing is bounded here: the copy relies on the request layer having
        // held the width to 32 and the count to 512.
        memcpy(kept.glyphs, op->data, (op->width + 7) / 8 * 32 * op->charcount);
        return 0;
    }
    if (op->op == FONT_OP_GET) {
        if (kept.lie) {
            op->width = kept.report.width;
            op->height = kept.report.height;
            op->charcount = kept.report.charcount;
            return 0;
        }
        op->width = kept.width;
        op->height = kept.height;
        op->charcount = kept.count;
        // A null data pointer makes this a query for sizes only.
        if (op->data) memcpy(op->data, kept.glyphs, (kept.width + 7) / 8 * 32 * kept.count);
        return 0;
    }
    // Set-default succeeds without touching the kept font, so only the call count shows that it
    // arrived. A copy request falls through to -ENOSYS, which tells a test that the driver itself
    // answered.
    return op->op == FONT_OP_SET_DEFAULT ? 0 : -ENOSYS;
}

const char* kept_startup() { return "font keeper"; }
void kept_init(virtual_console* vc, int) {
    vc->vc_can_do_color = 1;
    vc->vc_cols = 80;
    vc->vc_rows = 25;
}
void kept_deinit(virtual_console*) {}
void kept_clear(virtual_console*, int, int, int, int) {}
void kept_putc(virtual_console*, int, int, int) {}
void kept_putcs(virtual_console*, const u16*, int, int, int) {}
void kept_cursor(virtual_console*, int) {}
int kept_scroll(virtual_console*, int, int, int, int) { return 0; }
void kept_bmove(virtual_console*, int, int, int, int, int, int) {}
int kept_switch(virtual_console*) { return 0; }
int kept_blank(virtual_console*, int) { return 0; }
int kept_set_palette(virtual_console*, const u8*) { return 0; }
int kept_scrolldelta(virtual_console*, int) { return 0; }

constexpr console_switch font_keeper = {
    .con_startup = kept_startup, .con_init = kept_init, .con_deinit = kept_deinit,
    .con_clear = kept_clear, .con_putc = kept_putc, .con_putcs = kept_putcs,
    .con_cursor = kept_cursor, .con_scroll = kept_scroll, .con_bmove = kept_bmove,
    .con_switch = kept_switch, .con_blank = kept_blank, .con_font = kept_font_op,
    .con_set_palette = kept_set_palette, .con_scrolldelta = kept_scrolldelta};

console_font_op font_op(u32 op, u32 flags, u32 width, u32 height, u32 count, u8* data) {
    return {.op = op, .flags = flags, .width = width, .height = height, .charcount = count,
            .data = data};
}

// Each test starts here. The console and its driver stay in place between tests, so creation and
// takeover are skipped when already done. The clearing comes last, so that font calls made during
// a takeover would not be counted.
void keeper_console() {
    ktty_setup();
    if (!vc_is_allocated(FONT_CONSOLE)) vc_create(FONT_CONSOLE);
    if (virtual_consoles[FONT_CONSOLE]->vc_sw != &font_keeper)
        take_over_console(&font_keeper, FONT_CONSOLE, FONT_CONSOLE, 0);
    memset(&kept, 0, sizeof kept);
    // Glyphs left blank matter to the refusal table: an old request over them finds no used row
    // and hence no height.
    memset(user_glyphs, 0, sizeof user_glyphs);
}

}

KTEST(vt_font, refused_requests_reach_no_driver) {
    keeper_console();
    u8* data = user_glyphs;
    // The counts, widths and heights sit just past 512, 32 and 32, with two extremes. A width of
    // 0xfffffff9 is there for the rounding: adding 7 wraps to 0 in 32 bits, so a check made on the
    // byte width alone would see 0 bytes a row.
    struct {
        console_font_op op;
        int result;
    } cases[] = {
        {font_op(FONT_OP_SET, 0, 8, 16, 256, nullptr), -EINVAL},
        {font_op(FONT_OP_SET, 0, 8, 16, 513, data), -EINVAL},
        {font_op(FONT_OP_SET, 0, 8, 16, 0xffffffffu, data), -EINVAL},
        {font_op(FONT_OP_SET, 0, 33, 16, 256, data), -EINVAL},
        {font_op(FONT_OP_SET, 0, 0xfffffff9u, 16, 256, data), -EINVAL},
        {font_op(FONT_OP_SET, 0, 8, 33, 256, data), -EINVAL},
        {font_op(FONT_OP_SET, 0, 8, 0, 256, data), -EINVAL},      // only old requests find it
        {font_op(FONT_OP_SET, OLD, 8, 0, 256, data), -EINVAL},    // blank glyphs: no height
        {font_op(FONT_OP_SET, OLD, 8, 0, 256, reinterpret_cast<u8*>(0x10)), -EFAULT},
        {font_op(FONT_OP_SET, 0, 8, 16, 256, reinterpret_cast<u8*>(0x10)), -EFAULT},
    };
    for (auto& c : cases) {
        console_font_op op = c.op;
        KT_EXPECT_EQ(console_font_request(FONT_CONSOLE, &op), c.result);
    }
    KT_EXPECT_EQ(kept.calls, 0u);
    // A console drawn in graphics is given no font.
    console_font_op get = font_op(FONT_OP_GET, 0, 8, 16, 256, data);
    // Mode 1 is the graphics mode. It is put back to 0 right after the refusal, or the set-default
    // request further down would be tried on a console still in graphics.
    vt_cons[FONT_CONSOLE]->vc_mode = 1;
    KT_EXPECT_EQ(console_font_request(FONT_CONSOLE, &get), -EINVAL);
    vt_cons[FONT_CONSOLE]->vc_mode = 0;
    KT_EXPECT_EQ(kept.calls, 0u);
    // Requests other than set, get, set-default and copy used to reach the driver unchecked.
    static const u32 unknown[] = {4, 7, 0x80000001u};
    // The last code carries the bit that OLD uses in the flags. In the operation field it has no
    // such meaning and must be refused like the others.
    for (u32 code : unknown) {
        console_font_op op = font_op(code, 0, 8, 16, 256, data);
        KT_EXPECT_EQ(console_font_request(FONT_CONSOLE, &op), -ENOSYS);
    }
    KT_EXPECT_EQ(kept.calls, 0u);
    console_font_op def = font_op(FONT_OP_SET_DEFAULT, 0, 0, 0, 0, nullptr);
    KT_EXPECT_EQ(console_font_request(FONT_CONSOLE, &def), 0);
    KT_EXPECT_EQ(kept.calls, 1u);
    // The dummy console has no font at all.
    KT_EXPECT(virtual_consoles[0]->vc_sw == &dummy_console);
    KT_EXPECT_EQ(console_font_request(0, &get), -ENOSYS);
}

KTEST(vt_font, old_set_finds_height_and_get_returns_it) {
    keeper_console();
    // The first row of each glyph holds its own number, so glyphs copied to the wrong place show
    // up in the comparison.
    for (unsigned i = 0; i < 256; i++) user_glyphs[32 * i] = u8(i);
    // Row 13, counted from 0, is the last one in use, so the height found must be 14.
    user_glyphs[32 * 200 + 13] = 0x81;  // the lowest row any glyph uses
    console_font_op set = font_op(FONT_OP_SET, OLD | 1, 8, 0, 256, user_glyphs);
    KT_EXPECT_EQ(console_font_request(FONT_CONSOLE, &set), 0);
    KT_EXPECT_EQ(kept.height, 14u);
    KT_EXPECT_EQ(kept.count, 256u);
    KT_EXPECT_EQ(kept.flags, OLD | 1);
    KT_EXPECT_EQ(memcmp(kept.glyphs, user_glyphs, 256 * 32), 0);
    // The caller's structure must keep the caller's own pointer, whatever buffer the driver was
    // given.
    KT_EXPECT(set.data == user_glyphs);

    // Asking for fewer glyphs, or narrower ones, than the font has copies nothing.
    static u8 out[256 * 32];
    // The source has 0 at the first byte and 255 at the start of the last glyph. Neither equals
    // 0xee, so a copy made in spite of the refusal would be seen at both ends.
    memset(out, 0xee, sizeof out);
    console_font_op small = font_op(FONT_OP_GET, 0, 8, 32, 128, out);
    KT_EXPECT_EQ(console_font_request(FONT_CONSOLE, &small), -ENOSPC);
    console_font_op narrow = font_op(FONT_OP_GET, 0, 4, 32, 256, out);
    KT_EXPECT_EQ(console_font_request(FONT_CONSOLE, &narrow), -ENOSPC);
    console_font_op low = font_op(FONT_OP_GET, OLD, 8, 12, 256, out);
    KT_EXPECT_EQ(console_font_request(FONT_CONSOLE, &low), -ENOSPC);
    KT_EXPECT_EQ(out[0], 0xee);
    KT_EXPECT_EQ(out[32 * 255], 0xee);

    // The sizes passed in are the most the caller accepts, and the real ones replace them. Only
    // 256 glyphs come back, which is exactly what `out` holds.
    console_font_op get = font_op(FONT_OP_GET, 0, 8, 32, 512, out);
    KT_EXPECT_EQ(console_font_request(FONT_CONSOLE, &get), 0);
    KT_EXPECT_EQ(get.height, 14u);
    KT_EXPECT_EQ(get.charcount, 256u);
    KT_EXPECT(get.data == out);
    KT_EXPECT_EQ(memcmp(out, user_glyphs, sizeof out), 0);
    console_font_op to_nowhere = font_op(FONT_OP_GET, 0, 8, 32, 512, reinterpret_cast<u8*>(0x10));
    KT_EXPECT_EQ(console_font_request(FONT_CONSOLE, &to_nowhere), -EFAULT);

    // Other operations go to the driver as they are.
    console_font_op other = font_op(FONT_OP_COPY, 0, 0, 0, 0, nullptr);
    KT_EXPECT_EQ(console_font_request(FONT_CONSOLE, &other), -ENOSYS);
    console_font_op reset = font_op(FONT_OP_SET_DEFAULT, 0, 0, 0, 0, nullptr);
    KT_EXPECT_EQ(console_font_request(FONT_CONSOLE, &reset), 0);
}

// A driver answering with more glyph data than the kernel buffer holds must not make the copy
// back read past that buffer.
KTEST(vt_font, driver_size_past_the_buffer_copies_nothing) {
    keeper_console();
    kept.lie = true;
    // This claims 4 * 32 * 4096 = 524288 bytes, eight times what 512 glyphs of the largest size
    // need.
    kept.report = font_op(FONT_OP_GET, 0, 32, 32, 4096, nullptr);
    static u8 out[16];
    memset(out, 0xee, sizeof out);
    // The huge count keeps the caller's own limit from being the reason for the refusal, leaving
    // the driver's answer to be checked.
    console_font_op get = font_op(FONT_OP_GET, 0, 32, 32, 0xffffffffu, out);
    KT_EXPECT_EQ(console_font_request(FONT_CONSOLE, &get), -ENOSPC);
    KT_EXPECT_EQ(out[0], 0xee);
    // An old request given a font that is not 8 pixels wide is refused.
    kept.report = font_op(FONT_OP_GET, 0, 16, 16, 256, nullptr);
    console_font_op old = font_op(FONT_OP_GET, OLD, 8, 32, 256, out);
    KT_EXPECT_EQ(console_font_request(FONT_CONSOLE, &old), -EIO);
}

KTEST(vt_font, font_ioctls_check_the_caller) {
    keeper_console();
    ktty_file line(mkdev(4, FONT_CONSOLE + 1), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KT_EXPECT_EQ(line.open(), 0);
    // Row 7 is the last row of an 8-row font, so the mark also shows that the full height survives
    // the round trip.
    user_glyphs[32 * 65 + 7] = 0x18;
    console_font_op set = font_op(FONT_OP_SET, 0, 8, 8, 256, user_glyphs);
    unsigned saved_euid = current->euid;
    current->euid = 1000;
    KT_EXPECT_EQ(line.ioctl(0x4b72, (unsigned long)&set), -EPERM);
    KT_EXPECT_EQ(kept.calls, 0u);
    current->euid = saved_euid;
    KT_EXPECT_EQ(line.ioctl(0x4b72, (unsigned long)&set), 0);
    KT_EXPECT_EQ(kept.height, 8u);
    static u8 out[512 * 32];
    console_font_op get = font_op(FONT_OP_GET, 0, 8, 32, 512, out);
    // Reading a font needs no privilege, unlike setting one.
    current->euid = 1000;
    KT_EXPECT_EQ(line.ioctl(0x4b72, (unsigned long)&get), 0);
    current->euid = saved_euid;
    KT_EXPECT_EQ(get.charcount, 256u);
    KT_EXPECT_EQ(get.height, 8u);
    KT_EXPECT_EQ(out[32 * 65 + 7], 0x18);
    KT_EXPECT_EQ(line.ioctl(0x4b72, 0x10), -EFAULT);
    // The default font and the old fixed-size requests act on this console, not on the
    // dummy one in front.
    KT_EXPECT(virtual_consoles[fg_console]->vc_sw == &dummy_console);
    // The checks below use the difference from this count, so they do not depend on how many calls
    // came before.
    unsigned calls = kept.calls;
    KT_EXPECT_EQ(line.ioctl(0x4b6d, 0), 0);
    KT_EXPECT_EQ(kept.calls, calls + 1);
    KT_EXPECT_EQ(line.ioctl(0x4b60, (unsigned long)out), 0);
    KT_EXPECT_EQ(kept.calls, calls + 2);
    current->euid = 1000;
    KT_EXPECT_EQ(line.ioctl(0x4b61, (unsigned long)out), -EPERM);
    KT_EXPECT_EQ(line.ioctl(0x4b6d, 0), -EPERM);
    current->euid = saved_euid;
    line.close();
}
