// The Mac video modes: numbers to mode records and back over every mode and colour mode, the
// monitor sense map, and the mode search that knows the Mac mode names.
#include <tavek/ktest.h>
#include <tavek/fb.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include "drivers/video/macmodes.h"

namespace {

struct mac_row { int number; u32 x, y, clock; int back; };

// Each mode's size and pixel period, and the mode its record maps back to: the first in the
// search order that is large enough and no faster (11 gives 12, 16 gives 17).
constexpr mac_row mac_rows[16] = {
    {5, 640, 480, 39722, 5},     {6, 640, 480, 33334, 6},     {9, 800, 600, 27778, 9},
    {10, 800, 600, 25000, 10},   {11, 800, 600, 20000, 12},   {12, 800, 600, 20203, 12},
    {13, 832, 624, 17362, 13},   {14, 1024, 768, 15385, 14},  {15, 1024, 768, 13334, 15},
    {16, 1024, 768, 12699, 17},  {17, 1024, 768, 12699, 17},  {18, 1152, 870, 10000, 18},
    {19, 1280, 960, 7937, 19},   {20, 1280, 1024, 7408, 20},  {21, 1152, 768, 15386, 21},
    {22, 1600, 1024, 8908, 22},
};

u32 tried_clock;
int accepting_set_var(fb_var_info* var, int, fb_info*) {
    tried_clock = var->pixel_clock;
    return var->activate & FB_ACTIVATE_TEST ? 0 : -EINVAL;
}
constexpr fb_ops accepting_ops = {.set_var = accepting_set_var};

}  // namespace

KTEST(fb_macmodes, every_mode_and_colour_both_ways) {
    static const u32 depth[3] = {8, 16, 32};
    for (const mac_row& r : mac_rows) {
        for (int c = 0; c < 3; c++) {
            fb_var_info var;
            memset(&var, 0x5a, sizeof var);
            KT_EXPECT_EQ(mac_mode_to_var(r.number, c, &var), 0);
            KT_EXPECT_EQ(var.res_x, r.x);
            KT_EXPECT_EQ(var.res_y, r.y);
            KT_EXPECT_EQ(var.virtual_x, r.x);
            KT_EXPECT_EQ(var.virtual_y, r.y);
            KT_EXPECT_EQ(var.pixel_clock, r.clock);
            KT_EXPECT_EQ(var.bits_per_pixel, depth[c]);
            KT_EXPECT_EQ(var.offset_x, 0u);
            KT_EXPECT_EQ(var.activate, 0u);
            KT_EXPECT_EQ(var.accel_flags, 0u);
            KT_EXPECT_EQ(var.height_mm, u32(-1));
            KT_EXPECT_EQ(var.vmode, 0u);
            int mode = -1, colour = -1;
            KT_EXPECT_EQ(mac_var_to_mode(&var, &mode, &colour), 0);
            KT_EXPECT_EQ(mode, r.back);
            KT_EXPECT_EQ(colour, c);
        }
    }
}

KTEST(fb_macmodes, colour_fields_and_timings) {
    fb_var_info var;
    KT_EXPECT_EQ(mac_mode_to_var(14, 1, &var), 0);
    KT_EXPECT_EQ(var.res_x, 1024u);
    KT_EXPECT_EQ(var.res_y, 768u);
    KT_EXPECT_EQ(var.bits_per_pixel, 16u);
    KT_EXPECT_EQ(var.red.offset, 10u);
    KT_EXPECT_EQ(var.green.offset, 5u);
    KT_EXPECT_EQ(var.blue.offset, 0u);
    KT_EXPECT_EQ(var.red.length + var.green.length + var.blue.length, 15u);
    KT_EXPECT_EQ(var.transparency.length, 0u);
    KT_EXPECT_EQ(var.margin_left, 144u);
    KT_EXPECT_EQ(var.margin_right, 40u);
    KT_EXPECT_EQ(var.margin_upper, 29u);
    KT_EXPECT_EQ(var.margin_lower, 3u);
    KT_EXPECT_EQ(var.hsync_length, 136u);
    KT_EXPECT_EQ(var.vsync_length, 6u);
    KT_EXPECT_EQ(var.sync, 0u);

    KT_EXPECT_EQ(mac_mode_to_var(22, 2, &var), 0);
    KT_EXPECT_EQ(var.red.offset, 16u);
    KT_EXPECT_EQ(var.green.offset, 8u);
    KT_EXPECT_EQ(var.transparency.offset, 24u);
    KT_EXPECT_EQ(var.transparency.length, 8u);
    KT_EXPECT_EQ(var.sync, 3u);
    KT_EXPECT_EQ(var.margin_upper, 1u);

    KT_EXPECT_EQ(mac_mode_to_var(5, 0, &var), 0);
    KT_EXPECT_EQ(var.red.length, 8u);
    KT_EXPECT_EQ(var.blue.offset, 0u);
}

