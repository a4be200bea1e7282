// The Cybervision 64 frame buffer: its operations and console hooks, the palette and
// blanking, the console drawing through the S3 engine, the built-in modes, the "video=cyber:"
// words and the start-up that finds and claims the board.
#include "cyberfb.h"
#include "fbcon_after_engine.h"
#include <tavek/fbcon.h>
#include <tavek/console_struct.h>
#include <tavek/zorro.h>
#include <tavek/ioport.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/compiler.h>
#include <asm/mmu.h>

extern "C" {
// Components are stored as the six-bit values cyber_setcolreg sends to the chip. cyber_getcolreg
// and cyber_blank work from this copy and do not read the palette back from the hardware.
constinit cyber_rgb cyber_colour_table[256] = {};
constinit fb_info cyber_info = {};
// Stands in for console numbers outside 0 to FB_CONSOLES - 1, as display_of arranges.
constinit display cyber_disp = {};
// The console whose mode and palette the chip holds. cyber_switch_con moves it; is_shown and
// install_cmap compare against it to keep background consoles off the hardware.
constinit int cyber_console = 0;
// Pixel values of the first sixteen palette entries, refreshed by cyber_setcolreg and handed to
// fbcon_cfb16 through dispsw_data in set_disp.
constinit u16 cyber_console_colours16[16] = {};
}

