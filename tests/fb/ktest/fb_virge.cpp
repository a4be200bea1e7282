// The CyberVision/3D driver on its emulated board, in either bus mode: the start mode its
// option chose, the memory each mode reports, every row of the mode table set with the chip's
// registers read back, refused requests, colours at each depth, blanking, and overlapping
// engine copies each way. The clock-synthesiser values are printed for the host to recompute.
#include <tavek/ktest.h>
#include <tavek/fb.h>
#include <tavek/fbcon.h>
#include <tavek/zorro.h>
#include <tavek/ioport.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include "drivers/video/virgefb.h"
#include <asm/setup.h>

// The cases drive the board through the driver's own entry points and compare what the chip's
// registers, the palette ports and screen memory then hold. They share one driver instance, which
// the first case to need it brings up through started(). Modes go in through put_var() on a copy
// of a table row, and register reads follow. The cases that change the mode put row 9, 800 pixels
// wide at 16 bits, back before they end, so a new case should do the same.
KTEST_OWN_BOOT(fb_virge);


namespace {

// 1 means not tried yet; afterwards it holds virge_start()'s answer, where 0 is success.
int start_result = 1;

// The start mode case reports a failed start; the other cases just return, so one failure is not
// counted several times.
bool started() {
    if (start_result == 1) {
        // A parent on the first Zorro resource is taken as the sign that the bus has been probed
        // already.
        if (!zorro_res[0].parent) zorro_probe();
        start_result = virge_start();
    }
    return start_result == 0;
}

bool booted_with(const char* word) { return strstr(command_line_copy, word) != nullptr; }

// The driver writes the values it settled on back into *v, so callers pass a variable they can
// inspect afterwards.
int put_var(fb_var_info* v, int con = -1) { return virge_info.ops->set_var(v, con, &virge_info); }

// Returns a copy, so a case can spoil single fields without touching the driver's table.
fb_var_info row(int i) {
    fb_var_info v = virge_modes[i].var;
    v.activate = FB_ACTIVATE_NOW;
    return v;
}

// Bits 4 and 5 of CR51 extend CR13 as bits 8 and 9: 0x2c with 0x10 gives 0x12c, or 300.
unsigned row_offset() { return virge_rcr(0x13) | (virge_rcr(0x51) & 0x30) << 4; }

}  // namespace

KTEST(fb_virge, start_mode_and_memory) {
    KT_EXPECT(started());
    if (start_result) return;
    bool z2 = booted_with("cv3d-z2");
    KT_EXPECT_EQ(virge_on_zorro2, z2 ? 1 : 0);
    // On Zorro II 0x60000 bytes of the 4 MB are not counted as screen memory, which leaves
    // 0x3a0000.
    KT_EXPECT_EQ(virge_windows.vram_size, z2 ? 0x400000u - 0x60000u : 0x400000u);
    fb_var_info var;
    virge_info.ops->get_var(&var, -1, &virge_info);
    u32 want_depth = booted_with("virge:virge8") ? 8 : booted_with("virge:virge32") ? 32 : 16;
    KT_EXPECT_EQ(var.res_x, 800u);
    KT_EXPECT_EQ(var.res_y, 600u);
    KT_EXPECT_EQ(var.bits_per_pixel, want_depth);
    KT_EXPECT_EQ(var.pixel_clock, 28571u);
    KT_EXPECT(u64(var.virtual_x) * var.virtual_y * (var.bits_per_pixel / 8) <= virge_windows.vram_size);
    KT_EXPECT_EQ(virge_rcr(0x67), want_depth == 8 ? 0x00 : want_depth == 16 ? 0x50 : 0xd0);
    fb_fix_info fix;
    virge_info.ops->get_fix(&fix, -1, &virge_info);
    KT_EXPECT_STREQ(fix.id, "CyberVision/3D");
    KT_EXPECT_EQ(fix.mem_length, virge_windows.vram_size);
    KT_EXPECT_EQ(fix.line_length, 800 * want_depth / 8);
    KT_EXPECT_EQ(fix.accel, 5u);
    u32 aperture = want_depth == 8 ? 0x800000 : want_depth == 16 ? 0x400000 : 0;
    // On Zorro II the start does not move with the depth; otherwise each depth has its own offset
    // from the window's base.
    KT_EXPECT_EQ(fix.mem_start, virge_windows.vram_phys + (z2 ? 0 : aperture));
    KT_EXPECT(virge_disp.dispsw == (want_depth == 8 ? &virge_switch_8 : want_depth == 16 ? &virge_switch_16
                                                                                           : &virge_switch_32));
    if (want_depth == 16) KT_EXPECT(virge_disp.dispsw_data == virge_console_colours16);
    KT_EXPECT_EQ(virge_rsr(0x01) & 0x20, 0);
}

