// The mode search over the default database and the words of "video=": which modes are tried
// in which order, what each result means, the console settings the option carries, the driver
// order it makes, and the font choice by resolution. Prints the timings of the default modes
// for the host to recompute their refresh rates.
#include <tavek/ktest.h>
#include <tavek/fb.h>
#include <tavek/fbcon.h>
#include <tavek/boot_options.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include "drivers/video/fb_boot_internal.h"

KTEST_OWN_BOOT(fb_modes);

namespace {

// A driver that records the modes it was asked about and accepts only those it is told to.
u32 tried[64];
unsigned tries;
u32 accept_clock;     // 0 accepts every mode
u32 accept_depth;     // 0 accepts every depth
bool refuse_all;
int picky_set_var(fb_var_info* var, int, fb_info*) {
    if (tries < 64) tried[tries] = var->pixel_clock;
    tries++;
    if (!(var->activate & FB_ACTIVATE_TEST)) return -EINVAL;  // a search only ever tests
    if (refuse_all) return -EINVAL;
    if (accept_clock && var->pixel_clock != accept_clock) return -EINVAL;
    if (accept_depth && var->bits_per_pixel != accept_depth) return -EINVAL;
    return 0;
}
constexpr fb_ops picky_ops = {.set_var = picky_set_var};

int find(const char* text, fb_var_info* var, const video_mode* db = nullptr, unsigned size = 0) {
    static fb_info info;
    info.ops = &picky_ops;
    info.display_fg = nullptr;
    tries = 0;
    *var = fb_var_info{};
    return video_mode_find(var, &info, text, db, size, nullptr, 0);
}

int option(const char* text) {
    static char copy[128];
    strncpy(copy, text, sizeof copy - 1);
    return video_option(copy);
}

int cyber_setups;
int counting_cyber_setup(char*) {
    cyber_setups++;
    return 0;
}

}

