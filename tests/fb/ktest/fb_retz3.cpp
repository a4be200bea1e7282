// The Retina Z3 driver on its emulated board(s): the start mode the option chose, every row set
// with the chip's registers read back, the 24-bit row described but not loaded, refused
// requests, colours and blanking, overlapping blitter copies in each direction, and the
// clock-synthesiser values (printed for the host to recompute).
#include <tavek/ktest.h>
#include <tavek/fb.h>
#include <tavek/fbcon.h>
#include <tavek/zorro.h>
#include <tavek/ioport.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include "drivers/video/retz3fb.h"
#include <asm/setup.h>

// Exercises the driver through its ops table and its own helpers, then checks the outcome in the
// chip's registers, the palette and the screen memory as well as in what the driver reports. The
// tests share one board, which board() starts at the first request; without a board the first test
// fails and the others return early. The start-mode test has to see the board before another test
// loads a mode. For the same reason of shared state, the tests that change the mode load row 0
// again at their end.
KTEST_OWN_BOOT(fb_retz3);


namespace {

// 1 stands for "not tried yet" and 0 for a started driver. Another value stays as it is, so a
// failed start is not repeated and board() keeps returning null.
int start_result = 1;

retz3_info* board() {
    if (start_result == 1) {
        // A parent on the first resource is taken as the sign that the bus was probed already; the
        // probe has to come before the driver looks for its boards.
        if (!zorro_res[0].parent) zorro_probe();
        start_result = retz3_start();
    }
    return start_result == 0 ? retz3_boards[0] : nullptr;
}

// This finds the text anywhere in the command line, not just as a whole word, so a longer option
// that contains it matches too.
bool booted_with(const char* word) { return strstr(command_line_copy, word) != nullptr; }

// The CRT registers share one data port: the index goes to 0x3d4 first, then the value is read at
// 0x3d5. The index stays changed afterwards.
u8 crt_read(retz3_info* z, u8 i) {
    z->regs[0x3d4] = i;
    return z->regs[0x3d5];
}

// Each read of 0x3c9 hands out the next component in the order red, green, blue, so blue
// (component 2) takes three reads and the last one is kept. The values have six bits, 0 to 63.
u8 dac_read(retz3_info* z, unsigned index, unsigned component) {
    z->regs[0x3c7] = u8(index);
    u8 v = 0;
    for (unsigned k = 0; k <= component; k++) v = z->regs[0x3c9];
    return v;
}

int put_var(retz3_info* z, fb_var_info* v, int con = -1) { return z->info.ops->set_var(v, con, &z->info); }

// The result is a copy, so a test can spoil fields without touching the driver's table.
fb_var_info row(int i) {
    fb_var_info v = retz3_modes[i].var;
    v.activate = FB_ACTIVATE_NOW;
    return v;
}

}  // namespace

KTEST(fb_retz3, start_mode_and_boards) {
    retz3_info* z = board();
    KT_EXPECT(z != nullptr);
    if (!z) return;
    KT_EXPECT_EQ(retz3_board_count, booted_with("two-boards") ? 2 : 1);
    if (retz3_board_count == 2) KT_EXPECT(retz3_boards[1]->fbmem != retz3_boards[0]->fbmem);
    fb_var_info var;
    KT_EXPECT_EQ(z->info.ops->get_var(&var, -1, &z->info), 0);
    if (booted_with("retz3:1024x768")) {
        KT_EXPECT_EQ(retz3_mode_index, 5);
        KT_EXPECT_EQ(var.res_x, 1024u);
        KT_EXPECT_EQ(var.pixel_clock, 12500u);
    } else {
        // No option, or an unknown name: the first row.
        KT_EXPECT_EQ(var.res_x, 640u);
        KT_EXPECT_EQ(var.res_y, 480u);
        KT_EXPECT_EQ(var.pixel_clock, 39722u);
        // An unknown name leaves the index at -1 although the first row is the mode that runs;
        // with no option the index is 0.
        KT_EXPECT_EQ(retz3_mode_index, booted_with("retz3:nosuch") ? -1 : 0);
    }
    KT_EXPECT_EQ(var.bits_per_pixel, 8u);
    fb_fix_info fix;
    KT_EXPECT_EQ(z->info.ops->get_fix(&fix, -1, &z->info), 0);
    KT_EXPECT_STREQ(fix.id, "RetinaZ3");
    KT_EXPECT_EQ(fix.mem_length, 0x400000u);
    KT_EXPECT_EQ(fix.mmio_length, 0xc00000u);
    KT_EXPECT_EQ(fix.mmio_start, z->regs_phys);
    KT_EXPECT_EQ(fix.mem_start, z->regs_phys + 0xc00000);
    KT_EXPECT_EQ(fix.accel, 4u);
    KT_EXPECT_EQ(crt_read(z, 0x13), var.virtual_x / 8);
    KT_EXPECT_EQ(z->regs[0x83c6], 0);
}

