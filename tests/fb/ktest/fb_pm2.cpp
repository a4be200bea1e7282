// The Permedia2 driver on the emulated CVisionPPC: the option words it was booted with, every
// built-in mode set through the generic layer (the chip's timing and clock registers printed
// for the host to turn into refresh rates), refused and odd requests, panning, and the
// rectangle engine's copies of overlapping rectangles in both directions and its fills,
// against copies the processor makes.
#include <tavek/ktest.h>
#include <tavek/fb.h>
#include <tavek/fbgen.h>
#include <tavek/zorro.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/vmalloc.h>
#include "drivers/video/pm2fb.h"
#include <asm/setup.h>

KTEST_OWN_BOOT(fb_pm2);


namespace {

// The suites run before the drivers start: the first case starts this one.
pm2_device* chip() {
    static bool started;
    if (!started) {
        started = true;
        pm2fb_init();
    }
    return pm2fb_device.gen.info.ops ? &pm2fb_device : nullptr;
}

bool booted_with(const char* word) { return strstr(command_line_copy, word) != nullptr; }

u32 ramdac_read(pm2_device* d, u32 index) {
    pm2_out(d, PM2R_RD_PALETTE_WRITE_ADDRESS, index);
    return pm2_in(d, PM2R_RD_INDEXED_DATA) & 0xff;
}

fb_info* info_of(pm2_device* d) { return &d->gen.info; }

int put_var(pm2_device* d, fb_var_info* var) { return info_of(d)->ops->set_var(var, -1, info_of(d)); }

// A mode of the given size and depth with the 640x480-60 timings.
fb_var_info mode(u32 x, u32 y, u32 bpp, u32 vy = 0) {
    fb_var_info v{};
    v.res_x = v.virtual_x = x;
    v.res_y = y;
    v.virtual_y = vy ? vy : y;
    v.bits_per_pixel = bpp;
    v.pixel_clock = 39722;
    v.margin_left = 48, v.margin_right = 16, v.margin_upper = 33, v.margin_lower = 10;
    v.hsync_length = 96, v.vsync_length = 2;
    return v;
}

}  // namespace

KTEST(fb_pm2, options_and_start) {
    pm2_device* d = chip();
    KT_EXPECT(d != nullptr);
    if (!d) return;
    KT_EXPECT_EQ(d->pci_config[0], 0x3d07104c);
    KT_EXPECT_EQ(d->pci_config[1], 0xef000007);
    KT_EXPECT_EQ(d->pci_config[4], 0xef000000);
    KT_EXPECT_EQ(d->pci_config[5], 0xe0000000);
    KT_EXPECT_EQ(*d->bridge, 2);
    bool oldmem = booted_with("oldmem");
    KT_EXPECT_EQ(d->pci_config[3], oldmem ? 0x0000ff00 : 0);
    KT_EXPECT_EQ(pm2_in(d, PM2R_MEM_CONFIG), oldmem ? 0xed61fcaa : 0xed41c532);
    fb_var_info var;
    KT_EXPECT_EQ(info_of(d)->ops->get_var(&var, -1, info_of(d)), 0);
    if (booted_with("mode:1024x768-illo")) {
        KT_EXPECT_EQ(var.res_x, 1024);
        KT_EXPECT_EQ(var.pixel_clock, 1000000000 / 120322);
        // "ypan": the virtual height grows to what the memory holds, at most 2047 lines.
        KT_EXPECT_EQ(var.virtual_y, 2047);
        KT_EXPECT(!strcmp(info_of(d)->font_name, "VGA8x8"));
    } else {
        // An unknown mode name keeps the default.
        KT_EXPECT_EQ(var.res_x, 640);
        KT_EXPECT_EQ(var.res_y, 480);
        KT_EXPECT_EQ(var.virtual_y, 480);
        KT_EXPECT_EQ(var.pixel_clock, 1000000000 / 25174);
    }
    KT_EXPECT_EQ(var.bits_per_pixel, 8);
    KT_EXPECT_EQ(d->disp.scroll_mode, 0x60);
    // Once claimed, the board is not found free again.
    KT_EXPECT_EQ(pm2fb_init(), -ENXIO);
}