KTEST(fb_macmodes, refused_numbers_and_depths) {
    fb_var_info var;
    // Modes the sense map can name but the mode map lacks, and numbers beyond both.
    static const int absent[] = {0, 1, 2, 3, 4, 7, 8, 23, -1, 1000};
    for (int n : absent)
        KT_EXPECT_EQ(mac_mode_to_var(n, 0, &var), -EINVAL);
    KT_EXPECT_EQ(mac_mode_to_var(5, 3, &var), -EINVAL);
    KT_EXPECT_EQ(mac_mode_to_var(5, -1, &var), -EINVAL);

    int mode = 99, colour = 99;
    KT_EXPECT_EQ(mac_mode_to_var(5, 0, &var), 0);
    var.bits_per_pixel = 33;
    KT_EXPECT_EQ(mac_var_to_mode(&var, &mode, &colour), -EINVAL);
    KT_EXPECT_EQ(mode, 99);
    var.bits_per_pixel = 24;
    KT_EXPECT_EQ(mac_var_to_mode(&var, &mode, &colour), 0);
    KT_EXPECT_EQ(colour, 2);
    var.bits_per_pixel = 1;
    KT_EXPECT_EQ(mac_var_to_mode(&var, &mode, &colour), 0);
    KT_EXPECT_EQ(colour, 0);
    var.bits_per_pixel = 15;
    KT_EXPECT_EQ(mac_var_to_mode(&var, &mode, &colour), 0);
    KT_EXPECT_EQ(colour, 1);

    // Nothing is larger than 1600 x 1024, nothing slower than 39722 ps, nothing interlaced.
    mode = colour = 99;
    var.res_x = var.virtual_x = 1601;
    KT_EXPECT_EQ(mac_var_to_mode(&var, &mode, &colour), -EINVAL);
    KT_EXPECT_EQ(mac_mode_to_var(5, 0, &var), 0);
    var.virtual_y = 1025;
    KT_EXPECT_EQ(mac_var_to_mode(&var, &mode, &colour), -EINVAL);
    KT_EXPECT_EQ(mac_mode_to_var(5, 0, &var), 0);
    var.pixel_clock = 39723;
    KT_EXPECT_EQ(mac_var_to_mode(&var, &mode, &colour), -EINVAL);
    var.pixel_clock = 7408;
    KT_EXPECT_EQ(mac_var_to_mode(&var, &mode, &colour), 0);
    KT_EXPECT_EQ(mode, 6);   // the first of the search order: every mode is slow enough
    mode = 99;
    KT_EXPECT_EQ(mac_mode_to_var(5, 0, &var), 0);
    var.vmode = FB_VMODE_INTERLACED;
    KT_EXPECT_EQ(mac_var_to_mode(&var, &mode, &colour), -EINVAL);
    KT_EXPECT_EQ(mode, 99);
    // Only the low eight bits of vmode count.
    var.vmode = FB_VMODE_YWRAP;
    KT_EXPECT_EQ(mac_var_to_mode(&var, &mode, &colour), 0);
    KT_EXPECT_EQ(mode, 5);
}