KTEST(fb_retz3, every_row_and_the_clocks) {
    retz3_info* z = board();
    if (!z) return;
    for (int i = 0; i < RETZ3_MODES; i++) {
        fb_var_info v = row(i);
        KT_EXPECT_EQ(put_var(z, &v), 0);
        fb_var_info got;
        z->info.ops->get_var(&got, -1, &z->info);
        KT_EXPECT_EQ(got.res_x, retz3_modes[i].var.res_x);
        KT_EXPECT_EQ(got.accel_flags, retz3_modes[i].var.accel_flags);
        // The registers still hold the row before this one, so the comparisons below would fail.
        if (v.bits_per_pixel == 24) continue;   // described, never loaded
        u32 b = v.bits_per_pixel;
        // The line offset counts 8-byte units and has its bit 8 in register 0x31, bit 4. A
        // 1024-pixel line at 16 bits gives 1024 / 8 * 2 = 256: register 0x13 then reads 0 and the
        // extra bit carries the value.
        KT_EXPECT_EQ(crt_read(z, 0x13) | (crt_read(z, 0x31) & 0x10) << 4, v.virtual_x / 8 * (b / 8));
        KT_EXPECT_EQ(z->regs[0x83c6], b == 8 ? 0 : 0x60);
        KT_EXPECT(z->disp.dispsw == (b == 16 ? &fbcon_cfb16 : v.accel_flags ? &retz3_switch_8 : &fbcon_cfb8));
        if (b == 16) KT_EXPECT(z->disp.dispsw_data == z->console_colours16);
        // The pixel clock is in picoseconds. Dividing 2000000000 and multiplying by 500 replaces
        // 10^12, which does not fit 32 bits: 39722 gives 50349 * 500 = 25174500 Hz.
        u32 hz = (2000000000 / v.pixel_clock) * 500;
        printk("rzclock %s %u value %u\n", retz3_modes[i].name, hz, retz3_pll_value(hz));
        // The totals are spread over several registers. The horizontal one takes bit 8 from 0x30
        // and bit 9 from 0x32; the vertical one takes bits 8 and 9 from bits 0 and 5 of 0x07, and
        // bit 10 from 0x33.
        unsigned ht = crt_read(z, 0x00) | (crt_read(z, 0x30) & 1) << 8 | (crt_read(z, 0x32) & 1) << 9;
        unsigned vt = crt_read(z, 0x06) | (crt_read(z, 0x07) & 1) << 8 | (crt_read(z, 0x07) & 0x20) << 4 |
                      (crt_read(z, 0x33) & 1) << 10;
        printk("rzmode %s ht %u vt %u bits %u lace %u\n", retz3_modes[i].name, ht, vt, b,
               unsigned(crt_read(z, 0x30) >> 4 & 1));
    }
    // The pairs lie on 31.25, 62.5, 125 and 250 MHz and one hertz above, where a comparison that
    // is off by one would show. Past 250 MHz the result must be 0.
    static const u32 clocks[] = {61000000, 25000000, 31250000, 31250001, 62500000, 62500001, 125000000,
                                 125000001, 250000000, 250000001, 14000000};
    for (u32 f : clocks) printk("rzclock any %u value %u\n", f, retz3_pll_value(f));
    KT_EXPECT_EQ(retz3_pll_value(250000001), 0);
    // The 24-bit row changes nothing in the chip.
    fb_var_info v = row(0);
    put_var(z, &v);
    u8 before = crt_read(z, 0x13), format = z->regs[0x83c6];
    v = row(7);
    KT_EXPECT_EQ(put_var(z, &v), 0);
    KT_EXPECT_EQ(crt_read(z, 0x13), before);
    KT_EXPECT_EQ(z->regs[0x83c6], format);
    KT_EXPECT(z->disp.dispsw == &fbcon_dummy);
    v = row(0);
    put_var(z, &v);
}

