// The Cybervision 64 driver on its emulated board: the start mode its options chose, the
// memory sizing, the chip registers each built-in mode and the Part's cases leave behind
// (read back from the chip), requests that are refused or must leave the chip alone, colours,
// blanking and the option words. The clock table, each mode's registers and a run of clock
// choices are printed for the host to recompute.
#include <tavek/ktest.h>
#include <tavek/fb.h>
#include <tavek/fbcon.h>
#include <tavek/zorro.h>
#include <tavek/ioport.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include "drivers/video/cyberfb.h"

KTEST_OWN_BOOT(fb_cyber);

extern "C" char command_line_copy[];

namespace {

int start_result = 1;

// The suites run before the drivers start: the first case starts this one.
bool started() {
    if (start_result == 1) {
        if (!zorro_res[0].parent) zorro_probe();
        start_result = cyberfb_init();
    }
    return start_result == 0;
}

bool booted_with(const char* word) { return strstr(command_line_copy, word) != nullptr; }

int put_var(fb_var_info* v, int con = -1) { return cyber_info.ops->set_var(v, con, &cyber_info); }

fb_var_info mode(u32 x, u32 y, u32 bpp, u32 clock = 39722, u32 vx = 0, u32 vy = 0) {
    fb_var_info v{};
    v.res_x = x, v.res_y = y;
    v.virtual_x = vx ? vx : x, v.virtual_y = vy ? vy : y;
    v.bits_per_pixel = bpp;
    v.pixel_clock = clock;
    v.margin_left = 40, v.margin_right = 24, v.margin_upper = 32, v.margin_lower = 11;
    v.hsync_length = 96, v.vsync_length = 2;
    v.activate = FB_ACTIVATE_NOW;
    return v;
}

u8 dac_read(unsigned index, unsigned component) {
    cyber_out(0x3c7, u8(index));
    u8 v = 0;
    for (unsigned k = 0; k <= component; k++) v = cyber_in(0x3c9);
    return v;
}

unsigned row_offset() { return cyber_rcr(0x13) | (cyber_rcr(0x51) & 0x30) << 4; }

// What a mode set leaves in the chip, for comparing before and after a request.
struct chip_state { u8 cr13, cr67, cr50, cr01, cr12, sr12, sr13; };
chip_state chip_now() {
    return {cyber_rcr(0x13), cyber_rcr(0x67), cyber_rcr(0x50), cyber_rcr(0x01), cyber_rcr(0x12), cyber_rsr(0x12),
            cyber_rsr(0x13)};
}
bool same(const chip_state& a, const chip_state& b) { return !memcmp(&a, &b, sizeof a); }

void restore_default() {
    fb_var_info v = mode(640, 480, 8);
    v.accel_flags = 1;
    put_var(&v);
}

}  // namespace

KTEST(fb_cyber, start_mode_and_memory) {
    KT_EXPECT(started());
    if (start_result) return;
    bool small = booted_with("cyber-2m");
    KT_EXPECT_EQ(cyber_vram_size, small ? 0x200000u : 0x400000u);
    KT_EXPECT_EQ(cyber_rcr(0x58), small ? 0x12 : 0x13);
    fb_fix_info fix;
    KT_EXPECT_EQ(cyber_info.ops->get_fix(&fix, -1, &cyber_info), 0);
    KT_EXPECT_STREQ(fix.id, "Cybervision");
    KT_EXPECT_EQ(fix.mem_length, cyber_vram_size);
    KT_EXPECT_EQ(fix.mmio_length, 0x10000u);
    KT_EXPECT_EQ(fix.accel, 3u);
    fb_var_info var;
    KT_EXPECT_EQ(cyber_info.ops->get_var(&var, -1, &cyber_info), 0);
    if (booted_with("cyber16")) {
        KT_EXPECT_EQ(var.bits_per_pixel, 16u);
        KT_EXPECT_EQ(fix.visual, FB_VISUAL_DIRECTCOLOR);
        KT_EXPECT(cyber_disp.dispsw == &fbcon_cfb16);
        KT_EXPECT(cyber_disp.dispsw_data == cyber_console_colours16);
        KT_EXPECT_EQ(cyber_rcr(0x67), 0x50);
    } else {
        KT_EXPECT_EQ(var.bits_per_pixel, 8u);
        KT_EXPECT_EQ(var.accel_flags, 1u);
        KT_EXPECT_EQ(fix.visual, FB_VISUAL_PSEUDOCOLOR);
        KT_EXPECT(cyber_disp.dispsw == &cyber_switch_8);
        KT_EXPECT_EQ(cyber_rcr(0x67) & 0xf0, 0);
    }
    if (booted_with("inverse")) {
        // "inverse,800x600-8": the row by its name, drawn inverted.
        KT_EXPECT_EQ(cyber_disp.inverse, 1);
        KT_EXPECT_EQ(var.res_x, 800u);
        KT_EXPECT_EQ(var.res_y, 600u);
        KT_EXPECT_EQ(var.pixel_clock, 27778u);
    } else {
        KT_EXPECT_EQ(cyber_disp.inverse, 0);
        KT_EXPECT_EQ(var.res_x, 640u);
        KT_EXPECT_EQ(var.res_y, 480u);
        KT_EXPECT_EQ(var.pixel_clock, 39722u);
    }
    // The revision register reads 0x10: the memory clock went to SR1A too.
    KT_EXPECT_EQ(cyber_rsr(0x1a), cyber_rsr(0x10));
    KT_EXPECT_EQ(cyber_rsr(0x01) & 0x20, 0);   // the screen is on
    KT_EXPECT(cyber_control_shadow & CYBER_CTL_SHOW);
    // The cursor image sits in the last 1024 bytes of the memory found.
    const u32* cursor = reinterpret_cast<const u32*>(cyber_vram + cyber_vram_size - 1024);
    KT_EXPECT_EQ(cursor[0], 0xffffff00u);
    KT_EXPECT_EQ(cursor[32], 0xffff0000u);
    KT_EXPECT_EQ(cyberfb_init(), -ENXIO);   // the board is taken
}