KTEST(fb_macmodes, search_skips_faster_modes) {
    fb_var_info var{};
    var.res_x = var.virtual_x = 800;
    var.res_y = var.virtual_y = 600;
    var.bits_per_pixel = 8;
    var.pixel_clock = 25000;
    int mode = 0, colour = -1;
    KT_EXPECT_EQ(mac_var_to_mode(&var, &mode, &colour), 0);
    KT_EXPECT_EQ(mode, 10);
    KT_EXPECT_EQ(colour, 0);
    // A smaller visible size inside a larger virtual one: the virtual size decides.
    var.res_x = 640;
    var.res_y = 480;
    var.pixel_clock = 27000;
    KT_EXPECT_EQ(mac_var_to_mode(&var, &mode, &colour), 0);
    KT_EXPECT_EQ(mode, 9);
    // No 800 x 600 mode is as slow as 30000 ps, and the larger ones are faster still.
    var.pixel_clock = 30000;
    KT_EXPECT_EQ(mac_var_to_mode(&var, &mode, &colour), -EINVAL);
}

KTEST(fb_macmodes, monitor_sense_codes) {
    struct { int sense, mode; } rows[] = {
        {0x000, 20}, {0x114, 7},  {0x221, 2},  {0x331, 20}, {0x334, 20}, {0x335, 20}, {0x40a, 4},
        {0x51e, 7},  {0x603, 13}, {0x60b, 15}, {0x623, 18}, {0x62b, 6},  {0x700, 3},  {0x714, 4},
        {0x717, 12}, {0x72d, 13}, {0x730, 8},  {0x73a, 18}, {0x73f, 6},  {0xbeef, 22},
    };
    for (auto& r : rows) KT_EXPECT_EQ(mac_monitor_to_mode(r.sense), r.mode);
    static const int others[] = {0x123, 0x001, 0x332, 0xbeee, -1, 0x10000};
    for (int other : others) KT_EXPECT_EQ(mac_monitor_to_mode(other), 5);
    // A sensed mode without a mode-map entry cannot be set.
    fb_var_info var;
    KT_EXPECT_EQ(mac_mode_to_var(mac_monitor_to_mode(0x221), 0, &var), -EINVAL);
    KT_EXPECT_EQ(mac_mode_to_var(mac_monitor_to_mode(0x60b), 0, &var), 0);
    KT_EXPECT_EQ(var.pixel_clock, 13334u);
}

KTEST(fb_macmodes, mode_find_by_mac_and_default_names) {
    static fb_info info;
    info.ops = &accepting_ops;
    info.display_fg = nullptr;
    fb_var_info var{};
    // A Mac name is found by name in the Mac database (2: found, no refresh asked).
    KT_EXPECT_EQ(mac_mode_find(&var, &info, "mac10", 8), 2);
    KT_EXPECT_EQ(var.res_x, 800u);
    KT_EXPECT_EQ(var.pixel_clock, 25000u);
    var = fb_var_info{};
    KT_EXPECT_EQ(mac_mode_find(&var, &info, "mac22", 16), 2);
    KT_EXPECT_EQ(var.res_x, 1600u);
    KT_EXPECT_EQ(var.bits_per_pixel, 16u);
    // Any other text searches the default database; "1024x768" there is its first such mode.
    var = fb_var_info{};
    KT_EXPECT_EQ(mac_mode_find(&var, &info, "1024x768", 8), 2);
    KT_EXPECT_EQ(var.res_x, 1024u);
    KT_EXPECT_EQ(var.pixel_clock, video_mode_defaults[3].pixel_clock);
    // An unknown name, in either database, falls back to "mac5".
    static const char* const unknown[] = {"nosuch", "macnosuch"};
    for (const char* text : unknown) {
        var = fb_var_info{};
        KT_EXPECT_EQ(mac_mode_find(&var, &info, text, 8), 3);
        KT_EXPECT_EQ(var.res_x, 640u);
        KT_EXPECT_EQ(var.pixel_clock, 39722u);
        KT_EXPECT_EQ(var.margin_left, 32u);
    }
}