KTEST(fb_retz3, refused_and_quiet_requests) {
    retz3_info* z = board();
    if (!z) return;
    fb_var_info start = row(1);
    KT_EXPECT_EQ(put_var(z, &start), 0);
    retz3_par loaded = z->retz3_loaded_par;
    u8 cr13 = crt_read(z, 0x13), cr01 = crt_read(z, 0x01);
    // Each copy of a good row is spoiled in one respect, so a refusal can be traced to that one
    // check.
    fb_var_info bad[] = {row(1), row(1), row(1), row(1), row(1), row(1), row(1), row(1)};
    bad[0].pixel_clock = 0;
    bad[1].bits_per_pixel = 32;
    bad[2].bits_per_pixel = 4;
    bad[3].virtual_y = 5000;
    bad[4].virtual_x = bad[4].res_x = 2048, bad[4].virtual_y = bad[4].res_y = 2048;   // 4 MB: onto the pattern
    bad[5].res_x = 0;
    bad[6].virtual_x = 801;
    // A length of 2^31 would wrap 32-bit sums of the timings, so it must be refused before it is
    // used in them.
    bad[7].hsync_length = 0x80000000;
    for (auto& v : bad) KT_EXPECT_EQ(put_var(z, &v), -EINVAL);
    fb_var_info test = row(5);
    test.activate = FB_ACTIVATE_TEST;
    KT_EXPECT_EQ(put_var(z, &test), 0);
    // The request needs a console that is not the current one, hence 8 when 7 is current. Its
    // stored mode is saved and put back around the call.
    int hidden = z->retz3_console == 7 ? 8 : 7;
    fb_var_info keep = fb_display[hidden].var;
    fb_var_info other = row(5);
    KT_EXPECT_EQ(put_var(z, &other, hidden), 0);
    fb_display[hidden].var = keep;
    KT_EXPECT_EQ(crt_read(z, 0x13), cr13);
    KT_EXPECT_EQ(crt_read(z, 0x01), cr01);
    KT_EXPECT(!memcmp(&loaded, &z->retz3_loaded_par, sizeof loaded));
    fb_var_info back = row(0);
    put_var(z, &back);
}