KTEST(fb_virge, every_row_and_the_clocks) {
    if (!started()) return;
    for (int i = 0; i < VIRGE_MODES; i++) {
        fb_var_info v = row(i);
        u32 d = v.bits_per_pixel;
        // Whether a row is accepted depends on the bus mode's memory size, so the expected answer
        // is computed here; the u64 keeps the product from wrapping.
        bool fits = u64(v.virtual_x) * v.virtual_y * (d / 8) <= virge_windows.vram_size;
        KT_EXPECT_EQ(put_var(&v), fits ? 0 : -EINVAL);
        if (!fits) continue;
        KT_EXPECT_EQ(virge_rcr(0x67), d == 8 ? 0x00 : d == 16 ? 0x50 : 0xd0);
        // The offset counts units of 8 bytes: a row of 800 pixels gives 100 at 8 bits, 200 at 16
        // and 400 at 32.
        KT_EXPECT_EQ(row_offset(), v.virtual_x / (d == 8 ? 8 : d == 16 ? 4 : 2));
        // Horizontal counts are doubled at 16 bits: 800 pixels are programmed as 199, and (199 +
        // 1) * 8 / 2 is 800 again.
        unsigned m = d == 16 ? 2 : 1;
        unsigned hde = virge_rcr(0x01) | (virge_rcr(0x5d) & 2) << 7;
        KT_EXPECT_EQ((hde + 1) * 8 / m, v.res_x);
        unsigned ht = virge_rcr(0x00) | (virge_rcr(0x5d) & 1) << 8;
        // Bits 8, 9 and 10 of the vertical total come from CR07 bit 0, CR07 bit 5 and CR5E bit 0.
        unsigned vt = virge_rcr(0x06) | (virge_rcr(0x07) & 1) << 8 | (virge_rcr(0x07) & 0x20) << 4 |
                      (virge_rcr(0x5e) & 1) << 10;
        unsigned pll = unsigned(virge_rsr(0x13)) << 8 | virge_rsr(0x12);
        printk("vgmode %s clock %u pll %u ht %u vt %u m %u\n", virge_modes[i].name, v.pixel_clock, pll, ht, vt, m);
        // The pixel clock is a period in picoseconds. Dividing first gives whole kHz, so 28571
        // becomes 35000 and then 35000000 Hz. The mask leaves the top bit of both bytes out of the
        // comparison.
        KT_EXPECT_EQ(pll, virge_pll_value(long(1000000000 / v.pixel_clock) * 1000) & 0x7f7f);
    }
    static const long clocks[] = {50000000, 25175000, 31500000, 65000000, 108000000, 135000000, 160000000, 5000000};
    for (long f : clocks) printk("vgclock %ld value %u\n", f, virge_pll_value(f));
    fb_var_info back = row(9);
    put_var(&back);
}

KTEST(fb_virge, refused_and_quiet_requests) {
    if (!started()) return;
    fb_var_info start = row(9);
    KT_EXPECT_EQ(put_var(&start), 0);
    // Kept to show further down that the refused, test-only and hidden-console requests all left
    // the chip alone.
    u8 cr13 = virge_rcr(0x13), cr67 = virge_rcr(0x67);
    fb_var_info bad[] = {row(9), row(9), row(9), row(9), row(9), row(9)};
    bad[0].pixel_clock = 0;
    bad[1].bits_per_pixel = 33;
    bad[2].virtual_y = 4000;                        // 6 MB at 16 bits
    bad[3].res_x = bad[3].virtual_x = 0xfffffff8;
    bad[4].res_y = 0;
    bad[5].margin_upper = 0x40000000;
    for (auto& v : bad) KT_EXPECT_EQ(put_var(&v), -EINVAL);
    fb_var_info test = row(0);
    test.activate = FB_ACTIVATE_TEST;
    KT_EXPECT_EQ(put_var(&test), 0);
    fb_var_info got;
    virge_info.ops->get_var(&got, -1, &virge_info);
    KT_EXPECT_EQ(got.bits_per_pixel, 16u);   // a test is not stored as loaded
    // Any console other than the driver's current one will do; its stored mode is saved and put
    // back around the request.
    int hidden = virge_console == 9 ? 10 : 9;
    fb_var_info keep = fb_display[hidden].var;
    fb_var_info other = row(0);
    KT_EXPECT_EQ(put_var(&other, hidden), 0);
    fb_display[hidden].var = keep;
    KT_EXPECT_EQ(virge_rcr(0x13), cr13);
    KT_EXPECT_EQ(virge_rcr(0x67), cr67);
    // The decoding rounds sizes and depths up to what the chip shows.
    fb_var_info odd = row(9);
    // 790 is less than the visible width, so the virtual width is expected to come up to 800 as
    // well.
    odd.res_x = 797, odd.virtual_x = 790, odd.bits_per_pixel = 12;
    KT_EXPECT_EQ(put_var(&odd), 0);
    KT_EXPECT_EQ(odd.res_x, 800u);
    KT_EXPECT_EQ(odd.virtual_x, 800u);
    KT_EXPECT_EQ(odd.bits_per_pixel, 16u);
    // A frequency of 1000 Hz yields 0 instead of a synthesiser value.
    KT_EXPECT_EQ(virge_pll_value(1000), 0);
    fb_var_info back = row(9);
    put_var(&back);
}