KTEST(fb_pm2, refused_and_odd_requests) {
    pm2_device* d = chip();
    KT_EXPECT(d != nullptr);
    if (!d) return;
    pm2_params before = d->current;
    struct { fb_var_info v; int result; } rows[] = {
        {mode(600, 480, 8), -EINVAL},           // 608 is no partial-product width
        {mode(640, 199, 8), -EINVAL},
        {mode(640, 480, 8, 4000), -EINVAL},
        {mode(2048, 2048, 32), -EINVAL},
        {mode(0xfffffff0, 480, 8), -EINVAL},
        {mode(640, 480, 0), -EINVAL},
        {mode(1600, 1200, 32, 1800), -EINVAL},  // more than 8 MB
        {mode(640, 480, 8), -EINVAL},           // no sync pulse: its end wraps
        {mode(640, 480, 8), -EINVAL},           // a clock below 1 kHz
        {mode(640, 480, 8), -EINVAL},           // a 704-pixel line has no code
        {mode(640, 480, 8), 0},
    };
    rows[4].v.virtual_x = 640;
    rows[7].v.margin_lower = rows[7].v.vsync_length = 0;
    rows[8].v.pixel_clock = 1000000001;
    rows[9].v.virtual_x = 700;
    for (auto& r : rows) {
        fb_var_info v = r.v;
        v.activate = FB_ACTIVATE_TEST;
        KT_EXPECT_EQ(put_var(d, &v), r.result);
    }
    fb_var_info v = mode(640, 480, 8);
    v.activate = FB_ACTIVATE_TEST;
    v.pixel_clock = 0;
    KT_EXPECT_EQ(put_var(d, &v), -EINVAL);
    v.pixel_clock = 4000;                       // 250 MHz
    KT_EXPECT_EQ(put_var(d, &v), -EINVAL);
    v = mode(640, 480, 8);
    v.activate = FB_ACTIVATE_TEST;
    v.vmode = FB_VMODE_INTERLACED;
    KT_EXPECT_EQ(put_var(d, &v), -EINVAL);
    v.vmode = FB_VMODE_DOUBLE;
    KT_EXPECT_EQ(put_var(d, &v), 0);
    KT_EXPECT_EQ(v.vmode, FB_VMODE_DOUBLE);
    v = mode(640, 480, 8);
    v.activate = FB_ACTIVATE_TEST;
    v.margin_left = 0xffffff00;
    KT_EXPECT_EQ(put_var(d, &v), -EINVAL);
    // Nothing of it reached the chip.
    KT_EXPECT(!memcmp(&before, &d->current, sizeof before));
    // Palette requests past its end stop there; the palette still works.
    u16 c[2] = {0xffff, 0xffff};
    fb_cmap beyond = {255, 2, c, c, c, nullptr};
    KT_EXPECT_EQ(info_of(d)->ops->set_cmap(&beyond, 1, -1, info_of(d)), 0);
    u16 r = 0, g = 0, b = 0;
    fb_cmap back = {255, 1, &r, &g, &b, nullptr};
    KT_EXPECT_EQ(info_of(d)->ops->get_cmap(&back, 1, -1, info_of(d)), 0);
    KT_EXPECT_EQ(r, 0xffff);
}

// Every built-in mode through FB_PUT_VAR's road: the chip's registers printed for the host.
// The Permedia2V (chip type 1) runs even 8-bit modes on the 64-bit path: a mode must come back
// through its parameters as it went in.
KTEST(fb_pm2, chip_type_1_modes_round_trip) {
    pm2_device* d = chip();
    KT_EXPECT(d != nullptr);
    if (!d) return;
    int type = d->chip_type;
    d->chip_type = 1;
    const u32 depths[] = {8, 16, 32};
    for (u32 bpp : depths) {
        fb_var_info v = mode(640, 480, bpp);
        v.activate = FB_ACTIVATE_TEST;
        KT_EXPECT_EQ(put_var(d, &v), 0);
        KT_EXPECT_EQ(v.res_x * 100 + bpp, 640 * 100 + bpp);
        KT_EXPECT_EQ(v.margin_right * 100 + bpp, 16 * 100 + bpp);
        KT_EXPECT_EQ(v.hsync_length * 100 + bpp, 96 * 100 + bpp);
        KT_EXPECT_EQ(v.margin_left * 100 + bpp, 48 * 100 + bpp);
        KT_EXPECT_EQ(v.res_y, 480u);
    }
    // Its clock search (given half the pixel clock) lands near the frequency it was asked for.
    u8 m, n, p;
    pm2v_mnp(25174 / 2, &m, &n, &p);
    u32 f = m ? 14318u * n / (u32(m) << (p + 1)) : 0;
    KT_EXPECT(f > 12587 - 100 && f < 12587 + 100);
    d->chip_type = type;
}

