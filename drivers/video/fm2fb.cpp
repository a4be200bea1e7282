// The FrameMaster II and Rainbow II: a fixed 768-pixel 32-bit picture in Zorro II memory with
// one control byte that shows or blanks it. No timing, no palette: the console's sixteen
// colours live in software and reach the screen only as the pixels the console draws.
#include <tavek/fb.h>
#include <tavek/fbcon.h>
#include <tavek/zorro.h>
#include <tavek/ioport.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/compiler.h>
#include <asm/mmu.h>

namespace {

constexpr u32 FRAMEMASTER_II = 0x082c2000, RAINBOW_II = 0x08612000;
// A line is 768 pixels of 4 bytes, 3072 in all. The taller picture takes 576 * 3072 = 0x1b0000
// bytes and so ends below the control register at 0x1ffff8.
constexpr u32 BOARD_BYTES = 0x200000, REG_OFFSET = 0x1ffff8, LINE_BYTES = 3072;
constexpr u8 CONTROL_BLANK = 8, CONTROL_SHOW = 11;

// Both modes differ only in their line count. The timing values describe the signal and are
// written to no register: 960 pixel periods by 625 lines at 33333 ps make about 20 ms, or 50 Hz,
// for the 576-line mode.
constexpr fb_var_info mode_row(u32 lines) {
    fb_var_info v{};
    v.res_x = v.virtual_x = 768;
    v.res_y = v.virtual_y = lines;
    v.bits_per_pixel = 32;
    v.red = {16, 8, 0};
    v.green = {8, 8, 0};
    v.blue = {0, 8, 0};
    v.transparency = {24, 8, 0};
    v.height_mm = v.width_mm = u32(-1);
    v.pixel_clock = 33333;
    v.margin_left = 10;
    v.margin_right = 102;
    v.margin_upper = 10;
    v.margin_lower = 5;
    v.hsync_length = 80;
    v.vsync_length = 34;
    v.sync = 8;
    return v;
}

constexpr fb_var_info fm2fb_modes[2] = {mode_row(576), mode_row(480)};

struct rgb8 { u8 red, green, blue; };

constinit u32 fm2fb_mem_phys = 0, fm2fb_reg_phys = 0;
constinit u8* fm2fb_mem = nullptr;
constinit volatile u8* fm2fb_reg = nullptr;
// -1 means that fm2fb_setup chose nothing; fm2fb_init then takes mode 0.
constinit int fm2fb_mode_index = -1;
// Filled once by fm2fb_init; from then on it is both the answer to fm2fb_get_var and the upper
// limit in fm2fb_set_var.
constinit fb_var_info fm2fb_var = {};
constinit fb_fix_info fm2fb_fix = {};
constinit display fm2fb_default_display = {};
constinit fb_info fm2fb_info = {};
constinit int fm2fb_console = 0;
// The same sixteen colours are held twice: here as separate bytes for reading back, and below as
// packed pixels for the console code. fm2fb_setcolreg must update both.
constinit rgb8 fm2fb_palette[16] = {};
constinit u32 fm2fb_console_colours[16] = {};

// The device file passes -1 when no console of this board is shown: that is the board's own
// state, which the current console's palette copy holds.
display* display_of(int con) {
    return con < 0 || con >= FB_CONSOLES ? &fm2fb_default_display : &fb_display[con];
}

bool is_current(int con) { return con < 0 || con >= FB_CONSOLES || con == fm2fb_console; }

// Multiplying by 257 repeats the byte in both halves, so 0xff becomes 0xffff and 0x80 becomes
// 0x8080.
int fm2fb_getcolreg(unsigned index, unsigned* red, unsigned* green, unsigned* blue, unsigned* transp,
                    fb_info*) {
    if (index > 15) return 1;
    *red = fm2fb_palette[index].red * 257u;
    *green = fm2fb_palette[index].green * 257u;
    *blue = fm2fb_palette[index].blue * 257u;
    *transp = 0;
    return 0;
}

// Only the high byte of each component is kept: 0xabcd is stored as 0xab and reads back as 0xabab.
// The packed form follows the mode's bit fields, so 0x12, 0x34 and 0x56 give 0x123456.
int fm2fb_setcolreg(unsigned index, unsigned red, unsigned green, unsigned blue, unsigned, fb_info*) {
    if (index > 15) return 1;
    u8 r = u8(red >> 8), g = u8(green >> 8), b = u8(blue >> 8);
    fm2fb_console_colours[index] = u32(r) << 16 | u32(g) << 8 | b;
    fm2fb_palette[index] = {r, g, b};
    return 0;
}

const fb_cmap* map_or_default(const display* p) {
    return p->cmap.length ? &p->cmap : fb_default_cmap(256);
}

void fm2fb_install_cmap(int con) {
    if (con != fm2fb_console) return;
    fb_set_cmap(const_cast<fb_cmap*>(map_or_default(&fb_display[con])), 1, fm2fb_setcolreg, &fm2fb_info);
}

int fm2fb_get_fix(fb_fix_info* fix, int, fb_info*) {
    *fix = fm2fb_fix;
    return 0;
}

int fm2fb_get_var(fb_var_info* var, int, fb_info*) {
    *var = fm2fb_var;
    return 0;
}

// Any request that fits within the fixed mode is accepted and rounded up to it: 640 by 480 at 8
// bits comes back as the full 768-pixel, 32-bit mode. A width of 1024 gives -EINVAL and leaves the
// record as it was.
int fm2fb_set_var(fb_var_info* var, int con, fb_info*) {
    if (var->res_x > fm2fb_var.res_x || var->res_y > fm2fb_var.res_y || var->virtual_x > fm2fb_var.virtual_x ||
        var->virtual_y > fm2fb_var.virtual_y || var->bits_per_pixel > fm2fb_var.bits_per_pixel ||
        var->nonstandard || (var->vmode & FB_VMODE_MASK))
        return -EINVAL;
    *var = fm2fb_var;
    display* p = display_of(con);
    // Read before the new mode is stored; a console whose stored depth differs loses its own
    // colour map and returns to the default one.
    u32 old_depth = p->var.bits_per_pixel;
    p->var = *var;
    if (old_depth != var->bits_per_pixel) {
        if (int r = fb_alloc_cmap(&p->cmap, 0, 0)) return r;
        if (con >= 0) fm2fb_install_cmap(con);
    }
    return 0;
}

int fm2fb_get_cmap(fb_cmap* cmap, int kspc, int con, fb_info* info) {
    // Reads the software palette, and also keeps negative console numbers away from the table
    // index below.
    if (is_current(con)) return fb_get_cmap(cmap, kspc, fm2fb_getcolreg, info);
    fb_copy_cmap(map_or_default(&fb_display[con]), cmap, kspc ? CMAP_KERNEL_TO_KERNEL : CMAP_TO_USER);
    return 0;
}

int fm2fb_set_cmap(fb_cmap* cmap, int kspc, int con, fb_info* info) {
    if (!is_current(con)) {
        display* p = &fb_display[con];
        if (!p->cmap.length)
            if (int r = fb_alloc_cmap(&p->cmap, 256, 0)) return r;
        fb_copy_cmap(cmap, &p->cmap, kspc ? CMAP_KERNEL_TO_KERNEL : CMAP_FROM_USER);
        return 0;
    }
    display* p = con < 0 || con >= FB_CONSOLES ? nullptr : &fb_display[con];
    // The colours go to the shared palette, but the console needs a map of its own, or
    // fm2fb_switch_con would not save them when it is left. For -1 there is no console and nothing
    // is allocated.
    if (p && !p->cmap.length)
        if (int r = fb_alloc_cmap(&p->cmap, 256, 0)) return r;
    return fb_set_cmap(cmap, kspc, fm2fb_setcolreg, info);
}

// No mode is set, since every console has the same one. The old palette is saved before
// fm2fb_console changes, and the new one is installed after, because fm2fb_install_cmap ignores
// any other console.
int fm2fb_switch_con(int con, fb_info* info) {
    // The palette copy belongs to the previous console only when that one was on this board.
    display* old = &fb_display[fm2fb_console];
    if (old->cmap.length && old->fb == info) fb_get_cmap(&old->cmap, 1, fm2fb_getcolreg, info);
    fm2fb_console = con;
    fm2fb_install_cmap(con);
    return 0;
}

// The virtual size equals the visible size, so there is no offset to apply.
int fm2fb_update_var(int, fb_info*) { return 0; }

// Every nonzero mode blanks in the same way. The register must be mapped before the first call.
void fm2fb_blank(int mode, fb_info*) { *fm2fb_reg = mode ? CONTROL_BLANK : CONTROL_SHOW; }

constinit const fb_ops fm2fb_ops = {
    .owner = nullptr,
    .open = nullptr,
    .release = nullptr,
    .get_fix = fm2fb_get_fix,
    .get_var = fm2fb_get_var,
    .set_var = fm2fb_set_var,
    .get_cmap = fm2fb_get_cmap,
    .set_cmap = fm2fb_set_cmap,
};

// Eight bars of 96 pixels: x = 95 is still in bar 0 and x = 96 starts bar 1. The pointer just runs
// on, as lines have no padding. It draws 576 lines whichever mode is chosen, and the board's
// memory holds them all.
void draw_test_picture() {
    static constexpr u32 bars[8] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00, 0xff00ff, 0xff0000, 0x0000ff, 0x000000};
    volatile u32* word = reinterpret_cast<volatile u32*>(fm2fb_mem);
    for (unsigned y = 0; y < 576; y++)
        for (unsigned x = 0; x < 768; x++) *word++ = bars[x / 96];
}

}  // namespace