KTEST(fb_cyber, the_parts_cases) {
    if (!started()) return;
    // 39722 ps is 25174000 Hz.
    fb_var_info v = mode(640, 480, 8);
    KT_EXPECT_EQ(cyber_mode_clock_hz(&v), 25174000);
    // A 640-wide 16-bit mode.
    v = mode(640, 480, 16);
    v.red = {11, 5, 0}, v.green = {5, 6, 0}, v.blue = {0, 5, 0};
    KT_EXPECT_EQ(put_var(&v), 0);
    KT_EXPECT_EQ(cyber_rcr(0x50), 0x50);
    KT_EXPECT_EQ(cyber_rcr(0x67), 0x50);
    KT_EXPECT_EQ(row_offset(), 160u);
    KT_EXPECT(cyber_control_shadow & CYBER_CTL_HICOLOR);
    KT_EXPECT(!(cyber_control_shadow & CYBER_CTL_TRUECOLOR));
    KT_EXPECT(cyber_disp.dispsw == &fbcon_cfb16);
    // An 8-bit mode at 100 MHz.
    v = mode(640, 480, 8, 10000);
    KT_EXPECT_EQ(put_var(&v), 0);
    KT_EXPECT_EQ(cyber_rsr(0x15) & 0x10, 0x10);
    KT_EXPECT_EQ(cyber_rsr(0x18) & 0x80, 0x80);
    KT_EXPECT_EQ(cyber_rcr(0x67), 0x12);
    KT_EXPECT(!(cyber_control_shadow & CYBER_CTL_HICOLOR));
    // 32 bits: the deep-colour bit, four bytes a pixel, and no console drawing.
    v = mode(640, 480, 32);
    KT_EXPECT_EQ(put_var(&v), 0);
    KT_EXPECT_EQ(cyber_rcr(0x67), 0xd0);
    KT_EXPECT_EQ(cyber_rcr(0x50), 0x70);
    KT_EXPECT_EQ(row_offset(), 320u);
    KT_EXPECT(cyber_control_shadow & CYBER_CTL_TRUECOLOR);
    KT_EXPECT(cyber_disp.dispsw == &fbcon_dummy);
    // A width the engine has no pitch for is drawn without it.
    v = mode(720, 400, 8);
    v.accel_flags = 1;
    KT_EXPECT_EQ(put_var(&v), 0);
    KT_EXPECT(cyber_disp.dispsw == &fbcon_cfb8);
    KT_EXPECT_EQ(row_offset(), 90u);
    restore_default();
    KT_EXPECT(cyber_disp.dispsw == &cyber_switch_8);
}