KTEST(fb_pm2, built_in_modes) {
    pm2_device* d = chip();
    KT_EXPECT(d != nullptr);
    if (!d) return;
    pm2_params keep = d->current;
    for (unsigned i = 0; i < PM2FB_MODES; i++) {
        fb_var_info v;
        pm2fb_hw.encode_var(&v, &pm2fb_modes[i].par, &d->gen);
        v.activate = FB_ACTIVATE_NOW;
        KT_EXPECT_EQ(put_var(d, &v), 0);
        KT_EXPECT_EQ(pm2_in(d, PM2R_H_TOTAL), pm2fb_modes[i].par.htotal);
        KT_EXPECT_EQ(pm2_in(d, PM2R_V_TOTAL), pm2fb_modes[i].par.vtotal);
        printk("pm2mode %s clock %u m %u n %u p %u htotal %u hbend %u vtotal %u vbend %u video %u\n",
               pm2fb_modes[i].name, pm2fb_modes[i].par.pixclock, ramdac_read(d, 0x20), ramdac_read(d, 0x21),
               ramdac_read(d, 0x22) & 7, pm2_in(d, PM2R_H_TOTAL), pm2_in(d, PM2R_HB_END), pm2_in(d, PM2R_V_TOTAL),
               pm2_in(d, PM2R_VB_END), pm2_in(d, PM2R_VIDEO_CONTROL));
    }
    fb_var_info v;
    pm2fb_hw.encode_var(&v, &keep, &d->gen);
    put_var(d, &v);
}

KTEST(fb_pm2, pan_moves_the_screen_base) {
    pm2_device* d = chip();
    KT_EXPECT(d != nullptr);
    if (!d) return;
    pm2_params keep = d->current;
    fb_var_info v = mode(800, 600, 16, 1024);
    v.virtual_x = 1024;
    KT_EXPECT_EQ(put_var(d, &v), 0);
    fb_var_info pan = v;
    pan.offset_x = 8, pan.offset_y = 1;
    KT_EXPECT_EQ(info_of(d)->ops->pan_display(&pan, -1, info_of(d)), 0);
    KT_EXPECT_EQ(pm2_in(d, PM2R_SCREEN_BASE), 258);
    // The hardware's mode reads back the window panned to, and a mode with the same offsets
    // puts the base where the pan did.
    fb_var_info now;
    KT_EXPECT_EQ(info_of(d)->ops->get_var(&now, -1, info_of(d)), 0);
    KT_EXPECT_EQ(now.offset_x, 8);
    KT_EXPECT_EQ(now.offset_y, 1);
    fb_var_info moved = v;
    moved.offset_x = 16, moved.offset_y = 2;
    KT_EXPECT_EQ(put_var(d, &moved), 0);
    KT_EXPECT_EQ(pm2_in(d, PM2R_SCREEN_BASE), 516);
    KT_EXPECT_EQ(info_of(d)->ops->pan_display(&pan, -1, info_of(d)), 0);
    pan.offset_y = 425;
    KT_EXPECT_EQ(info_of(d)->ops->pan_display(&pan, -1, info_of(d)), -EINVAL);
    KT_EXPECT_EQ(pm2_in(d, PM2R_SCREEN_BASE), 258);
    pm2fb_hw.encode_var(&v, &keep, &d->gen);
    put_var(d, &v);
}