KTEST(fb_virge, colours_and_blanking) {
    if (!started()) return;
    fb_var_info v = row(9);
    put_var(&v);
    KT_EXPECT_EQ(virge_hw_setcolreg(5, 0xffff, 0x8000, 0x0800, 0, &virge_info), 0);
    // Packed as 5-6-5: red 0xffff gives 0xf800, green 0x8000 keeps 32, which is 0x400 in place,
    // and blue 0x0800 keeps 1.
    KT_EXPECT_EQ(virge_console_colours16[5], 0xf800 | 0x400 | 0x01);
    // At 16 bits only the 16 console colours can be set; at 8 bits, below, register 200 is
    // accepted and 256 is the first one refused.
    KT_EXPECT_EQ(virge_hw_setcolreg(16, 0, 0, 0, 0, &virge_info), 1);
    unsigned r, g, b, t;
    KT_EXPECT_EQ(virge_hw_getcolreg(16, &r, &g, &b, &t, &virge_info), 1);
    KT_EXPECT_EQ(virge_hw_getcolreg(5, &r, &g, &b, &t, &virge_info), 0);
    KT_EXPECT_EQ(r, 0xffffu);
    v = row(16);
    put_var(&v);
    KT_EXPECT_EQ(virge_hw_setcolreg(5, 0xffff, 0x8000, 0x0800, 0, &virge_info), 0);
    KT_EXPECT_EQ(virge_console_colours[5], 0xff8008u);
    v = row(2);
    put_var(&v);
    KT_EXPECT_EQ(virge_hw_setcolreg(200, 0x4000, 0, 0, 0, &virge_info), 0);
    // Writing the index to 0x3c7 selects the register to read, and the first read of 0x3c9 returns
    // its red part. The DAC holds 6 bits, so 0x4000 comes back as 16.
    virge_vga_out(0x3c7, 200);
    KT_EXPECT_EQ(virge_vga_in(0x3c9), 16);
    KT_EXPECT_EQ(virge_hw_setcolreg(256, 0, 0, 0, 0, &virge_info), 1);
    // Only bit 0 of the blank mode counts.
    virge_info.blank(2, &virge_info);
    KT_EXPECT_EQ(virge_rsr(0x01) & 0x20, 0);
    virge_info.blank(1, &virge_info);
    KT_EXPECT_EQ(virge_rsr(0x01) & 0x20, 0x20);
    virge_info.blank(0, &virge_info);
    KT_EXPECT_EQ(virge_rsr(0x01) & 0x20, 0);
    fb_var_info back = row(9);
    put_var(&back);
}

KTEST(fb_virge, engine_copies_each_way) {
    if (!started()) return;
    fb_var_info v = row(2);   // 8 bits
    KT_EXPECT_EQ(put_var(&v), 0);
    u8* m = virge_disp.screen_base;
    u32 stride = 800;
    auto at = [&](u32 x, u32 y) -> u8& { return m[y * stride + x]; };
    // The 160 painted bytes all differ, so a pixel copied from the wrong place shows up.
    auto paint = [&] {
        for (u32 y = 0; y < 10; y++)
            for (u32 x = 0; x < 16; x++) at(x, y) = u8(y * 16 + x);
    };
    // Right, left, down, up and diagonal. Each 8 by 4 target overlaps its source, so a copy
    // running in the wrong direction would read pixels it had already overwritten.
    struct { u16 sx, sy, dx, dy; } moves[] = {{0, 0, 3, 0}, {3, 0, 0, 0}, {0, 0, 0, 2}, {0, 3, 0, 0}, {0, 0, 2, 3}};
    for (auto& mv : moves) {
        // Each move spoils part of the pattern, so it is painted afresh before the next.
        paint();
        virge_blit_copy(mv.sx, mv.sy, mv.dx, mv.dy, 8, 4, stride, 8);
        // The engine must have finished before the processor reads the result from screen memory.
        virge_blit_idle();
        bool whole = true;
        for (u32 y = 0; y < 4; y++)
            for (u32 x = 0; x < 8; x++) whole = whole && at(mv.dx + x, mv.dy + y) == u8((mv.sy + y) * 16 + mv.sx + x);
        KT_EXPECT(whole);
    }
    paint();
    // Covers columns 2 to 5 of rows 1 and 2. The checks take two opposite corners, then the pixel
    // just right of the block and the one just below, which must keep their painted values.
    virge_blit_fill(2, 1, 4, 2, 7, stride, 8);
    virge_blit_idle();
    KT_EXPECT_EQ(at(2, 1), 7);
    KT_EXPECT_EQ(at(5, 2), 7);
    KT_EXPECT_EQ(at(6, 1), u8(16 + 6));
    KT_EXPECT_EQ(at(2, 3), u8(48 + 2));
    fb_var_info back = row(9);
    put_var(&back);
}