KTEST(fb_cyber, requests_that_leave_the_chip_alone) {
    if (!started()) return;
    restore_default();
    chip_state before = chip_now();
    // A test request, and a mode for a console that is not shown.
    fb_var_info v = mode(800, 600, 16, 27778);
    v.activate = FB_ACTIVATE_TEST;
    KT_EXPECT_EQ(put_var(&v), 0);
    KT_EXPECT(same(before, chip_now()));
    int hidden = cyber_console == 5 ? 6 : 5;
    fb_var_info keep = fb_display[hidden].var;
    v = mode(800, 600, 16, 27778);
    KT_EXPECT_EQ(put_var(&v, hidden), 0);
    KT_EXPECT(same(before, chip_now()));
    KT_EXPECT_EQ(fb_display[hidden].var.res_x, 800u);
    fb_display[hidden].var = keep;
    // Refused outright, each leaving the chip and the loaded mode as they were.
    fb_var_info loaded;
    cyber_info.ops->get_var(&loaded, -1, &cyber_info);
    struct { fb_var_info v; } rows[] = {
        {mode(640, 480, 8, 0)},                      // no pixel period
        {mode(640, 480, 4)},                         // planar depths the console cannot draw
        {mode(640, 480, 1)},
        {mode(640, 480, 7)},
        {mode(640, 480, 33)},
        {mode(0, 480, 8)},
        {mode(640, 0, 8)},
        {mode(2048, 2048, 32)},                      // 16 MB
        {mode(1024, 768, 32, 15000, 1024, 1025)},    // 4 MB and one line
        {mode(640, 480, 8, 39722, 2048, 4096)},      // 8 MB of virtual screen
        {mode(640, 480, 16, 39722, 320, 480)},       // visible wider than virtual
        {mode(640, 480, 8, 39722, 644, 480)},        // a line not of whole 8-byte units
        {mode(0xffffffff, 0xffffffff, 8)},
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) KT_EXPECT_EQ(put_var(&rows[i].v) * 100 + int(i), -EINVAL * 100 + int(i));
    fb_var_info wild = mode(640, 480, 8);
    wild.margin_left = wild.hsync_length = 0x7fffffff;
    KT_EXPECT_EQ(put_var(&wild), -EINVAL);
    if (cyber_vram_size == 0x200000) {
        fb_var_info big = mode(1024, 768, 32, 15000);
        KT_EXPECT_EQ(put_var(&big), -EINVAL);   // 3 MB on a 2 MB board
    }
    KT_EXPECT(same(before, chip_now()));
    fb_var_info after;
    cyber_info.ops->get_var(&after, -1, &cyber_info);
    KT_EXPECT(!memcmp(&loaded, &after, sizeof after));
    // A clock the synthesiser has no entry for becomes 25 MHz.
    fb_var_info slow = mode(640, 480, 8, 200000);
    KT_EXPECT_EQ(put_var(&slow), 0);
    u16 c = cyber_clock_choice(25000000);
    KT_EXPECT_EQ(cyber_rsr(0x13), c >> 8);
    KT_EXPECT_EQ(cyber_rsr(0x12), c & 0xff);
    restore_default();
    KT_EXPECT(same(before, chip_now()));
}

KTEST(fb_cyber, colours_and_blanking) {
    if (!started()) return;
    restore_default();
    KT_EXPECT_EQ(cyber_setcolreg(7, 0xffff, 0x8000, 0x0400, 0, &cyber_info), 0);
    KT_EXPECT_EQ(dac_read(7, 0), 63);
    KT_EXPECT_EQ(dac_read(7, 1), 32);
    KT_EXPECT_EQ(dac_read(7, 2), 1);
    unsigned r, g, b, t;
    KT_EXPECT_EQ(cyber_getcolreg(7, &r, &g, &b, &t, &cyber_info), 0);
    KT_EXPECT_EQ(r, 0xffffu);
    KT_EXPECT_EQ(g, 0x8208u);
    KT_EXPECT_EQ(t, 0u);
    KT_EXPECT_EQ(cyber_setcolreg(256, 0, 0, 0, 0, &cyber_info), 1);
    KT_EXPECT_EQ(cyber_getcolreg(256, &r, &g, &b, &t, &cyber_info), 1);
    // Blanking makes every entry dark red; unblanking gives the colours back.
    cyber_info.blank(1, &cyber_info);
    static const unsigned entries[] = {0, 7, 128, 255};
    for (unsigned i : entries) {
        KT_EXPECT_EQ(dac_read(i, 0), 48);
        KT_EXPECT_EQ(dac_read(i, 1), 0);
        KT_EXPECT_EQ(dac_read(i, 2), 0);
    }
    cyber_info.blank(0, &cyber_info);
    KT_EXPECT_EQ(dac_read(7, 1), 32);
    KT_EXPECT_EQ(dac_read(255, 0), 0x3800 >> 10);
    // A colour-map request past the palette writes nothing outside it.
    u16 red[4] = {0x1000, 0x2000, 0x3000, 0x4000}, green[4] = {}, blue[4] = {};
    fb_cmap map = {254, 4, red, green, blue, nullptr};
    u8 before = dac_read(0, 0);
    cyber_info.ops->set_cmap(&map, 1, -1, &cyber_info);
    KT_EXPECT_EQ(dac_read(254, 0), 0x1000 >> 10);
    KT_EXPECT_EQ(dac_read(255, 0), 0x2000 >> 10);
    KT_EXPECT_EQ(dac_read(0, 0), before);   // the DAC index did not wrap onto entry 0
    fb_cmap far = {1000, 4, red, green, blue, nullptr};
    cyber_info.ops->set_cmap(&far, 1, -1, &cyber_info);
    KT_EXPECT_EQ(dac_read(0, 0), before);
    // The 16-bit console's colours follow the shown layout.
    fb_var_info v = mode(640, 480, 16);
    v.red = {11, 5, 0}, v.green = {5, 6, 0}, v.blue = {0, 5, 0};
    KT_EXPECT_EQ(put_var(&v), 0);
    KT_EXPECT_EQ(cyber_setcolreg(3, 0xffff, 0, 0xffff, 0, &cyber_info), 0);
    KT_EXPECT_EQ(cyber_console_colours16[3], 0xf81f);
    restore_default();
}

