// The Cirrus Logic driver on an emulated Piccolo: the start mode its options chose, refused
// and odd requests, colours read back as written and their DAC entries in the board's order,
// blanking, the monitor switch under open and release, and the clock search (printed for the
// host to recompute).
#include <tavek/ktest.h>
#include <tavek/fb.h>
#include <tavek/fbgen.h>
#include <tavek/fbcon.h>
#include <tavek/zorro.h>
#include <tavek/ioport.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include "drivers/video/clgen.h"
#include <asm/setup.h>

KTEST_OWN_BOOT(fb_clgen);


namespace {

int start_result;

// The suites run before the drivers start: the first case starts this one. Booted with
// "mode:Autodetect" nothing starts and only the first case runs.
clgen_info* chip() {
    static bool started;
    if (!started) {
        started = true;
        if (!zorro_res[0].parent) zorro_probe();
        start_result = clgenfb_init();
    }
    return start_result ? nullptr : &clgen_device;
}

bool booted_with(const char* word) { return strstr(command_line_copy, word) != nullptr; }

fb_info* info_of(clgen_info* c) { return &c->gen.info; }

int put_var(clgen_info* c, fb_var_info* v) { return info_of(c)->ops->set_var(v, -1, info_of(c)); }

fb_var_info mode(u32 x, u32 y, u32 bpp, u32 clock = 40000, u32 vx = 0, u32 vy = 0) {
    fb_var_info v{};
    v.res_x = x, v.res_y = y;
    v.virtual_x = vx ? vx : x, v.virtual_y = vy ? vy : y;
    v.bits_per_pixel = bpp;
    v.pixel_clock = clock;
    v.margin_left = 48, v.margin_right = 16, v.margin_upper = 32, v.margin_lower = 8;
    v.hsync_length = 96, v.vsync_length = 4;
    v.activate = FB_ACTIVATE_TEST;
    return v;
}

}  // namespace

KTEST(fb_clgen, start_mode_and_options) {
    if (booted_with("mode:Autodetect")) {
        // The all-zero row has no depth: nothing is registered.
        chip();
        KT_EXPECT_EQ(start_result, -EINVAL);
        for (fb_info* i : registered_fb) KT_EXPECT(!i || i != &clgen_device.gen.info);
        return;
    }
    clgen_info* c = chip();
    KT_EXPECT(c != nullptr);
    if (!c) return;
    KT_EXPECT_EQ(c->btype, BT_PICCOLO);
    fb_var_info var;
    KT_EXPECT_EQ(info_of(c)->ops->get_var(&var, -1, info_of(c)), 0);
    KT_EXPECT_EQ(var.res_x, 800);
    KT_EXPECT_EQ(var.res_y, 600);
    KT_EXPECT_EQ(var.virtual_y, 1440);
    KT_EXPECT_EQ(var.bits_per_pixel, 8);
    KT_EXPECT_EQ(var.accel_flags, 0);
    KT_EXPECT(c->gen.info.disp->dispsw == &fbcon_cfb8);
    // "noaccel" put the plain operations into the driver's own switches.
    KT_EXPECT(clgen_switch_8.bmove == fbcon_cfb8_bmove);
    // Row offset virtual width / 8; the chip reads back what was loaded.
    KT_EXPECT_EQ(vga_rcr(c, 0x13), 100);
    KT_EXPECT_EQ(vga_rsr(c, 0x01) & 0x20, 0);
    KT_EXPECT_EQ(clgenfb_init(), -ENXIO);   // the board is taken
}

KTEST(fb_clgen, refused_and_odd_requests) {
    if (booted_with("mode:Autodetect")) return;
    clgen_info* c = chip();
    KT_EXPECT(c != nullptr);
    if (!c) return;
    clgen_par before = c->loaded_par;
    struct { fb_var_info v; int result; } rows[] = {
        {mode(640, 480, 24), -EINVAL},            // no row offset for 24 bits
        {mode(640, 480, 8, 0), -EINVAL},          // no pixel clock
        {mode(640, 480, 8, 10000), -EINVAL},      // 100 MHz: above the Piccolo's 90
        {mode(640, 480, 8, 40000, 640, 4000), -EINVAL},   // a virtual screen past the memory
        {mode(640, 480, 16, 40000, 1600, 1000), -EINVAL},
        {mode(1280, 1280, 8, 12000), -EINVAL},    // 1280 lines
        {mode(2048, 2048, 8), -EINVAL},
        {mode(0xffffffff, 480, 8), -EINVAL},
        {mode(640, 480, 33), -EINVAL},
        {mode(640, 480, 8, 40000, 4096, 480), -EINVAL},   // row offsets past nine bits
        {mode(640, 200, 16, 40000, 2048, 256), -EINVAL},
        {mode(640, 200, 32, 40000, 2048, 200), -EINVAL},
        {mode(640, 480, 16), 0},
        {mode(640, 480, 32), 0},
        {mode(640, 480, 5), 0},
    };
    for (auto& r : rows) KT_EXPECT_EQ(put_var(c, &r.v), r.result);
    KT_EXPECT_EQ(rows[14].v.bits_per_pixel, 8);
    fb_var_info v = mode(640, 480, 8, 40000, u32(-1), u32(-1));
    KT_EXPECT_EQ(put_var(c, &v), 0);
    KT_EXPECT_EQ(v.virtual_x, 1024);
    KT_EXPECT_EQ(v.virtual_y, 768);
    KT_EXPECT(!memcmp(&before, &c->loaded_par, sizeof before));
}