KTEST(fb_retz3, colours_and_blanking) {
    retz3_info* z = board();
    if (!z) return;
    // The palette keeps the top six bits of a 16-bit component: 0xfc00 >> 10 is 63 and 0x4000 >>
    // 10 is 16.
    KT_EXPECT_EQ(retz3_setcolreg(9, 0xfc00, 0x4000, 0, 0, &z->info), 0);
    KT_EXPECT_EQ(dac_read(z, 9, 0), 63);
    KT_EXPECT_EQ(dac_read(z, 9, 1), 16);
    KT_EXPECT_EQ(retz3_setcolreg(256, 0, 0, 0, 0, &z->info), 1);
    unsigned r, g, b, t;
    KT_EXPECT_EQ(retz3_getcolreg(9, &r, &g, &b, &t, &z->info), 0);
    KT_EXPECT_EQ(r, 0xffffu);
    // Reading widens six bits to sixteen by repeating them: 16 is 010000, which becomes
    // 0100000100000100, or 0x4104.
    KT_EXPECT_EQ(g, 0x4104u);
    KT_EXPECT_EQ(retz3_getcolreg(300, &r, &g, &b, &t, &z->info), 1);
    z->info.blank(3, &z->info);
    static const unsigned entries[] = {0, 9, 254, 255};
    for (unsigned i : entries)
        for (unsigned k = 0; k < 3; k++) KT_EXPECT_EQ(dac_read(z, i, k), 0);
    z->info.blank(0, &z->info);
    KT_EXPECT_EQ(dac_read(z, 9, 0), 63);
    KT_EXPECT_EQ(dac_read(z, 255, 2), 0xa000 >> 10);
    // The device file's -1: the chip's own colours.
    u16 red[2] = {0x8000, 0x8000}, green[2] = {}, blue[2] = {};
    fb_cmap map = {200, 2, red, green, blue, nullptr};
    KT_EXPECT_EQ(z->info.ops->set_cmap(&map, 1, -1, &z->info), 0);
    KT_EXPECT_EQ(dac_read(z, 201, 0), 32);
    u16 back[2] = {};
    fb_cmap read = {200, 2, back, green, blue, nullptr};
    KT_EXPECT_EQ(z->info.ops->get_cmap(&read, 1, -1, &z->info), 0);
    KT_EXPECT_EQ(back[1] >> 10, 32);
    fb_cmap far = {255, 4, red, green, blue, nullptr};
    z->info.ops->set_cmap(&far, 1, -1, &z->info);
    KT_EXPECT_EQ(dac_read(z, 0, 0), 0);   // nothing past entry 255 wrapped onto entry 0
}

KTEST(fb_retz3, blitter_copies_each_way) {
    retz3_info* z = board();
    if (!z) return;
    fb_var_info v = row(1);
    KT_EXPECT_EQ(put_var(z, &v), 0);
    display* p = &z->disp;
    u8* m = z->fbmem;
    // Pixels serve as byte offsets here, so row 1 has to remain an 8-bit mode.
    u32 stride = v.virtual_x;
    auto at = [&](u32 x, u32 y) -> u8& { return m[y * stride + x]; };
    // The 128 bytes get the distinct values 0 to 127, so a misplaced byte shows up by its value.
    auto paint = [&] {
        for (u32 y = 0; y < 8; y++)
            for (u32 x = 0; x < 16; x++) at(x, y) = u8(y * 16 + x);
    };
    // Overlapping copies right, left, down and to the lower right: each keeps its source whole.
    struct { u32 sx, sy, dx, dy; } moves[] = {{0, 0, 3, 0}, {3, 0, 0, 0}, {0, 0, 0, 2}, {0, 2, 0, 0}, {0, 0, 2, 3}};
    for (auto& mv : moves) {
        paint();
        retz3_blit(z, p, mv.sx, mv.sy, mv.dx, mv.dy, 8, 4, 0xc0, 0xffff);
        // The blitter works on its own while the processor runs on; reading the memory or painting
        // again before it is idle would race with the copy.
        retz3_blit_idle(z);
        bool whole = true;
        // For the move from (0, 0) to (2, 3), the last byte lands at (9, 6) and must hold 3 * 16 +
        // 7 = 55.
        for (u32 y = 0; y < 4; y++)
            for (u32 x = 0; x < 8; x++) whole = whole && at(mv.dx + x, mv.dy + y) == u8((mv.sy + y) * 16 + mv.sx + x);
        KT_EXPECT(whole);
    }
    // A fill writes its colour into the rectangle and nothing beside it.
    paint();
    retz3_blit(z, p, 2, 1, 2, 1, 4, 2, 0xf0, 0x0505);
    retz3_blit_idle(z);
    KT_EXPECT_EQ(at(2, 1), 5);
    KT_EXPECT_EQ(at(5, 2), 5);
    KT_EXPECT_EQ(at(6, 1), u8(16 + 6));
    KT_EXPECT_EQ(at(2, 3), u8(48 + 2));
    KT_EXPECT_EQ(at(1, 1), u8(16 + 1));
    fb_var_info back = row(0);
    put_var(z, &back);
}