extern "C" {

int __init fm2fb_setup(char* text) {
    if (!text || !*text) return 0;
    // strsep cuts the text in place. Only the start of each piece is compared, unknown pieces are
    // ignored, and the last match wins: "pal,ntsc" selects mode 1.
    while (char* piece = strsep(&text, ",")) {
        if (!strncmp(piece, "pal", 3)) fm2fb_mode_index = 0;
        else if (!strncmp(piece, "ntsc", 4)) fm2fb_mode_index = 1;
    }
    return 0;
}

int __init fm2fb_init() {
    zorro_device* z = nullptr;
    const char* name = nullptr;
    while ((z = zorro_find_device(ZORRO_ANY_ID, z))) {
        if (z->id == FRAMEMASTER_II) name = "FrameMaster II";
        else if (z->id == RAINBOW_II) name = "Rainbow II";
        else continue;
        // If the region is already taken, the search goes on to the next board. z is therefore
        // null below both when no board matches and when none could be claimed.
        if (__request_region(&iomem_resource, z->resource.start, BOARD_BYTES, "fm2fb")) break;
    }
    if (!z) return -ENXIO;
    fm2fb_mem_phys = z->resource.start;
    fm2fb_mem = static_cast<u8*>(ioremap(fm2fb_mem_phys, BOARD_BYTES));
    if (!fm2fb_mem) {
        __release_region(&iomem_resource, fm2fb_mem_phys, BOARD_BYTES);
        return -ENOMEM;
    }
    fm2fb_reg_phys = fm2fb_mem_phys + REG_OFFSET;
    fm2fb_reg = fm2fb_mem + REG_OFFSET;

    draw_test_picture();
    // Output is switched on only after the test picture has been drawn.
    fm2fb_blank(0, &fm2fb_info);
    if (fm2fb_mode_index < 0) fm2fb_mode_index = 0;
    fm2fb_var = fm2fb_modes[fm2fb_mode_index];

    fm2fb_fix = fb_fix_info{};
    strcpy(fm2fb_fix.id, name);
    fm2fb_fix.mem_start = fm2fb_mem_phys;
    // The length stops short of the last 8 bytes, which hold the control register and are reported
    // separately as the mmio range: 0x1ffff8 + 8 = 0x200000.
    fm2fb_fix.mem_length = REG_OFFSET;
    fm2fb_fix.type = FB_TYPE_PACKED_PIXELS;
    fm2fb_fix.visual = FB_VISUAL_TRUECOLOR;
    fm2fb_fix.line_length = LINE_BYTES;
    fm2fb_fix.mmio_start = fm2fb_reg_phys;
    fm2fb_fix.mmio_length = 8;

    display& d = fm2fb_default_display;
    d = display{};
    d.var = fm2fb_var;
    d.screen_base = fm2fb_mem;
    d.visual = FB_VISUAL_TRUECOLOR;
    d.type = FB_TYPE_PACKED_PIXELS;
    d.line_length = LINE_BYTES;
    d.can_soft_blank = 1;
    d.dispsw = &fbcon_cfb32;
    // Points at the live table, so colours changed by fm2fb_setcolreg are found there without
    // setting this again.
    d.dispsw_data = fm2fb_console_colours;
    d.scroll_mode = SCROLL_YREDRAW | SCROLL_YFIXED;

    fb_info& info = fm2fb_info;
    strcpy(info.mode_name, fm2fb_fix.id);
    info.device = u16(-1);
    info.flags = 0;
    info.ops = &fm2fb_ops;
    info.disp = &d;
    info.font_name[0] = 0;
    info.changevar = nullptr;
    info.switch_con = fm2fb_switch_con;
    info.updatevar = fm2fb_update_var;
    info.blank = fm2fb_blank;

    // The display already holds this mode, so the depths match and no colour map is touched.
    fm2fb_set_var(&fm2fb_var, -1, &info);
    if (register_framebuffer(&info) < 0) return -EINVAL;
    printk("fb%d: %s frame buffer device\n", GET_FB_IDX(info.device), fm2fb_fix.id);
    return 0;
}

}  // extern "C"
