// The Amiga chip-set frame buffer's mode checks against each chip set's constants, the way back
// to a screen description, the refusal of raw chip parameters, and its "video=amifb:" words.
#include <tavek/ktest.h>
#include <tavek/fb.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <asm/system.h>
#include "drivers/video/amifb.h"

KTEST_OWN_BOOT(fb_amifb);

namespace {

struct chipset_saved {
    amifb_chipset cs;
    chipset_saved() : cs(amifb_cs) {}
    ~chipset_saved() { amifb_cs = cs; }
};

// The chip sets' constants as the boot sets them, with a 709379 Hz E clock.
void use_chipset(u16 kind) {
    amifb_cs.kind = kind;
    amifb_cs.max_fmode = kind == AMI_CHIPSET_AGA ? 2 : 0;
    u16 depths[3][3] = {{0, 4, 6}, {2, 4, 6}, {8, 8, 8}};
    for (int i = 0; i < 3; i++) amifb_cs.max_depth[i] = depths[kind][i];
    amifb_cs.videomemory_size = kind == AMI_CHIPSET_AGA ? 0x140000 : kind == AMI_CHIPSET_ECS ? 0xa0000 : 0x40000;
    amifb_cs.pixclock[0] = 35242, amifb_cs.pixclock[1] = 70484, amifb_cs.pixclock[2] = 140968;
    amifb_cs.min_fstrt = 192;
    amifb_cs.round_down_bpp = 0;
    amifb_cs.use_ilbm = 0;
}

struct timing {
    u32 x, y, clk, left, right, upper, lower, hsync, vsync, sync, vmode;
};
constexpr timing PAL = {640, 256, 1, 106, 86, 40, 14, 76, 2, 16, 256};
constexpr timing VGA70 = {640, 400, 0, 64, 96, 35, 12, 112, 2, 10, 256};
constexpr timing EURO36 = {640, 200, 1, 92, 124, 6, 6, 52, 5, 0, 256};

fb_var_info request(const timing& t, u32 bpp, u32 virtual_y = 0) {
    fb_var_info v = {};
    v.res_x = v.virtual_x = t.x;
    v.res_y = t.y;
    v.virtual_y = virtual_y ? virtual_y : t.y;
    v.bits_per_pixel = bpp;
    v.pixel_clock = amifb_cs.pixclock[t.clk];
    v.margin_left = t.left, v.margin_right = t.right, v.margin_upper = t.upper, v.margin_lower = t.lower;
    v.hsync_length = t.hsync, v.vsync_length = t.vsync, v.sync = t.sync, v.vmode = t.vmode;
    return v;
}

}