// Copies of overlapping rectangles, down-right and up-left, at each depth: the engine's
// result against the processor's copy of the same rectangle from a saved screen.
KTEST(fb_pm2, engine_copies_and_fills) {
    pm2_device* d = chip();
    KT_EXPECT(d != nullptr);
    if (!d) return;
    pm2_params keep = d->current;
    const u32 lines = 160, width = 640;
    u8* saved = static_cast<u8*>(vmalloc(width * 4 * lines));
    KT_EXPECT(saved != nullptr);
    if (!saved) return;
    static constexpr u32 depths[] = {8, 16, 32};
    for (u32 bpp : depths) {
        fb_var_info v = mode(width, 480, bpp);
        KT_EXPECT_EQ(put_var(d, &v), 0);
        u32 bytes = bpp / 8, line = width * bytes;
        display p = d->disp;
        p.fb = info_of(d);
        p.font_width = 8, p.font_height = 16, p.font_width_log = 0;
        struct { int sy, sx, dy, dx, h, w; } moves[] = {{2, 3, 3, 5, 4, 10}, {3, 5, 2, 3, 4, 10}, {1, 0, 1, 1, 2, 79}};
        for (auto& m : moves) {
            for (u32 i = 0; i < line * lines; i++) d->fb_virt[i] = u8(i * 7 + i / line * 13 + 1);
            memcpy(saved, d->fb_virt, line * lines);
            p.dispsw->bmove(&p, m.sy, m.sx, m.dy, m.dx, m.h, m.w);
            unsigned bad = 0;
            for (u32 y = 0; y < lines; y++)
                for (u32 x = 0; x < width; x++) {
                    bool inside = y >= u32(m.dy) * 16 && y < u32(m.dy + m.h) * 16 && x >= u32(m.dx) * 8 &&
                                  x < u32(m.dx + m.w) * 8;
                    u32 sy = inside ? y - m.dy * 16 + m.sy * 16 : y, sx = inside ? x - m.dx * 8 + m.sx * 8 : x;
                    bad += memcmp(d->fb_virt + y * line + x * bytes, saved + sy * line + sx * bytes, bytes) != 0;
                }
            if (bad) printk("pm2 copy at %u bits from %d,%d to %d,%d: %u pixels wrong\n", bpp, m.sx, m.sy, m.dx, m.dy, bad);
            KT_EXPECT_EQ(bad, 0);
        }
        // A fill of two cells with the background of no console (colour 0), nothing around it.
        memset(d->fb_virt, 0x5a, line * lines);
        p.dispsw->clear(nullptr, &p, 1, 2, 1, 2);
        unsigned bad = 0;
        u32 zero = bpp == 8 ? 0 : d->colours[0];
        for (u32 y = 0; y < 48; y++)
            for (u32 x = 0; x < 48; x++) {
                bool inside = y >= 16 && y < 32 && x >= 16 && x < 32;
                u32 got = 0;
                memcpy(reinterpret_cast<u8*>(&got) + 4 - bytes, d->fb_virt + y * line + x * bytes, bytes);
                u32 want = inside ? zero & (bytes == 4 ? ~0u : (1u << 8 * bytes) - 1) : 0x5a5a5a5a >> (32 - 8 * bytes);
                bad += got != want;
            }
        KT_EXPECT_EQ(bad, 0);
    }
    vfree(saved);
    fb_var_info v;
    pm2fb_hw.encode_var(&v, &keep, &d->gen);
    put_var(d, &v);
}

// The generic layer on this driver: each console keeps its own mode and colour map; a switch
// loads the new console's into the chip and keeps the old one's palette in its map.
KTEST(fb_pm2, per_console_modes_and_maps) {
    pm2_device* d = chip();
    KT_EXPECT(d != nullptr);
    if (!d) return;
    fb_info* info = info_of(d);
    int first = d->gen.current_console, other = first == 7 ? 8 : 7;
    display saved = fb_display[other];
    fb_display[other].fb = info;
    fb_display[other].cmap = fb_cmap{};
    fb_display[other].var = d->disp.var;
    fb_var_info big = mode(800, 600, 8);
    big.activate = FB_ACTIVATE_NOW;
    KT_EXPECT_EQ(info->ops->set_var(&big, other, info), 0);
    // Not the current console: stored, the chip untouched.
    KT_EXPECT_EQ(fb_display[other].var.res_x, 800);
    KT_EXPECT(d->current.width != 800);
    u16 r = 0xffff, g = 0, b = 0;
    fb_cmap red = {5, 1, &r, &g, &b, nullptr};
    KT_EXPECT_EQ(info->ops->set_cmap(&red, 1, other, info), 0);
    KT_EXPECT(d->palette[5].red != 0xff || d->palette[5].green != 0);
    KT_EXPECT_EQ(fbgen_switch(other, info), 0);
    KT_EXPECT_EQ(d->current.width, 800);
    KT_EXPECT_EQ(pm2_in(d, PM2R_H_TOTAL), pm2_to_path_units(800 + 16 + 96 + 48, 8, false) - 1);
    KT_EXPECT_EQ(d->palette[5].red, 0xff);
    KT_EXPECT_EQ(d->palette[5].green, 0);
    KT_EXPECT_EQ(fbgen_switch(first, info), 0);
    KT_EXPECT(d->current.width != 800);
    // The other console's map kept what its palette held.
    KT_EXPECT_EQ(fb_display[other].cmap.red[5], 0xffff);
    fb_alloc_cmap(&fb_display[other].cmap, 0, 0);
    fb_display[other] = saved;
}
