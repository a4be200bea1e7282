// The FrameMaster II driver on the emulated board: its option words (booted with several),
// the one mode it offers whatever is asked, its software palette and per-console maps, the
// control byte, and a second start finding the board taken.
#include <tavek/ktest.h>
#include <tavek/fb.h>
#include <tavek/zorro.h>
#include <tavek/string.h>
#include <tavek/errno.h>

KTEST_OWN_BOOT(fb_fm2);

namespace {

fb_info* find_board() {
    for (fb_info* info : registered_fb) {
        fb_fix_info fix;
        if (info && !info->ops->get_fix(&fix, -1, info) && !strcmp(fix.id, "FrameMaster II")) return info;
    }
    return nullptr;
}

// The suites run before the drivers start: the first case starts this one.
fb_info* board() {
    if (!zorro_res[0].parent) zorro_probe();
    fb_info* info = find_board();
    if (!info && !fm2fb_init()) info = find_board();
    return info;
}

struct colour { u16 red, green, blue; };

colour read_colour(fb_info* info, int con, unsigned index) {
    colour c{};
    fb_cmap map = {index, 1, &c.red, &c.green, &c.blue, nullptr};
    info->ops->get_cmap(&map, 1, con, info);
    return c;
}

int write_colour(fb_info* info, int con, unsigned index, colour c) {
    fb_cmap map = {index, 1, &c.red, &c.green, &c.blue, nullptr};
    return info->ops->set_cmap(&map, 1, con, info);
}

}

// Booted with "video=fm2fb:,xyz,palette,ntscish": the last piece that begins with a mode's
// name wins, however it goes on.
KTEST(fb_fm2, options_give_the_ntsc_mode) {
    fb_info* info = board();
    KT_EXPECT(info != nullptr);
    if (!info) return;
    fb_var_info var;
    fb_fix_info fix;
    KT_EXPECT_EQ(info->ops->get_var(&var, 0, info), 0);
    KT_EXPECT_EQ(info->ops->get_fix(&fix, 0, info), 0);
    KT_EXPECT_EQ(var.res_x, 768);
    KT_EXPECT_EQ(var.res_y, 480);
    KT_EXPECT_EQ(var.virtual_y, 480);
    KT_EXPECT_EQ(var.bits_per_pixel, 32);
    KT_EXPECT_EQ(var.red.offset, 16);
    KT_EXPECT_EQ(var.transparency.offset, 24);
    KT_EXPECT_EQ(fix.mem_length, 0x1ffff8);
    KT_EXPECT_EQ(fix.mmio_start, fix.mem_start + 0x1ffff8);
    KT_EXPECT_EQ(fix.line_length, 3072);
    KT_EXPECT_EQ(fix.visual, FB_VISUAL_TRUECOLOR);
    KT_EXPECT_EQ(info->disp->scroll_mode, SCROLL_YREDRAW | SCROLL_YFIXED);
}

KTEST(fb_fm2, one_mode_whatever_is_asked) {
    fb_info* info = board();
    KT_EXPECT(info != nullptr);
    if (!info) return;
    struct { u32 x, y, vx, vy, bpp, nonstandard, vmode, activate; int result; } rows[] = {
        {640, 480, 640, 480, 32, 0, 0, 0, 0},
        {0, 0, 0, 0, 8, 0, 0, 0, 0},
        {768, 480, 768, 480, 32, 0, FB_VMODE_YWRAP, 0, 0},
        {640, 480, 640, 480, 32, 0, 0, FB_ACTIVATE_TEST, 0},
        {800, 600, 800, 600, 32, 0, 0, 0, -EINVAL},
        {640, 480, 640, 1000, 32, 0, 0, 0, -EINVAL},
        {640, 480, 640, 480, 33, 0, 0, 0, -EINVAL},
        {0xffffffff, 480, 768, 480, 32, 0, 0, 0, -EINVAL},
        {640, 480, 640, 480, 32, 1, 0, 0, -EINVAL},
        {640, 480, 640, 480, 32, 0, FB_VMODE_INTERLACED, 0, -EINVAL},
        {640, 480, 640, 480, 32, 0, FB_VMODE_DOUBLE, 0, -EINVAL},
    };
    for (auto& r : rows) {
        fb_var_info var{};
        var.res_x = r.x, var.res_y = r.y, var.virtual_x = r.vx, var.virtual_y = r.vy;
        var.bits_per_pixel = r.bpp, var.nonstandard = r.nonstandard, var.vmode = r.vmode;
        var.activate = r.activate;
        var.pixel_clock = 1;
        fb_display[0].var.margin_left = 77;
        KT_EXPECT_EQ(info->ops->set_var(&var, 0, info), r.result);
        if (r.result) {
            KT_EXPECT_EQ(var.res_x, r.x);   // a refused request is left as it was
            KT_EXPECT_EQ(fb_display[0].var.margin_left, 77);
        } else {
            KT_EXPECT_EQ(var.res_x, 768);
            KT_EXPECT_EQ(var.res_y, 480);
            KT_EXPECT_EQ(var.bits_per_pixel, 32);
            KT_EXPECT_EQ(var.pixel_clock, 33333);
            KT_EXPECT_EQ(var.activate, 0);
            // Even a test-only request is taken: the console gets the one mode.
            KT_EXPECT_EQ(fb_display[0].var.margin_left, 10);
        }
    }
    fb_display[0].var.margin_left = 10;
}