namespace {

struct cyber_mode { const char* name; fb_var_info var; };

// The clock argument is the pixel period in picoseconds: 39722 gives 1000000000 / 39722 = 25174
// kHz. Bit fields are written as offset, length and a third member left at zero, so depth 16 is
// the 5-6-5 layout.
constexpr fb_var_info mode_row(u32 x, u32 y, u32 depth, u32 clock, u32 left, u32 right, u32 upper, u32 lower,
                               u32 hsync, u32 vsync, u32 accel, u32 vmode = FB_VMODE_NONINTERLACED) {
    fb_var_info v{};
    v.res_x = v.virtual_x = x;
    v.res_y = v.virtual_y = y;
    v.bits_per_pixel = depth;
    if (depth == 16) v.red = {11, 5, 0}, v.green = {5, 6, 0}, v.blue = {0, 5, 0};
    else if (depth == 24) v.red = {16, 8, 0}, v.green = {8, 8, 0}, v.blue = {0, 8, 0};
    else v.red = v.green = v.blue = {0, 8, 0};
    v.height_mm = v.width_mm = u32(-1);
    v.accel_flags = accel;
    v.pixel_clock = clock;
    v.margin_left = left, v.margin_right = right, v.margin_upper = upper, v.margin_lower = lower;
    v.hsync_length = hsync, v.vsync_length = vsync;
    v.sync = 10;
    v.vmode = vmode;
    return v;
}

// Order matters for the first two rows: cyberfb_setup takes them by index for "cyber8" and
// "cyber16", and cyberfb_init falls back on row 0. The last figure before the optional vmode is
// the acceleration flag; with 0, as for 800x490-8, set_disp picks the unaccelerated console
// drawing.
constexpr cyber_mode cyber_modes[8] = {
    {"640x480-8", mode_row(640, 480, 8, 39722, 40, 24, 32, 11, 96, 2, 1)},
    {"640x480-16", mode_row(640, 480, 16, 39722, 40, 24, 32, 11, 96, 2, 1)},
    {"640x480-24", mode_row(640, 480, 24, 39722, 40, 24, 32, 11, 96, 2, 1)},
    {"800x490-8", mode_row(800, 490, 8, 33333, 80, 24, 23, 1, 56, 8, 0)},
    {"800x600-8", mode_row(800, 600, 8, 27778, 64, 24, 22, 1, 72, 2, 1)},
    {"1024x768-8", mode_row(1024, 768, 8, 16667, 224, 72, 60, 12, 168, 4, 1)},
    {"1152x886-8", mode_row(1152, 886, 8, 15873, 184, 40, 24, 1, 56, 16, 1)},
    {"1280x1024-8", mode_row(1280, 1024, 8, 16667, 256, 48, 50, 12, 72, 4, 1, FB_VMODE_INTERLACED)},
};

// The mode last programmed for the shown console. It means nothing until cyber_current_valid is
// set; get_par checks that flag and derives the state from cyber_default before then.
constinit cyber_par cyber_current = {};
constinit bool cyber_current_valid = false;
constinit fb_var_info cyber_default = {};
constinit bool cyber_default_chosen = false;
constinit int cyber_inverse = 0;
constinit char cyber_font_option[40] = {};

display* display_of(int con) { return con < 0 || con >= FB_CONSOLES ? &cyber_disp : &fb_display[con]; }

// The device file passes -1 when no console of this board is shown: that is the chip's state.
bool is_shown(int con) { return con < 0 || con >= FB_CONSOLES || con == cyber_console; }

// Depth 24 takes four bytes a pixel, just like 32, so 640x480-24 needs 640 * 480 * 4 = 1228800
// bytes.
u32 shown_bytes(u32 depth) { return depth == 8 ? 1 : depth == 15 || depth == 16 ? 2 : 4; }

// Turns a request into the form the driver keeps: reserved words cleared, acceleration reduced to
// its lowest bit and the colour layout forced to match the depth, whatever the caller put there.
// The request itself is not changed, and the other members of par stay zero.
void decode(const fb_var_info* var, cyber_par* par) {
    *par = cyber_par{};
    par->var = *var;
    for (u32& r : par->var.reserved) r = 0;
    par->var.accel_flags &= 1;
    // The colour fields describe the pixels the chip shows at that depth.
    fb_var_info& v = par->var;
    switch (v.bits_per_pixel) {
    case 8: v.red = v.green = v.blue = {0, 8, 0}, v.transparency = {0, 0, 0}; break;
    case 15: v.red = {10, 5, 0}, v.green = {5, 5, 0}, v.blue = {0, 5, 0}, v.transparency = {0, 0, 0}; break;
    case 16: v.red = {11, 5, 0}, v.green = {5, 6, 0}, v.blue = {0, 5, 0}, v.transparency = {0, 0, 0}; break;
    case 24:
    case 32: v.red = {16, 8, 0}, v.green = {8, 8, 0}, v.blue = {0, 8, 0}, v.transparency = {0, 0, 0}; break;
    // Other depths keep the caller's colour fields. cyber_check_var refuses such depths before
    // set_mode sees them.
    default: break;
    }
}

// Hands the normalised mode back but keeps the caller's own reserved words, which decode has
// zeroed in par and the plain structure copy would otherwise wipe.
void encode(const cyber_par* par, fb_var_info* var) {
    u32 reserved[6];
    memcpy(reserved, var->reserved, sizeof reserved);
    *var = par->var;
    memcpy(var->reserved, reserved, sizeof reserved);
}

void get_par(cyber_par* par) {
    if (cyber_current_valid) *par = cyber_current;
    else decode(&cyber_default, par);
}

// Everything here follows from the depth and the board's addresses; the type and visual members of
// par are not consulted. The memory figures are right once cyberfb_init has claimed a board and
// cyber_size_memory has run.
void encode_fix(fb_fix_info* fix, const cyber_par* par) {
    *fix = fb_fix_info{};
    strcpy(fix->id, "Cybervision");
    fix->mem_start = cyber_vram_phys;
    fix->mem_length = cyber_vram_size;
    fix->mmio_start = cyber_regs_phys;
    fix->mmio_length = CYBER_REGS_SIZE;
    fix->type = FB_TYPE_PACKED_PIXELS;
    fix->type_aux = 0;
    u32 d = par->var.bits_per_pixel;
    fix->visual = d == 15 || d == 16 || d == 24 || d == 32 ? FB_VISUAL_DIRECTCOLOR : FB_VISUAL_PSEUDOCOLOR;
    fix->line_length = 0;
    fix->accel = 3;
}

// Sets the mode of a console. The chip is programmed only for a request to take effect now
// on the console that is shown; a test or a console in the background leaves it alone.
void set_mode(fb_var_info* var, bool shown) {
    // Nothing is validated here: cyber_set_var and cyber_switch_con run cyber_check_var before
    // they call, and cyberfb_init does so for a mode chosen by option.
    cyber_par par;
    decode(var, &par);
    u32 activate = var->activate;
    bool now = (activate & FB_ACTIVATE_MASK) == FB_ACTIVATE_NOW;
    if (now && shown) {
        cyber_current = par;
        cyber_current_valid = true;
    }
    // A mere test also gets the normalised mode back, so the caller sees which colour layout and
    // acceleration flag it would receive.
    encode(&par, var);
    var->activate = activate;
    if (now && shown) cyber_program_mode(var);
}

// Derives what the console code needs from the display's var, so that var must be stored first;
// cyber_set_var and cyberfb_init both do this.
void set_disp(int con) {
    display* p = display_of(con);
    fb_fix_info fix;
    cyber_par par;
    if (con < 0) get_par(&par);
    else decode(&fb_display[con].var, &par);
    encode_fix(&fix, &par);
    p->screen_base = cyber_vram;
    p->visual = int(fix.visual);
    p->type = int(fix.type);
    p->type_aux = int(fix.type_aux);
    p->ypan_step = fix.ypan_step;
    p->ywrap_step = fix.ywrap_step;
    // Must agree with the row offset cyber_program_mode gives the chip. At 640 pixels and depth 16
    // this is 1280 bytes, and the chip gets 640 >> 2 = 160 units of 8 bytes, the same pitch.
    p->line_length = p->var.virtual_x * shown_bytes(p->var.bits_per_pixel);
    p->can_soft_blank = 1;
    p->inverse = u16(cyber_inverse);
    p->dispsw_data = nullptr;
    switch (p->var.bits_per_pixel) {
    case 8:
        // The engine needs both the mode's consent and a width it knows as a pitch. Any other
        // 8-bit mode is drawn by the processor through fbcon_cfb8.
        p->dispsw = (p->var.accel_flags & 1) && cyber_engine_width(p->var.virtual_x) ? &cyber_switch_8 : &fbcon_cfb8;
        break;
    case 15:
    case 16:
        p->dispsw = &fbcon_cfb16;
        p->dispsw_data = cyber_console_colours16;
        break;
    default: p->dispsw = &fbcon_dummy; break;   // the chip shows these, the console draws nothing
    }
}

const fb_cmap* map_or_default(const display* p) {
    // A map length of zero means the console has no palette of its own. Depths above 8 ask for the
    // 256-entry default, so the shift never exceeds 8.
    return p->cmap.length ? &p->cmap : fb_default_cmap(1 << (p->var.bits_per_pixel > 8 ? 8 : p->var.bits_per_pixel));
}

void install_cmap(int con) {
    // A background console must not change the visible colours; its palette is loaded when
    // cyber_switch_con makes it the shown one.
    if (con != cyber_console) return;
    fb_set_cmap(const_cast<fb_cmap*>(map_or_default(&fb_display[con])), 1, cyber_setcolreg, &cyber_info);
}

int cyber_get_fix(fb_fix_info* fix, int con, fb_info*) {
    cyber_par par;
    if (con < 0 || con >= FB_CONSOLES) get_par(&par);
    else decode(&fb_display[con].var, &par);
    encode_fix(fix, &par);
    return 0;
}

// For a console number out of range this reports the chip's own state and, as a side effect,
// stores it in cyber_disp.var, which set_disp(-1) later reads.
int cyber_get_var(fb_var_info* var, int con, fb_info*) {
    if (con < 0 || con >= FB_CONSOLES) {
        cyber_par par;
        get_par(&par);
        *var = fb_var_info{};
        encode(&par, var);
        cyber_disp.var = *var;
    } else {
        *var = fb_display[con].var;
    }
    return 0;
}

int cyber_set_var(fb_var_info* var, int con, fb_info* info) {
    // A refused mode returns before the chip or any console state has been touched.
    if (int r = cyber_check_var(var)) return r;
    set_mode(var, is_shown(con));
    if ((var->activate & FB_ACTIVATE_MASK) == FB_ACTIVATE_NOW) {
        display* p = display_of(con);
        fb_var_info old = p->var;
        p->var = *var;
        // Drawing data and palette are rebuilt only when size, depth or acceleration differ. A
        // change of timing alone has already reached the chip through set_mode and leaves the
        // console as it was.
        if (old.res_x != var->res_x || old.res_y != var->res_y || old.virtual_x != var->virtual_x ||
            old.virtual_y != var->virtual_y || old.bits_per_pixel != var->bits_per_pixel ||
            old.accel_flags != var->accel_flags) {
            set_disp(con);
            // cyberfb_init leaves changevar null, so it has to be tested before the call.
            if (info->changevar && con >= 0) info->changevar(con);
            // With a zero-length map, map_or_default picks the default palette for the new depth,
            // and install_cmap loads it if this console is shown. This comes after set_mode
            // because cyber_setcolreg computes the 16-bit console colours from the current layout.
            if (int r = fb_alloc_cmap(&p->cmap, 0, 0)) return r;
            if (con >= 0) install_cmap(con);
        }
    }
    var->activate = 0;
    return 0;
}

int cyber_get_cmap(fb_cmap* cmap, int kspc, int con, fb_info* info) {
    // For the shown console the live colours are in cyber_colour_table, and the stored map may be
    // older, since cyber_set_cmap writes past it.
    if (is_shown(con)) return fb_get_cmap(cmap, kspc, cyber_getcolreg, info);
    fb_copy_cmap(map_or_default(&fb_display[con]), cmap, kspc ? CMAP_KERNEL_TO_KERNEL : CMAP_TO_USER);
    return 0;
}

int cyber_set_cmap(fb_cmap* cmap, int kspc, int con, fb_info* info) {
    display* p = con < 0 || con >= FB_CONSOLES ? nullptr : &fb_display[con];
    // The first palette request gives the console its own map, 256 entries at depth 8 and above.
    // The non-zero length is also what makes cyber_switch_con save the colours when this console
    // is left.
    if (p && !p->cmap.length) {
        int size = p->var.bits_per_pixel > 8 ? 256 : 1 << p->var.bits_per_pixel;
        if (int r = fb_alloc_cmap(&p->cmap, size, 0)) return r;
    }
    // The shown console's colours go to the chip alone; its stored map catches up when
    // cyber_switch_con reads them back. A null p cannot get past this line, because is_shown is
    // true for the same out-of-range numbers.
    if (is_shown(con)) return fb_set_cmap(cmap, kspc, cyber_setcolreg, info);
    fb_copy_cmap(cmap, &p->cmap, kspc ? CMAP_KERNEL_TO_KERNEL : CMAP_FROM_USER);
    return 0;
}

// The order counts: the old palette is saved while the chip still holds it, cyber_console moves
// before install_cmap compares against it, and the mode is set before the palette so that the
// 16-bit console colours use the new layout.
int cyber_switch_con(int con, fb_info* info) {
    // The chip's colours belong to the previous console only when that one was on this board.
    display* old = &fb_display[cyber_console];
    if (old->cmap.length && old->fb == info) fb_get_cmap(&old->cmap, 1, cyber_getcolreg, info);
    fb_var_info var = fb_display[con].var;
    var.activate = FB_ACTIVATE_NOW;
    cyber_console = con;
    // A stored mode that fails the check leaves the chip's timing alone, yet the console number
    // and palette still change and the switch reports success.
    if (cyber_check_var(&var) == 0) set_mode(&var, true);
    install_cmap(con);
    return 0;
}

// No panning is offered: cyber_program_mode sets the display start to zero, so there is no
// position to restore.
int cyber_update_var(int, fb_info*) { return 0; }

// The palette index is written once and advances by itself after three component writes. Blanking
// gives all 256 entries one fixed colour without touching cyber_colour_table, so level 0 can
// restore the former palette from it.
void cyber_blank(int level, fb_info*) {
    cyber_out(0x3c8, 0);
    for (int i = 0; i < 256; i++) {
        const cyber_rgb& c = cyber_colour_table[i];
        cyber_out(0x3c9, level ? 48 : c.red);
        cyber_out(0x3c9, level ? 0 : c.green);
        cyber_out(0x3c9, level ? 0 : c.blue);
    }
}

constinit const fb_ops cyber_ops = {
    .owner = nullptr,
    .open = nullptr,
    .release = nullptr,
    .get_fix = cyber_get_fix,
    .get_var = cyber_get_var,
    .set_var = cyber_set_var,
    .get_cmap = cyber_get_cmap,
    .set_cmap = cyber_set_cmap,
};

u32 background(virtual_console* vc, display* p) {
    // Extracts the four-bit background colour from the console's erase character; without a
    // console the fill uses colour 0.
    return vc ? u32((vc->vc_video_erase_char >> p->bg_shift) & 0x0f) : 0;
}

void accel_bmove(display* p, int sy, int sx, int dy, int dx, int height, int width) {
    int fh = p->font_height;
    cyber_copy((sx & 0x1fff) * 8, sy * fh, (dx & 0x1fff) * 8, dy * fh, width * 8, height * fh, 7);
}

void accel_clear(virtual_console* vc, display* p, int sy, int sx, int height, int width) {
    int fh = p->font_height;
    cyber_fill(sx * 8, sy * fh, width * 8, height * fh, 7, background(vc, p));
}

// cyber_fill and cyber_copy return while the engine may still be drawing. The wrapped fbcon_cfb8
// routines of cyber_switch_8 take this wait so that characters are not overtaken by an earlier
// fill or copy.
void engine_idle(display*) { cyber_wait_idle(); }

}  // namespace