KTEST(fb_amifb, decode_table) {
    chipset_saved keep;
    struct edit {
        u16 chipset;
        timing t;
        u32 bpp, virtual_y;
        void (*change)(fb_var_info*);
        int want;
    } cases[] = {
        {AMI_CHIPSET_ECS, PAL, 4, 0, nullptr, 0},
        {AMI_CHIPSET_OCS, PAL, 4, 0, nullptr, 0},
        {AMI_CHIPSET_AGA, VGA70, 4, 0, nullptr, 0},
        {AMI_CHIPSET_AGA, VGA70, 8, 2048, nullptr, 0},       // 640 x 2048 x 8 planes: all of 0x140000
        {AMI_CHIPSET_AGA, VGA70, 8, 2049, nullptr, -EINVAL}, // one line more
        {AMI_CHIPSET_OCS, EURO36, 4, 0, nullptr, -EINVAL},   // programmable timing needs ECS
        {AMI_CHIPSET_ECS, EURO36, 4, 0, nullptr, 0},
        {AMI_CHIPSET_ECS, PAL, 5, 0, nullptr, -EINVAL},      // more planes than hires has
        {AMI_CHIPSET_ECS, PAL, 4, 0, [](fb_var_info* v) { v->margin_left += 8; }, -EINVAL},  // htotal 1832
        {AMI_CHIPSET_ECS, PAL, 4, 0, [](fb_var_info* v) { v->pixel_clock = 140969; }, -EINVAL},
        {AMI_CHIPSET_ECS, PAL, 4, 0, [](fb_var_info* v) { v->vmode = 2; }, -EINVAL},
        {AMI_CHIPSET_AGA, VGA70, 4, 0, [](fb_var_info* v) { v->vmode = 5; }, -EINVAL},
        {AMI_CHIPSET_AGA, VGA70, 7, 0, [](fb_var_info* v) { v->nonstandard = 1; }, 0},   // HAM8
        {AMI_CHIPSET_ECS, PAL, 7, 0, [](fb_var_info* v) { v->nonstandard = 1; }, -EINVAL},
        {AMI_CHIPSET_ECS, PAL, 4, 0, [](fb_var_info* v) { v->nonstandard = 2; }, -EINVAL},
        {AMI_CHIPSET_AGA, VGA70, 4, 0, [](fb_var_info* v) { v->res_x = 0xffffffff; }, -EINVAL},
        {AMI_CHIPSET_AGA, VGA70, 4, 0, [](fb_var_info* v) { v->margin_right = 0x80000000; }, -EINVAL},
        {AMI_CHIPSET_AGA, VGA70, 4, 0, [](fb_var_info* v) { v->bits_per_pixel = 0x7fffffff; }, -EINVAL},
        {AMI_CHIPSET_AGA, VGA70, 4, 0, [](fb_var_info* v) { v->margin_right = 2000; }, -EINVAL},
    };
    int index = 0;
    for (auto& c : cases) {
        use_chipset(c.chipset);
        fb_var_info v = request(c.t, c.bpp, c.virtual_y);
        if (c.change) c.change(&v);
        ami_params p;
        // The case number goes with the result, so that a failure names its row.
        KT_EXPECT_EQ(ami_decode_var(&v, &p) * 100 + index, c.want * 100 + index);
        index++;
    }
}

KTEST(fb_amifb, pal_parameters_and_the_way_back) {
    chipset_saved keep;
    use_chipset(AMI_CHIPSET_ECS);
    fb_var_info v = request(PAL, 4);
    ami_params p;
    KT_EXPECT_EQ(ami_decode_var(&v, &p), 0);
    // The usual broadcast PAL window: lores 0x81 across, line 0x2c down.
    KT_EXPECT_EQ(p.htotal, 1816);
    KT_EXPECT_EQ(p.diwstrt_h, 0x81 * 4);
    KT_EXPECT_EQ(p.diwstrt_v, 0x2c * 2);
    KT_EXPECT_EQ(p.diwstop_v, (0x2c + 256) * 2);
    KT_EXPECT_EQ(p.bplcon0, 0x8000 | 0x0200 | 0x0001 | 0x4000);
    KT_EXPECT_EQ(p.beamcon0, 0x0020);
    KT_EXPECT_EQ(p.next_line, 80);
    KT_EXPECT_EQ(p.next_plane, 80 * 256);
    fb_var_info back;
    ami_encode_var(&back, &p);
    KT_EXPECT_EQ(back.margin_left, 106);
    KT_EXPECT_EQ(back.margin_right, 86);
    KT_EXPECT_EQ(back.margin_upper, 40);
    KT_EXPECT_EQ(back.margin_lower, 14);
    KT_EXPECT_EQ(back.hsync_length, 76);
    KT_EXPECT_EQ(back.vsync_length, 2);
    KT_EXPECT_EQ(back.sync, 16);
    KT_EXPECT_EQ(back.red.length, 4);
    // A narrow request is widened, a short virtual size raised.
    v.res_x = 40;
    v.virtual_x = 8;
    v.margin_left += 640 - 64;   // the same line length
    KT_EXPECT_EQ(ami_decode_var(&v, &p), 0);
    KT_EXPECT_EQ(p.xres, 64);
    KT_EXPECT_EQ(p.vxres, 64);
    // Clock 0 takes super-hires; depth rounds down only while the boot mode is chosen.
    v = request(VGA70, 9);
    use_chipset(AMI_CHIPSET_AGA);
    v.pixel_clock = 0;
    KT_EXPECT_EQ(ami_decode_var(&v, &p), -EINVAL);
    amifb_cs.round_down_bpp = 1;
    KT_EXPECT_EQ(ami_decode_var(&v, &p), 0);
    KT_EXPECT_EQ(p.bpp, 8);
    KT_EXPECT_EQ(p.clk_shift, 0);
    KT_EXPECT_EQ(p.bplcon0 & 0x0010, 0x0010);
    fb_fix_info fix;
    amifb_cs.use_ilbm = 1;
    KT_EXPECT_EQ(ami_decode_var(&v, &p), 0);
    ami_encode_fix(&fix, &p);
    KT_EXPECT_EQ(fix.type, FB_TYPE_INTERLEAVED_PLANES);
    KT_EXPECT_EQ(fix.type_aux, 8 * 80);
    KT_EXPECT_EQ(fix.line_length, 80);
    KT_EXPECT_EQ(fix.accel, 2);
}