KTEST(fb_fm2, palette_in_software) {
    fb_info* info = board();
    KT_EXPECT(info != nullptr);
    if (!info) return;
    int con = fb_current_console(info);
    colour keep = read_colour(info, -1, 3), last = read_colour(info, -1, 15);
    KT_EXPECT_EQ(write_colour(info, -1, 3, {0x1234, 0xabcd, 0xff00}), 0);
    const u32* pixels = static_cast<const u32*>(info->disp->dispsw_data);
    const u32* console_pixels = static_cast<const u32*>(fb_display[con].dispsw_data);
    KT_EXPECT_EQ(pixels[3], 0x12abff);
    KT_EXPECT_EQ(console_pixels[3], 0x12abff);
    colour back = read_colour(info, -1, 3);
    KT_EXPECT_EQ(back.red, 0x1212);
    KT_EXPECT_EQ(back.green, 0xabab);
    KT_EXPECT_EQ(back.blue, 0xffff);
    // The shown console and the board's own state (-1) are the same palette.
    KT_EXPECT_EQ(read_colour(info, con, 3).red, 0x1212);
    // Past entry 15 the palette ends: nothing changes, the request still succeeds.
    KT_EXPECT_EQ(write_colour(info, -1, 16, {0, 0, 0}), 0);
    KT_EXPECT_EQ(read_colour(info, -1, 15).red, last.red);
    colour none = {0x5555, 0x5555, 0x5555};
    fb_cmap tail = {16, 1, &none.red, &none.green, &none.blue, nullptr};
    KT_EXPECT_EQ(info->ops->get_cmap(&tail, 1, -1, info), 0);
    KT_EXPECT_EQ(none.red, 0x5555);
    write_colour(info, -1, 3, keep);
}

KTEST(fb_fm2, other_consoles_keep_their_own_maps) {
    fb_info* info = board();
    KT_EXPECT(info != nullptr);
    if (!info) return;
    int con = fb_current_console(info);
    int other = con == 5 ? 6 : 5;
    colour shown = read_colour(info, -1, 1);
    // Without a map of its own a console reads the default colours.
    KT_EXPECT_EQ(read_colour(info, other, 1).red, 0);
    KT_EXPECT_EQ(read_colour(info, other, 1).blue, 0xaaaa);
    KT_EXPECT_EQ(write_colour(info, other, 1, {0x1000, 0x2000, 0x3000}), 0);
    KT_EXPECT_EQ(fb_display[other].cmap.length, 256);
    KT_EXPECT_EQ(read_colour(info, other, 1).blue, 0x3000);
    KT_EXPECT_EQ(read_colour(info, -1, 1).red, shown.red);
    fb_alloc_cmap(&fb_display[other].cmap, 0, 0);
}

KTEST(fb_fm2, control_byte_and_second_start) {
    fb_info* info = board();
    KT_EXPECT(info != nullptr);
    if (!info) return;
    volatile u8* control = info->disp->screen_base + 0x1ffff8;
    info->blank(1, info);
    KT_EXPECT_EQ(*control, 8);
    info->blank(0, info);
    KT_EXPECT_EQ(*control, 11);
    // The board is claimed: another start finds none free and leaves everything as it is.
    int before = num_registered_fb;
    KT_EXPECT_EQ(fm2fb_init(), -ENXIO);
    KT_EXPECT_EQ(num_registered_fb, before);
}

// A switch away from a console of another board leaves that console's map alone: the palette
// copy is this board's, not that console's.
KTEST(fb_fm2, switch_keeps_other_boards_maps) {
    fb_info* info = board();
    KT_EXPECT(info != nullptr);
    if (!info) return;
    int con = fb_current_console(info), stranger = con == 9 ? 10 : 9;
    display saved = fb_display[stranger];
    fb_display[stranger].fb = nullptr;   // on no board of this driver
    fb_display[stranger].cmap = fb_cmap{};
    KT_EXPECT_EQ(fb_alloc_cmap(&fb_display[stranger].cmap, 16, 0), 0);
    fb_display[stranger].cmap.red[2] = 0x4321;
    info->switch_con(stranger, info);
    info->switch_con(con, info);
    KT_EXPECT_EQ(fb_display[stranger].cmap.red[2], 0x4321);
    fb_alloc_cmap(&fb_display[stranger].cmap, 0, 0);
    fb_display[stranger] = saved;
}