KTEST(fb_clgen, tall_modes_halve_the_vertical_values) {
    if (booted_with("mode:Autodetect")) return;
    clgen_info* c = chip();
    KT_EXPECT(c != nullptr);
    if (!c) return;
    clgen_par keep = c->loaded_par;
    fb_var_info v = mode(1024, 1024, 8, 12000);
    v.activate = FB_ACTIVATE_NOW;
    KT_EXPECT_EQ(put_var(c, &v), 0);
    // v_disp_end 1023 / 2 = 511: 0xff and bit 8 in CR07.
    KT_EXPECT_EQ(vga_rcr(c, 0x12), 0xff);
    KT_EXPECT_EQ(vga_rcr(c, 0x07) & 0x02, 0x02);
    KT_EXPECT_EQ(vga_rcr(c, 0x17), 0xc7);
    // Panning stays inside the memory.
    fb_var_info pan = v;
    pan.offset_y = 1024;
    KT_EXPECT_EQ(info_of(c)->ops->pan_display(&pan, -1, info_of(c)), -EINVAL);
    fb_var_info back = keep.var;
    back.activate = FB_ACTIVATE_NOW;
    KT_EXPECT_EQ(put_var(c, &back), 0);
    KT_EXPECT_EQ(vga_rcr(c, 0x17), 0xc3);
}

KTEST(fb_clgen, colours_blanking_and_monitor) {
    if (booted_with("mode:Autodetect")) return;
    clgen_info* c = chip();
    KT_EXPECT(c != nullptr);
    if (!c) return;
    fb_info* info = info_of(c);
    u16 r = 0x1234, g = 0xabcd, b = 0xff00;
    fb_cmap one = {3, 1, &r, &g, &b, nullptr};
    KT_EXPECT_EQ(info->ops->set_cmap(&one, 1, -1, info), 0);
    u16 rr = 0, gg = 0, bb = 0;
    fb_cmap got = {3, 1, &rr, &gg, &bb, nullptr};
    KT_EXPECT_EQ(info->ops->get_cmap(&got, 1, -1, info), 0);
    KT_EXPECT_EQ(rr, 0x1212);
    KT_EXPECT_EQ(gg, 0xabab);
    KT_EXPECT_EQ(bb, 0xffff);
    // The Piccolo's DAC takes blue, green, red: 6 bits each.
    clgen_write_port(c, VGA_PEL_IR, 3);
    u8 first = clgen_read_port(c, VGA_PEL_D), second = clgen_read_port(c, VGA_PEL_D),
       third = clgen_read_port(c, VGA_PEL_D);
    KT_EXPECT_EQ(first, 0x3f);
    KT_EXPECT_EQ(second, 0x2a);
    KT_EXPECT_EQ(third, 0x04);

    info->blank(1, info);
    KT_EXPECT_EQ(vga_rsr(c, 0x01) & 0x20, 0x20);
    info->blank(4, info);
    KT_EXPECT_EQ(vga_rsr(c, 0x01) & 0x20, 0);
    KT_EXPECT_EQ(vga_rgr(c, 0x0e), 0x06);
    info->blank(0, info);
    KT_EXPECT_EQ(vga_rgr(c, 0x0e), 0);
    // An unknown level leaves the chip's blanking as it was, and the next level still counts.
    info->blank(1, info);
    info->blank(7, info);
    KT_EXPECT_EQ(vga_rsr(c, 0x01) & 0x20, 0x20);
    info->blank(0, info);
    info->blank(1, info);
    KT_EXPECT_EQ(vga_rsr(c, 0x01) & 0x20, 0x20);
    info->blank(0, info);
    KT_EXPECT_EQ(vga_rsr(c, 0x01) & 0x20, 0);

    // The monitor path: the console holds the board open, so further opens and releases leave
    // the register alone; the last release switches it off and a first open on again.
    volatile u8* sfr = c->regs + 0x8000;
    KT_EXPECT_EQ(*sfr & 0x28, 0x28);
    *sfr = 0;
    KT_EXPECT_EQ(info->ops->open(info, 1), 0);
    KT_EXPECT_EQ(info->ops->release(info, 1), 0);
    KT_EXPECT_EQ(*sfr, 0);
    // The consoles' own opens (one for each console on the board): the last of their releases
    // switches off.
    int releases = 0;
    *sfr = 0xff;
    while (releases < 128 && (*sfr & 0x28)) {
        KT_EXPECT_EQ(info->ops->release(info, 0), 0);
        releases++;
    }
    KT_EXPECT(releases >= 1 && releases < 128);
    KT_EXPECT_EQ(*sfr & 0x28, 0);
    KT_EXPECT_EQ(info->ops->open(info, 0), 0);
    KT_EXPECT_EQ(*sfr & 0x28, 0x28);
    *sfr = 0;
    for (int i = 1; i < releases; i++) info->ops->open(info, 0);
    KT_EXPECT_EQ(*sfr, 0);
    *sfr = c->sfr_shadow;
}