// Every built-in mode on AGA, by name through the mode search as the boot does; each row's
// timings are printed for the host to recompute its refresh rate.
KTEST(fb_amifb, built_in_modes_on_aga) {
    chipset_saved keep;
    use_chipset(AMI_CHIPSET_AGA);
    // The table as the boot leaves it: each clock tag replaced by that clock.
    static video_mode modes[AMIFB_MODES];
    for (unsigned i = 0; i < AMIFB_MODES; i++) {
        modes[i] = amifb_modes[i];
        if (modes[i].pixel_clock <= 2) modes[i].pixel_clock = amifb_cs.pixclock[modes[i].pixel_clock];
    }
    static fb_info info;
    static constexpr fb_ops judge = {.set_var = [](fb_var_info* var, int, fb_info*) {
        ami_params p;
        return ami_decode_var(var, &p);
    }};
    info.ops = &judge;
    for (unsigned i = 0; i < AMIFB_MODES; i++) {
        const video_mode& m = modes[i];
        fb_var_info v = {};
        int found = video_mode_find(&v, &info, m.name, modes, AMIFB_MODES, &modes[19], 4);
        KT_EXPECT((found == 1 || found == 2) && i < AMIFB_MODES);   // by name, at its depth or the default
        KT_EXPECT_EQ(v.res_x * 100 + i, m.res_x * 100 + i);
        KT_EXPECT_EQ(v.res_y * 100 + i, m.res_y * 100 + i);
        printk("amimode %u refresh %u res %ux%u clock %u margins %u %u %u %u sync %u %u vmode %u\n", i, m.refresh,
               m.res_x, m.res_y, m.pixel_clock, m.margin_left, m.margin_right, m.margin_upper, m.margin_lower,
               m.hsync_length, m.vsync_length, m.vmode & 0xff);
    }
}