extern "C" {

constinit const display_switch cyber_switch_8 = {
    .setup = fbcon_cfb8_setup,
    .bmove = accel_bmove,
    .clear = accel_clear,
    .putc = fbcon_putc_after_engine<engine_idle, fbcon_cfb8_putc>,
    .putcs = fbcon_putcs_after_engine<engine_idle, fbcon_cfb8_putcs>,
    .revc = fbcon_revc_after_engine<engine_idle, fbcon_cfb8_revc>,
    .cursor = nullptr,
    .set_font = nullptr,
    .clear_margins = fbcon_clear_margins_after_engine<engine_idle, fbcon_cfb8_clear_margins>,
    .fontwidth_mask = 0x80,
};

// Modes the chip can show from its memory: no zero sizes or pixel period, the visible part
// inside the virtual one, the whole virtual screen inside the video memory, and a depth the
// chip shows as packed pixels.
int cyber_check_var(const fb_var_info* var) {
    u32 d = var->bits_per_pixel;
    if (d != 8 && d != 15 && d != 16 && d != 24 && d != 32) return -EINVAL;
    if (!var->pixel_clock || !var->res_x || !var->res_y) return -EINVAL;
    if (var->res_x > 2048 || var->res_y > 2048 || var->virtual_x > 2048 || var->virtual_y > 4096) return -EINVAL;
    // The row offset counts 8-byte units, so at depth 8 a virtual width that is no multiple of 8
    // could not be expressed.
    if (var->virtual_x < var->res_x || var->virtual_y < var->res_y || (var->virtual_x & 7)) return -EINVAL;
    // Depends on cyber_size_memory having run; until then the size is 0 and every mode is refused
    // here. With 2 MB fitted, 1280x1024 at depth 16 needs 2621440 bytes and fails, while 4 MB
    // holds it.
    if (u64(var->virtual_x) * var->virtual_y * shown_bytes(d) > cyber_vram_size) return -EINVAL;
    // These limits keep the timing sums and doublings in cyber_program_mode far inside the range
    // of an int.
    if (var->margin_left > 4096 || var->margin_right > 4096 || var->hsync_length > 4096 ||
        var->margin_upper > 4096 || var->margin_lower > 4096 || var->vsync_length > 4096)
        return -EINVAL;
    return 0;
}

int cyber_setcolreg(unsigned index, unsigned red, unsigned green, unsigned blue, unsigned, fb_info*) {
    if (index > 255) return 1;
    cyber_out(0x3c8, u8(index));
    // Components arrive with 16 bits and the palette takes the top six: 0xffff becomes 63, 0x3800
    // becomes 14.
    cyber_colour_table[index] = {u8(red >> 10), u8(green >> 10), u8(blue >> 10)};
    cyber_out(0x3c9, u8(red >> 10));
    cyber_out(0x3c9, u8(green >> 10));
    cyber_out(0x3c9, u8(blue >> 10));
    if (index < 16) {
        // The 16-bit console draws its sixteen colours as pixels of the shown layout.
        cyber_par par;
        // The layout comes from the mode in force, so these entries go stale when the depth
        // changes; the mode-setting paths reload the palette afterwards.
        get_par(&par);
        const fb_var_info& v = par.var;
        auto field = [](unsigned c, const fb_bit_field& f) -> u32 {
            // Keeps the top bits that fit the field: full green in a 6-bit field at offset 5 is 63
            // << 5 = 0x7e0.
            return f.length ? u32(c >> (16 - f.length)) << f.offset : 0;
        };
        cyber_console_colours16[index] = u16(field(red, v.red) | field(green, v.green) | field(blue, v.blue));
    }
    return 0;
}

int cyber_getcolreg(unsigned index, unsigned* red, unsigned* green, unsigned* blue, unsigned* transp, fb_info*) {
    if (index > 255) return 1;
    // Repeats the six bits downwards so that full scale stays full scale: 63 gives 0xffff, 14
    // gives 0x38e3. Shifting right by 10 returns the stored value, so saving and reloading a
    // palette loses nothing.
    auto widen = [](unsigned v) { return (v << 10) | (v << 4) | (v >> 2); };
    *red = widen(cyber_colour_table[index].red);
    *green = widen(cyber_colour_table[index].green);
    *blue = widen(cyber_colour_table[index].blue);
    *transp = 0;
    return 0;
}

// Fills w by h pixels; both must be at least 1, since the engine takes counts less one and 0 would
// wrap to 65535. The parameters must all be in place before the final S3_CMD write, which starts
// the drawing; the function does not wait for its end.
void cyber_fill(int x, int y, int w, int h, int mix, u32 colour) {
    while (cyber_in16(S3_CMD) & S3_STATUS_FIFO_FULL) {}
    cyber_out16(S3_MULTIFUNC, 0xa000);
    cyber_out16(S3_FRGD_MIX, u16(0x20 | mix));
    cyber_out16(S3_MULTIFUNC, 0xe000);
    cyber_out32(S3_FRGD_COLOR, colour);
    cyber_out16(S3_CUR_X, u16(x));
    cyber_out16(S3_CUR_Y, u16(y));
    cyber_out16(S3_MULTIFUNC, u16(h - 1));
    cyber_out16(S3_MAJ_AXIS_PCNT, u16(w - 1));
    cyber_out16(S3_CMD, 0x40b1);
}

void cyber_copy(int sx, int sy, int dx, int dy, int w, int h, int mix) {
    u16 command = 0xc011;
    // Without the direction bit the engine runs right to left, so both x positions move to the
    // last column. Equal positions take this path too.
    if (sx > dx) command |= 0x20;
    else sx += w - 1, dx += w - 1;
    if (sy > dy) command |= 0x80;
    else sy += h - 1, dy += h - 1;
    while (cyber_in16(S3_CMD) & S3_STATUS_FIFO_FULL) {}
    cyber_out16(S3_MULTIFUNC, 0xa000);
    cyber_out16(S3_FRGD_MIX, u16(0x60 | mix));
    cyber_out16(S3_CUR_X, u16(sx));
    cyber_out16(S3_CUR_Y, u16(sy));
    cyber_out16(S3_DESTX_DIASTP, u16(dx));
    cyber_out16(S3_DESTY_AXSTP, u16(dy));
    cyber_out16(S3_MULTIFUNC, u16(h - 1));
    cyber_out16(S3_MAJ_AXIS_PCNT, u16(w - 1));
    cyber_out16(S3_CMD, command);
}

fb_var_info cyber_default_mode() { return cyber_default; }

// Splits the option text in place at commas, so the caller's string is altered. When several mode
// words appear the last one wins; unknown words are passed over. The mode is not checked here,
// because the video memory has not been sized yet.
int __init cyberfb_setup(char* text) {
    cyber_info.font_name[0] = 0;
    if (!text || !*text) return 0;
    while (char* word = strsep(&text, ",")) {
        if (!*word) continue;
        if (!strcmp(word, "inverse")) {
            cyber_inverse = 1;
            fb_invert_cmaps();
        } else if (!strncmp(word, "font:", 5)) {
            strncpy(cyber_font_option, word + 5, sizeof cyber_font_option - 1);
            cyber_font_option[sizeof cyber_font_option - 1] = 0;
            strcpy(cyber_info.font_name, cyber_font_option);
        } else if (!strcmp(word, "cyber8")) {
            cyber_default = cyber_modes[0].var;
            cyber_default_chosen = true;
        } else if (!strcmp(word, "cyber16")) {
            cyber_default = cyber_modes[1].var;
            cyber_default_chosen = true;
        } else {
            // Names must match in full, including the depth suffix, as in "1024x768-8".
            for (const cyber_mode& m : cyber_modes)
                if (!strcmp(word, m.name)) {
                    cyber_default = m.var;
                    cyber_default_chosen = true;
                }
        }
    }
    return 0;
}

int __init cyberfb_init() {
    zorro_device* z = nullptr;
    // Tries matching boards until one can be claimed and mapped. Each failure gives back what that
    // board had claimed and moves on; z is null after the loop if none worked.
    while ((z = zorro_find_device(CYBER_ZORRO_ID, z))) {
        u32 board = z->resource.start;
        if (!__request_region(&iomem_resource, board + CYBER_REGS_OFFSET, CYBER_REGS_SIZE, "S3 Trio64")) continue;
        if (!__request_region(&iomem_resource, board + CYBER_VRAM_OFFSET, CYBER_VRAM_CLAIM, "RAM")) {
            __release_region(&iomem_resource, board + CYBER_REGS_OFFSET, CYBER_REGS_SIZE);
            continue;
        }
        u32 size = z->resource.end - z->resource.start + 1;
        // The end address is inclusive, hence the + 1 above. The 64 MB minimum covers the mirrors
        // cyber_size_memory reads, the farthest at 0x1400000 + 0x2200000 = 0x3600000 from the
        // board's start.
        void* mapped = size >= 0x4000000 ? ioremap(board, size) : nullptr;
        if (!mapped) {
            __release_region(&iomem_resource, board + CYBER_VRAM_OFFSET, CYBER_VRAM_CLAIM);
            __release_region(&iomem_resource, board + CYBER_REGS_OFFSET, CYBER_REGS_SIZE);
            continue;
        }
        // The register helpers and the chip code work through these globals, so they must be set
        // before cyber_chip_start.
        cyber_board_phys = board;
        cyber_board_size = size;
        cyber_board = static_cast<volatile u8*>(mapped);
        cyber_regs = cyber_board + CYBER_REGS_OFFSET;
        cyber_vram = const_cast<u8*>(cyber_board) + CYBER_VRAM_OFFSET;
        cyber_regs_phys = board + CYBER_REGS_OFFSET;
        cyber_vram_phys = board + CYBER_VRAM_OFFSET;
        break;
    }
    if (!z) return -ENXIO;

    fb_info& info = cyber_info;
    strcpy(info.mode_name, "Cybervision");
    info.changevar = nullptr;
    info.device = u16(-1);
    info.flags = 0;
    info.ops = &cyber_ops;
    info.disp = &cyber_disp;
    info.switch_con = cyber_switch_con;
    info.updatevar = cyber_update_var;
    info.blank = cyber_blank;

    // Has to come before the mode check below, which compares against the memory size found during
    // this call.
    cyber_chip_start();
    if (!cyber_default_chosen || cyber_check_var(&cyber_default)) cyber_default = cyber_modes[0].var;
    cyber_par par;
    decode(&cyber_default, &par);
    encode(&par, &cyber_default);
    cyber_default.activate = FB_ACTIVATE_NOW;
    set_mode(&cyber_default, true);
    // Console -1 returns the chip's state just set, giving console 0 its first mode.
    cyber_get_var(&fb_display[0].var, -1, &info);
    cyber_disp.var = fb_display[0].var;
    set_disp(-1);
    install_cmap(0);

    // On failure the two address claims are handed back in the reverse of the order they were
    // taken.
    if (register_framebuffer(&info) < 0) {
        __release_region(&iomem_resource, cyber_vram_phys, CYBER_VRAM_CLAIM);
        __release_region(&iomem_resource, cyber_regs_phys, CYBER_REGS_SIZE);
        return -EINVAL;
    }
    printk("fb%d: %s frame buffer device, using %ldK of video memory\n", GET_FB_IDX(info.device), info.mode_name,
           long(cyber_vram_size / 1024));
    return 0;
}

}  // extern "C"