// The clock search for a set of targets, for the host's own search to match.
KTEST(fb_clgen, clock_search) {
    static constexpr long targets[] = {4000, 25175, 28322, 31500, 40000, 50000, 65000, 75000, 89999, 135000, 200000};
    for (long f : targets) {
        long best, nom, den, div;
        clgen_bestclock(f, &best, &nom, &den, &div, 90000);
        long mdiv;
        long mclk = clgen_get_mclk(f, 16, &mdiv);
        printk("clclock %ld best %ld nom %ld den %ld div %ld mclk %ld mdiv %ld\n", f, best, nom, den, div, mclk, mdiv);
        KT_EXPECT(best > 0);
    }
}

namespace {

bool region_free(u32 at, u32 length) {
    resource* r = __request_region(&iomem_resource, at, length, "probe");
    if (r) __release_region(&iomem_resource, at, length);
    return r != nullptr;
}

// A start with the real part hidden and a forged record in its place.
int start_with_forged(zorro_device* real, u32 start, u32 length) {
    u32 id = real->id;
    zorro_device& forged = zorro_autocon[zorro_num_autocon];
    forged = *real;
    forged.resource = resource{};
    forged.resource.start = start;
    forged.resource.end = start + length - 1;
    real->id = 0;
    zorro_num_autocon++;
    int r = clgenfb_init();
    zorro_num_autocon--;
    real->id = id;
    return r;
}

}  // namespace

// Both parts are claimed; removal keeps a board a console still uses, and frees all of it once
// none does, only once. Records that place a part outside its Zorro space start nothing.
KTEST(fb_clgen, removal_and_board_placement) {
    if (booted_with("mode:Autodetect")) {
        // The failed start gave its board back.
        zorro_device* memory = zorro_find_device(0x08930500, nullptr);
        KT_EXPECT(memory && region_free(memory->resource.start, 0x200000));
        return;
    }
    clgen_info* c = chip();
    if (!c) return;
    fb_info* info = info_of(c);
    zorro_device* memory = zorro_find_device(0x08930500, nullptr);
    zorro_device* registers = zorro_find_device(0x08930600, nullptr);
    KT_EXPECT(memory && registers);
    if (!memory || !registers || zorro_num_autocon >= ZORRO_NUM_AUTO) return;
    u32 mem = memory->resource.start, reg = registers->resource.start;
    KT_EXPECT(!region_free(mem, 0x200000));
    KT_EXPECT(!region_free(reg, 0x10000));

    int slot = GET_FB_IDX(info->device);
    s8 saved_map[FB_CONSOLES];
    memcpy(saved_map, console_fb_map, sizeof saved_map);
    console_fb_map[5] = s8(slot);
    clgenfb_cleanup();
    clgenfb_cleanup();
    KT_EXPECT(registered_fb[slot] == info);
    KT_EXPECT(info->ops != nullptr);
    KT_EXPECT(!region_free(mem, 0x200000));
    KT_EXPECT(!region_free(reg, 0x10000));

    for (auto& m : console_fb_map) m = s8(slot == FB_MAX - 1 ? 0 : FB_MAX - 1);
    clgenfb_cleanup();
    KT_EXPECT(registered_fb[slot] != info);
    KT_EXPECT(region_free(mem, 0x200000));
    KT_EXPECT(region_free(reg, 0x10000));
    clgenfb_cleanup();
    KT_EXPECT(region_free(mem, 0x200000));

    struct { zorro_device* part; u32 start, length; } forged[] = {
        {memory, 0x900000, 0x200000},      // past the end of the memory space
        {memory, 0x200000, 0x100000},      // smaller than the board's memory
        {memory, 0x80000000, 0x200000},    // past the end of the Zorro III space
        {registers, 0xef8000, 0x10000},    // past the end of the I/O space
        {registers, 0xe90000, 0x8000},     // too small for the ports
        {registers, 0x40000000, 0x10000},  // not reachable through the fixed mapping
    };
    for (auto& f : forged) {
        KT_EXPECT_EQ(start_with_forged(f.part, f.start, f.length), -ENXIO);
        KT_EXPECT(info->ops == nullptr);
        KT_EXPECT(region_free(mem, 0x200000));
        KT_EXPECT(region_free(reg, 0x10000));
    }

    // The board starts again from its true records.
    KT_EXPECT_EQ(clgenfb_init(), 0);
    KT_EXPECT(!region_free(mem, 0x200000));
    KT_EXPECT(!region_free(reg, 0x10000));
    memcpy(console_fb_map, saved_map, sizeof saved_map);
}