KTEST(fb_amifb, raw_parameters_refused) {
    chipset_saved keep;
    use_chipset(AMI_CHIPSET_ECS);
    fb_var_info v = request(PAL, 4);
    ami_params good;
    KT_EXPECT_EQ(ami_decode_var(&v, &good), 0);
    KT_EXPECT_EQ(ami_check_raw_params(&good), 0);
    // As the chips show it: pointers, modulos and fetch of the live values are taken.
    ami_params shown = good;
    shown.bplpt0 = amifb_cs.videomemory_phys + 80 * 10, shown.bplpt0wrap = amifb_cs.videomemory_phys;
    shown.bpl1mod = shown.bpl2mod = u16(-8), shown.ddfstrt = 0x38 << 3, shown.ddfstop = 0xd0 << 3;
    KT_EXPECT_EQ(ami_check_raw_params(&shown), 0);
    struct {
        void (*change)(ami_params*);
    } bad[] = {
        {[](ami_params* p) { p->bpp = 7; }},
        {[](ami_params* p) { p->bpp = 0; }},
        {[](ami_params* p) { p->clk_shift = 3; }},
        {[](ami_params* p) { p->next_line = 0x100000; }},
        {[](ami_params* p) { p->next_plane = 0x80000; }},
        {[](ami_params* p) { p->vyres = 0x4000; }},
        {[](ami_params* p) { p->yoffset = -1; }},
        {[](ami_params* p) { p->xoffset = 0x7fffffff; }},
        {[](ami_params* p) { p->diwstop_h = 1; }},
        {[](ami_params* p) { p->vtotal = 0xffff; }},
        {[](ami_params* p) { p->crsr_fmode = 2; }},
        {[](ami_params* p) { p->line_shift = 7; }},
        {[](ami_params* p) { p->bplcon0 |= 0x7000; }},            // eight planes fetched for four
        {[](ami_params* p) { p->bplcon0 ^= 0x8040; }},            // another clock
        {[](ami_params* p) { p->crsr_height = 255; }},            // position words past sprite memory
        {[](ami_params* p) { p->bplpt0 = amifb_cs.videomemory_phys - 2; }},    // planes before video memory
        {[](ami_params* p) { p->bplpt0 = amifb_cs.videomemory_phys + amifb_cs.videomemory_size; }},
        {[](ami_params* p) { p->bplpt0wrap = 0xfffffffe; }},      // a wrap into other memory
        {[](ami_params* p) { p->bpl1mod = 0x7ffe; }},             // modulos beyond two lines
        {[](ami_params* p) { p->bpl2mod = 0x8000; }},
        {[](ami_params* p) { p->ddfstrt = 0x100, p->ddfstop = 0x80; }},   // a fetch that ends first
        {[](ami_params* p) { p->ddfstop = p->htotal; }},          // a fetch past the line
        {[](ami_params* p) { p->diwstrt_v = p->diwstop_v; }},     // an empty window
        {[](ami_params* p) { p->diwstop_v = u16(p->vtotal + 2); }},   // a window below the frame
        {[](ami_params* p) { p->diwstrt_v = u16(p->diwstrt_v - 2); }},   // a window a line taller than the screen
        {[](ami_params* p) { p->vmode &= ~AMI_VMODE_YWRAP, p->yoffset = 1; }},   // lines past the last, no wrap
    };
    int index = 0;
    for (auto& b : bad) {
        ami_params p = good;
        b.change(&p);
        KT_EXPECT_EQ(ami_check_raw_params(&p) * 100 + index, -EINVAL * 100 + index);
        index++;
    }
}