KTEST(fb_cyber, built_in_modes_and_clocks) {
    if (!started()) return;
    static const char* const names[] = {"640x480-8", "640x480-16", "640x480-24", "800x490-8",
                                        "800x600-8", "1024x768-8", "1152x886-8", "1280x1024-8"};
    for (int i = 0; i < CYBER_CLOCKS; i++)
        printk("cvtable %d %u %u\n", i, cyber_clock_table[i].a, cyber_clock_table[i].b);
    static const long clocks[] = {12500000, 12764000, 25174000, 25175000, 31500000, 50000000, 65000000,
                                  80000000, 100000000, 134998000, 135000000};
    for (long hz : clocks) printk("cvclock %ld value %u\n", hz, cyber_clock_choice(hz));
    char text[32];
    for (const char* name : names) {
        // Each row chosen by its option word, as at boot.
        strcpy(text, name);
        KT_EXPECT_EQ(cyberfb_setup(text), 0);
        fb_var_info v;
        v = cyber_default_mode();
        KT_EXPECT_STREQ(cyber_info.font_name, "");
        v.activate = FB_ACTIVATE_NOW;
        bool fits = u64(v.virtual_x) * v.virtual_y * (v.bits_per_pixel == 8 ? 1 : v.bits_per_pixel == 16 ? 2 : 4) <=
                    cyber_vram_size;
        KT_EXPECT_EQ(put_var(&v), fits ? 0 : -EINVAL);
        if (!fits) continue;
        unsigned h = v.bits_per_pixel == 16 ? 2 : 1;
        unsigned ht = cyber_rcr(0x00) | (cyber_rcr(0x5d) & 1) << 8;
        unsigned vt = cyber_rcr(0x06) | (cyber_rcr(0x07) & 1) << 8 | (cyber_rcr(0x07) & 0x20) << 4 |
                      (cyber_rcr(0x5e) & 1) << 10;
        unsigned hde = cyber_rcr(0x01) | (cyber_rcr(0x5d) & 2) << 7;
        unsigned vde = cyber_rcr(0x12) | (cyber_rcr(0x07) & 2) << 7 | (cyber_rcr(0x07) & 0x40) << 3;
        KT_EXPECT_EQ((hde + 1) * 8 / h, v.res_x);
        KT_EXPECT_EQ(vde + 1, v.res_y);
        printk("cvmode %s clock %u value %u ht %u vt %u h %u lace %u\n", name, v.pixel_clock,
               unsigned(cyber_rsr(0x13)) << 8 | cyber_rsr(0x12), ht, vt, h, unsigned(cyber_rcr(0x42) >> 5 & 1));
    }
    restore_default();
}

KTEST(fb_cyber, option_words) {
    if (!started()) return;
    char text[128];
    strcpy(text, ",cyber16,,nosuch");
    KT_EXPECT_EQ(cyberfb_setup(text), 0);
    KT_EXPECT_EQ(cyber_default_mode().bits_per_pixel, 16u);
    strcpy(text, "cyber8");
    cyberfb_setup(text);
    KT_EXPECT_EQ(cyber_default_mode().bits_per_pixel, 8u);
    KT_EXPECT_EQ(cyber_default_mode().accel_flags, 1u);
    strcpy(text, "800x490-8");
    cyberfb_setup(text);
    KT_EXPECT_EQ(cyber_default_mode().res_y, 490u);
    KT_EXPECT_EQ(cyber_default_mode().accel_flags, 0u);
    // A long font name keeps 39 characters.
    strcpy(text, "font:ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    cyberfb_setup(text);
    KT_EXPECT_EQ(strlen(cyber_info.font_name), 39u);
    KT_EXPECT_EQ(cyber_info.font_name[38], 'm');
    strcpy(text, "");
    cyberfb_setup(text);
    KT_EXPECT_STREQ(cyber_info.font_name, "");
}