KTEST(fb_modes, search_results_and_order) {
    fb_var_info var;
    accept_clock = accept_depth = 0;
    refuse_all = false;
    KT_EXPECT_EQ(find("640x480-8@60", &var), 1);
    KT_EXPECT_EQ(var.res_x, 640);
    KT_EXPECT_EQ(var.res_y, 480);
    KT_EXPECT_EQ(var.virtual_y, 480);
    KT_EXPECT_EQ(var.bits_per_pixel, 8);
    KT_EXPECT_EQ(var.pixel_clock, 39721);
    KT_EXPECT_EQ(var.margin_lower, 11);
    KT_EXPECT_EQ(var.activate & FB_ACTIVATE_TEST, 0);

    // No 99 Hz mode: the second pass tries the 1024x768 modes in database order.
    accept_clock = video_mode_defaults[18].pixel_clock;
    KT_EXPECT_EQ(find("1024x768@99", &var), 2);
    const int order[] = {3, 11, 15, 18};
    KT_EXPECT_EQ(tries, 4);
    for (unsigned i = 0; i < 4; i++) KT_EXPECT_EQ(tried[i], video_mode_defaults[order[i]].pixel_clock);
    KT_EXPECT_EQ(var.bits_per_pixel, 8);

    // A named mode with a depth, on a database of the driver's own.
    const video_mode own[] = {
        {"ntsc", 60, 640, 200, 44, 0, 0, 0, 0, 0, 0, 0, 0},
        {"pal", 50, 640, 256, 45, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    accept_clock = 45;
    accept_depth = 8;
    KT_EXPECT_EQ(find("pal-8", &var, own, 2), 2);
    KT_EXPECT_EQ(var.res_y, 256);
    KT_EXPECT_EQ(var.bits_per_pixel, 8);
    KT_EXPECT_EQ(find("pa-8", &var, own, 2), 4);  // no such name: some mode of the database

    // Without text (and no global mode) the default mode; a refused default falls to the
    // database; a driver that takes nothing gets 0.
    accept_clock = accept_depth = 0;
    KT_EXPECT_EQ(find(nullptr, &var), 3);
    KT_EXPECT_EQ(var.res_y, 400);
    accept_clock = video_mode_defaults[7].pixel_clock;
    KT_EXPECT_EQ(find("garbage", &var), 4);
    KT_EXPECT_EQ(var.pixel_clock, video_mode_defaults[7].pixel_clock);
    refuse_all = true;
    KT_EXPECT_EQ(find("640x480", &var), 0);
    refuse_all = false;
    // Numbers that overflow, and texts that are all punctuation, parse to nothing usable.
    accept_clock = 0;
    KT_EXPECT_EQ(find("99999999999999x1-8@60", &var), 3);
    KT_EXPECT_EQ(find("@-x", &var), 3);
}

KTEST(fb_modes, video_option_words) {
    unsigned scrollback = scrollback_bytes;
    option("scrollback:16k");
    KT_EXPECT_EQ(scrollback_bytes, 16384);
    KT_EXPECT(global_mode_option == nullptr);

    fb_builtin_drivers[2].setup = counting_cyber_setup;
    int preferred = fb_preferred_count;
    option("scrollback:0x2000,cyber:one");
    KT_EXPECT_EQ(scrollback_bytes, 0x2000);
    KT_EXPECT_EQ(fb_preferred_count, preferred + 1);
    KT_EXPECT(fb_builtin_drivers[2].init == nullptr);
    option("cyber:two");
    KT_EXPECT_EQ(fb_preferred_count, preferred + 1);
    KT_EXPECT_EQ(cyber_setups, 2);
    KT_EXPECT(fb_preferred[preferred] == cyberfb_init);

    option("amifb:off");
    KT_EXPECT(fb_builtin_drivers[1].init == nullptr);
    KT_EXPECT_EQ(fb_preferred_count, preferred + 1);

    option("map:01");
    for (int j = 0; j < FB_CONSOLES; j++) KT_EXPECT_EQ(console_fb_map[j], j % 2);
    // Characters below '0' still name slots 0..31.
    option("map: !/");
    for (int j = 0; j < FB_CONSOLES; j++) KT_EXPECT(console_fb_map[j] >= 0 && console_fb_map[j] < FB_MAX);
    KT_EXPECT_EQ(console_fb_map[0], (' ' - '0' + 64) % 32);
    option("map:0");
    for (int j = 0; j < FB_CONSOLES; j++) KT_EXPECT_EQ(console_fb_map[j], 0);

    option("vc:2-5");
    KT_EXPECT_EQ(fb_first_console, 1);
    KT_EXPECT_EQ(fb_last_console, 4);
    KT_EXPECT_EQ(fb_make_default, 0);
    option("vc:0-99999");
    KT_EXPECT_EQ(fb_first_console, 0);
    KT_EXPECT_EQ(fb_last_console, FB_CONSOLES - 1);

    option("800x600-16");
    KT_EXPECT_STREQ(global_mode_option, "800x600-16");
    global_mode_option = nullptr;
    fb_first_console = 0;
    fb_last_console = FB_CONSOLES - 1;
    fb_make_default = 1;
    scrollback_bytes = scrollback;
}

KTEST(fb_modes, default_fonts) {
    KT_EXPECT_STREQ(font_choose_default(640, 480)->name, "VGA8x16");
    KT_EXPECT_STREQ(font_choose_default(640, 400)->name, "VGA8x16");
    KT_EXPECT_STREQ(font_choose_default(640, 399)->name, "PEARL8x8");
    KT_EXPECT_STREQ(font_choose_default(320, 200)->name, "PEARL8x8");
    KT_EXPECT(font_find_by_name("SUN12x22") && font_find_by_name("SUN12x22")->height == 22);
    KT_EXPECT(font_find_by_name("sun12x22") == nullptr);
}

// The host recomputes each refresh rate from these lines.
KTEST(fb_modes, print_default_timings) {
    for (int i = 0; i < VIDEO_MODE_DEFAULTS; i++) {
        const video_mode& m = video_mode_defaults[i];
        printk("fbmode %d refresh %u res %ux%u clock %u margins %u %u %u %u sync %u %u vmode %u\n",
               i, m.refresh, m.res_x, m.res_y, m.pixel_clock, m.margin_left, m.margin_right,
               m.margin_upper, m.margin_lower, m.hsync_length, m.vsync_length, m.vmode);
    }
}