KTEST(fb_amifb, option_words) {
    chipset_saved keep;
    u32 fstrt = amifb_cs.min_fstrt;
    int ilbm = amifb_cs.use_ilbm;
    fb_monitor_limits monitor = amifb_info.monitor;
    char font[40];
    memcpy(font, amifb_info.font_name, sizeof font);

    // "inverse": the flag for the consoles' display records, and the default maps inverted.
    int inverse = amifb_cs.inverse;
    const fb_cmap* map = fb_default_cmap(16);
    u16 red0 = map->red[0], blue7 = map->blue[7];
    char inv[] = "inverse";
    amifb_setup(inv);
    KT_EXPECT_EQ(amifb_cs.inverse, 1);
    KT_EXPECT_EQ(map->red[0], u16(~red0));
    KT_EXPECT_EQ(map->blue[7], u16(~blue7));
    fb_invert_cmaps();
    amifb_cs.inverse = inverse;

    char words[] = "ilbm,,fstart:0x20";
    amifb_setup(words);
    KT_EXPECT_EQ(amifb_cs.use_ilbm, 1);
    KT_EXPECT_EQ(amifb_cs.min_fstrt, 48);

    amifb_info.monitor = {};
    char equal[] = "monitorcap:50;50;15;38";
    amifb_setup(equal);
    KT_EXPECT_EQ(amifb_info.monitor.h_min, 0);
    char fine[] = "monitorcap:50;90;15;38";
    amifb_setup(fine);
    KT_EXPECT_EQ(amifb_info.monitor.v_min, 50);
    KT_EXPECT_EQ(amifb_info.monitor.v_max, 90);
    KT_EXPECT_EQ(amifb_info.monitor.h_min, 15000);
    KT_EXPECT_EQ(amifb_info.monitor.h_max, 38000);

    // Long words are cut, their ends kept.
    char long_font[80] = "font:";
    memset(long_font + 5, 'f', 70);
    amifb_setup(long_font);
    KT_EXPECT_EQ(strlen(amifb_info.font_name), 39);
    // Only the first 79 characters count: here the last field is zeros up to the cut.
    char long_cap[200] = "monitorcap:60;80;20;";
    memset(long_cap + 20, '0', 70);
    strcpy(long_cap + 90, "45");
    amifb_setup(long_cap);
    KT_EXPECT_EQ(amifb_info.monitor.h_max, 38000);
    KT_EXPECT_EQ(amifb_info.monitor.v_min, 50);

    amifb_cs.min_fstrt = fstrt;
    amifb_cs.use_ilbm = ilbm;
    amifb_info.monitor = monitor;
    memcpy(amifb_info.font_name, font, sizeof font);
}

// The cursor cases' state, put back after: ECS with AGA's widest sprite fetch, so that the
// widths are allowed and no FMODE write happens.
struct cursor_test_state {
    chipset_saved chipset;
    ami_params live = amifb_live;
    amifb_chip_areas areas = amifb_areas;
    amifb_state hw = amifb_hw;
    cursor_test_state() {
        use_chipset(AMI_CHIPSET_ECS);
        amifb_cs.max_fmode = 2;
    }
    ~cursor_test_state() {
        amifb_live = live;
        amifb_areas = areas;
        amifb_hw = hw;
    }
};

// A cursor set without interlace stays readable once an interlaced mode goes live: its rows then
// lie two position words further on, and must still end inside sprite memory.
KTEST(fb_amifb, cursor_rows_stay_in_sprite_memory) {
    irq_save_guard masked;
    cursor_test_state keep;
    static u16 memory[AMIFB_SPRITE_BYTES / 2 + 64];
    for (auto& w : memory) w = 0xffff;
    amifb_areas.sprite = memory;
    amifb_live.bplcon0 = 0;
    static struct {
        u16 width, height, xspot, yspot;
        u8 pixels[64 * 64];
    } c;
    static constexpr unsigned heights[] = {62, 61, 60};
    for (unsigned h : heights) {
        memset(&c, 0, sizeof c);
        c.width = 64, c.height = u16(h);
        int r = amifb_ioctl(nullptr, nullptr, FBIOPUT_VCURSORINFO, (unsigned long)&c, 0, &amifb_info);
        if (r) {
            KT_EXPECT_EQ(r * 1000 + int(h), -EINVAL * 1000 + int(h));
            continue;
        }
        amifb_live.bplcon0 = 0x0004;
        memset(c.pixels, 0x55, sizeof c.pixels);
        KT_EXPECT_EQ(amifb_ioctl(nullptr, nullptr, FBIOGET_VCURSORINFO, (unsigned long)&c, 0, &amifb_info), 0);
        amifb_live.bplcon0 = 0;
        unsigned odd = 0;
        for (unsigned i = 0; i < 64 * h; i++) odd += c.pixels[i] != 0;
        KT_EXPECT_EQ(odd * 1000 + h, 0 * 1000 + h);
    }
}

// The vertical-blank handler can see a new cursor height beside the old fetch width while an
// ioctl is part way through: the position words it writes must still land in sprite memory.
KTEST(fb_amifb, cursor_place_stays_in_sprite_memory) {
    irq_save_guard masked;
    cursor_test_state keep;
    static u16 memory[AMIFB_SPRITE_BYTES / 2 + 2048];
    static u16 dummy[4];
    static u32 lists[2][2][AMIFB_LIST_WORDS];
    for (auto& w : memory) w = 0xffff;
    amifb_areas.sprite = memory;
    amifb_areas.dummy_sprite = dummy;
    for (unsigned s = 0; s < 2; s++)
        for (unsigned f = 0; f < 2; f++) amifb_areas.lists[s][f] = lists[s][f];
    fb_var_info v = request(PAL, 4);
    ami_params p;
    KT_EXPECT_EQ(ami_decode_var(&v, &p), 0);
    p.bplcon0 |= 0x0004;
    p.line_shift = 0;
    p.crsr_x = 20, p.crsr_y = 20, p.crsr_spot_x = 0, p.crsr_spot_y = 0;
    p.crsr_width = 16, p.crsr_height = 252, p.crsr_fmode = 2;   // the height of one cursor, the fetch of another
    amifb_hw.cursor_mode = 1;
    amifb_hw.blank_level = 0;
    ami_install_params(&p);
    unsigned touched = 0;
    for (unsigned i = AMIFB_SPRITE_BYTES / 2; i < sizeof memory / 2; i++) touched += memory[i] != 0xffff;
    KT_EXPECT_EQ(touched, 0u);
}

// The y-wrap split of the long frame list: one line left before the wrap point with an odd
// first line needs no wait (the frame starts at the wrap pointer), otherwise the planes are
// set twice with a wait between.
KTEST(fb_amifb, wrap_split_of_the_long_frame) {
    irq_save_guard masked;
    cursor_test_state keep;
    amifb_cs.max_fmode = 0;
    static u16 memory[AMIFB_SPRITE_BYTES / 2];
    static u16 dummy[4];
    static u32 lists[2][2][AMIFB_LIST_WORDS];
    amifb_areas.sprite = memory;
    amifb_areas.dummy_sprite = dummy;
    for (unsigned s = 0; s < 2; s++)
        for (unsigned f = 0; f < 2; f++) amifb_areas.lists[s][f] = lists[s][f];
    amifb_hw.cursor_mode = 0;
    struct {
        bool odd_start;
        int left;   // lines from the y offset to the end of the virtual screen
        unsigned moves, waits;
    } cases[] = {{true, 1, 1, 0}, {true, 2, 2, 1}, {false, 1, 2, 1}, {false, 200, 2, 1}};
    int index = 0;
    for (auto& c : cases) {
        fb_var_info v = request(PAL, 4);
        ami_params p;
        KT_EXPECT_EQ(ami_decode_var(&v, &p), 0);
        p.vmode |= AMI_VMODE_YWRAP;
        if (c.odd_start) p.diwstrt_v |= 1, p.diwstop_v |= 1;
        p.yoffset = s32(p.vyres) - c.left;
        ami_install_params(&p);
        const u32* lof = amifb_areas.lists[amifb_hw.current_set][1];
        unsigned moves = 0, waits = 0, first = AMIFB_LIST_WORDS;
        for (unsigned i = 0; i < AMIFB_LIST_WORDS && lof[i] != 0xfffffffeu; i++) {
            if (lof[i] >> 16 == 0x0e0) {
                if (!moves) first = i;
                moves++;
            } else if (moves && (lof[i] & 0x00010001u) == 0x00010000u) {
                waits++;
            }
        }
        KT_EXPECT_EQ(moves * 1000 + waits * 100 + index, c.moves * 1000 + c.waits * 100 + index);
        // The first plane pointer: the wrap pointer when there is no wait, else the first line.
        u32 want = c.waits ? amifb_live.bplpt0 : amifb_live.bplpt0wrap;
        if (first + 1 < AMIFB_LIST_WORDS)
            KT_EXPECT_EQ(((lof[first] & 0xffff) << 16 | (lof[first + 1] & 0xffff)) - want, 0u);
        index++;
    }
}
