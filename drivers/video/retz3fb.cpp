// The Retina Z3 frame buffer: an NCR 77C32BLT on a Zorro III board, one frame buffer for each
// board found. It loads video modes (CRT timing, the chip's extended registers, pixel and
// memory clocks), keeps per-console modes and colour maps, blanks by blacking the palette,
// and scrolls and clears an 8-bit console with the chip's bit-addressed blitter.
#include <tavek/fb.h>
#include <tavek/fbcon.h>
#include <tavek/console_struct.h>
#include <tavek/zorro.h>
#include <tavek/ioport.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/errno.h>
#include <tavek/compiler.h>
#include <asm/mmu.h>
#include "retz3fb.h"
#include "fbcon_after_engine.h"

namespace {

// Builds one mode row at compile time, so the table below is constant data. The arguments after
// the clock are left, right, upper and lower margin, then the two sync lengths, all in pixels or
// lines.
constexpr fb_var_info retz3_row(u32 x, u32 y, u32 depth, u32 accel, u32 clock, u32 left, u32 right, u32 upper,
                                u32 lower, u32 hsync, u32 vsync, u32 sync, u32 vmode) {
    fb_var_info v{};
    v.res_x = v.virtual_x = x;
    v.res_y = v.virtual_y = y;
    v.bits_per_pixel = depth;
    if (depth == 16) v.red = {11, 5, 0}, v.green = {5, 6, 0}, v.blue = {0, 5, 0};
    else if (depth == 24) v.red = v.green = v.blue = {8, 8, 0};
    else v.red = v.green = v.blue = {0, 8, 0};
    // All ones stands for a physical size that is not known; retz3_encode_var reports the same.
    v.height_mm = v.width_mm = u32(-1);
    v.accel_flags = accel;
    // The clock is the length of one pixel in picoseconds; retz3_set_video turns it into hertz.
    v.pixel_clock = clock;
    v.margin_left = left, v.margin_right = right, v.margin_upper = upper, v.margin_lower = lower;
    v.hsync_length = hsync, v.vsync_length = vsync, v.sync = sync, v.vmode = vmode;
    return v;
}

}  // namespace

// Row 0 is the fallback that retz3_start takes, so its place matters. The sync column does not
// reach the chip: retz3_decode_var leaves it out and retz3_encode_var reports 0.
extern "C" constinit const retz3_mode retz3_modes[RETZ3_MODES] = {
    {"640x480", retz3_row(640, 480, 8, 0, 39722, 48, 16, 33, 10, 96, 2, 3, 0)},
    {"800x600", retz3_row(800, 600, 8, 1, 27778, 64, 24, 22, 1, 120, 2, 10, 0)},
    {"800x600-60", retz3_row(800, 600, 8, 1, 25000, 88, 40, 23, 1, 128, 4, 10, 0)},
    {"800x600-70", retz3_row(800, 600, 8, 1, 22272, 40, 24, 15, 9, 144, 12, 8, 0)},
    {"1024x768i", retz3_row(1024, 768, 8, 1, 22222, 40, 40, 32, 9, 160, 8, 10, 1)},
    {"1024x768", retz3_row(1024, 768, 8, 0, 12500, 92, 112, 31, 2, 204, 4, 3, 0)},
    {"640x480-16", retz3_row(640, 480, 16, 0, 19230, 28, 32, 12, 10, 96, 2, 3, 0)},
    {"640x480-24", retz3_row(640, 480, 24, 0, 12820, 28, 32, 12, 10, 96, 2, 3, 0)},
};

extern "C" {
// Zero bits_per_pixel means that no mode has been chosen yet. retz3_find_mode fills this from the
// table, and retz3_start puts in row 0 if it is still empty.
constinit fb_var_info retz3_default_mode = {};
// Becomes -1 after an unknown mode name, which makes retz3_start use the first row.
constinit int retz3_mode_index = 0;
constinit int retz3_inverse = 0;
constinit char retz3_font_name[40] = {};
// Filled from index 0 up, and only after a board has registered, so the first retz3_board_count
// entries are usable.
constinit retz3_info* retz3_boards[RETZ3_MAX_BOARDS] = {};
constinit int retz3_board_count = 0;
}

namespace {

// The cast holds only while the fb_info is the first member of retz3_info; moving it would break
// each callback that takes an fb_info.
retz3_info* info_of(fb_info* info) { return reinterpret_cast<retz3_info*>(info); }

inline void out(retz3_info* z, u32 port, u8 v) { z->regs[port] = v; }
inline u8 in(retz3_info* z, u32 port) { return z->regs[port]; }
// The chip's registers are reached in pairs: the index goes to one port, then the value to the
// port after it. The two writes must stay in this order.
inline void seq(retz3_info* z, u8 i, u8 v) { out(z, 0x3c4, i), out(z, 0x3c5, v); }
inline void crt(retz3_info* z, u8 i, u8 v) { out(z, 0x3d4, i), out(z, 0x3d5, v); }
inline void gfx(retz3_info* z, u8 i, u8 v) { out(z, 0x3ce, i), out(z, 0x3cf, v); }
// Port 0x3c0 takes index and value in turn. Reading 0x3da first resets that toggle, so the next
// write is taken as an index. An index below 0x20 also switches the video off until
// retz3_set_video writes 0x20.
inline void att(retz3_info* z, u8 i, u8 v) {
    in(z, 0x3da);
    out(z, 0x3c0, i);
    out(z, 0x3c0, v);
}
// One index write is followed by two data writes to the same port, low byte first: 0x0022 goes out
// as 0x22, then 0x00.
void clock_register(retz3_info* z, u8 index, u16 value) {
    out(z, 0x83c8, index);
    out(z, 0x83c9, u8(value));
    out(z, 0x83c9, u8(value >> 8));
}

inline volatile u8* blitter(retz3_info* z) { return z->regs + 0xb00000; }
void blit_word(retz3_info* z, u32 reg, u32 v) { *reinterpret_cast<volatile u32*>(blitter(z) + reg) = v; }
// Swaps the four bytes, so 0x12345678 becomes 0x78563412. retz3_blit uses it for addresses and
// sizes; the operation and control words are shifted into place instead.
u32 byte_reversed(u32 v) { return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24); }

int bit(u32 v, int n) { return int((v >> n) & 1); }

// Copies just the fields the driver honours. The rest, such as sync, the offsets and activate,
// stay zero from the reset of *par.
void retz3_decode_var(const fb_var_info* var, retz3_par* par) {
    *par = retz3_par{};
    par->var.res_x = var->res_x, par->var.res_y = var->res_y;
    par->var.virtual_x = var->virtual_x, par->var.virtual_y = var->virtual_y;
    par->var.bits_per_pixel = var->bits_per_pixel;
    par->var.red = var->red, par->var.green = var->green, par->var.blue = var->blue;
    par->var.transparency = var->transparency;
    par->var.pixel_clock = var->pixel_clock;
    par->var.margin_left = var->margin_left, par->var.margin_right = var->margin_right;
    par->var.margin_upper = var->margin_upper, par->var.margin_lower = var->margin_lower;
    par->var.hsync_length = var->hsync_length, par->var.vsync_length = var->vsync_length;
    par->var.vmode = var->vmode;
    par->var.accel_flags = var->accel_flags & 1;
    // The colour fields describe the pixels the chip shows at the depths it loads.
    if (var->bits_per_pixel == 8) par->var.red = par->var.green = par->var.blue = {0, 8, 0};
    else if (var->bits_per_pixel == 16) par->var.red = {11, 5, 0}, par->var.green = {5, 6, 0}, par->var.blue = {0, 5, 0};
    if (var->bits_per_pixel == 8 || var->bits_per_pixel == 16) par->var.transparency = {0, 0, 0};
}

// Turns a decoded mode back into what callers see. It overwrites the whole var, including
// activate, so a caller that still needs that field must save it first, as retz3_load_var does.
void retz3_encode_var(fb_var_info* var, const retz3_par* par) {
    *var = par->var;
    var->offset_x = var->offset_y = 0;
    var->grayscale = var->nonstandard = var->activate = 0;
    var->height_mm = var->width_mm = u32(-1);
    // Acceleration survives at 8 bits only, the one depth for which set_switch picks the blitter's
    // operations. A 16-bit request with the flag set comes back with 0.
    var->accel_flags = par->var.accel_flags && par->var.bits_per_pixel == 8 ? 1 : 0;
    var->sync = 0;
}

void retz3_encode_fix(retz3_info* z, fb_fix_info* fix, const retz3_par* par) {
    *fix = fb_fix_info{};
    strcpy(fix->id, "RetinaZ3");
    fix->mem_start = z->fbmem_phys;
    fix->mem_length = z->fbsize;
    fix->mmio_start = z->regs_phys;
    fix->mmio_length = RETZ3_CLAIM;
    fix->type = FB_TYPE_PACKED_PIXELS;
    fix->visual = par->var.bits_per_pixel == 8 ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
    fix->line_length = 0;
    fix->accel = 4;
}

// Gives the mode last stored for the chip or, before the first one, the default mode.
void retz3_read_par(retz3_info* z, retz3_par* par) {
    if (z->loaded_valid) *par = z->retz3_loaded_par;
    else retz3_decode_var(&retz3_default_mode, par);
}

void retz3_store_par(retz3_info* z, const retz3_par* par) {
    z->retz3_loaded_par = *par;
    z->loaded_valid = true;
}

// A console number out of range selects the board's own display, the one retz3_start sets up with
// -1.
display* display_of(retz3_info* z, int con) {
    return con < 0 || con >= FB_CONSOLES ? &z->disp : &fb_display[con];
}

// The device file passes -1 when no console of this board is shown: the chip's own state.
bool is_shown(retz3_info* z, int con) { return con < 0 || con >= FB_CONSOLES || con == z->retz3_console; }

// Rounds up to whole bytes: 16 bits give 2, 24 give 3.
u32 bytes_of(u32 depth) { return (depth + 7) / 8; }

// Loads a mode whose depth the chip shows; 24 bits are described but never loaded.
int retz3_set_video(retz3_info* z, const fb_var_info* var) {
    u32 b = var->bits_per_pixel;
    if (b == 24) return 0;
    if (b != 8 && b != 16) return -EFAULT;
    // Horizontal lengths are scaled by the depth and later divided by 8, so one unit is 4 pixels
    // at 8 bits and 2 at 16. For 640x480 at 8 bits x is 1280, or 160 units, and h_tot is 12 + 160
    // + 4 + 24 - 1 = 199.
    u32 x = var->res_x * b / 4, front = var->margin_right * b / 4, sync = var->hsync_length * b / 4,
        back = var->margin_left * b / 4;
    u32 y = var->res_y, lower = var->margin_lower, vsync = var->vsync_length, upper = var->margin_upper;
    // A doubled mode counts each line twice; an interlaced one counts the lines of one field,
    // rounded up. 1024x768i thus has y = 384 and lower = 5. If both flags are set, doubling wins.
    if (var->vmode & FB_VMODE_DOUBLE) y *= 2, lower *= 2, vsync *= 2, upper *= 2;
    else if (var->vmode & FB_VMODE_INTERLACED)
        y = (y + 1) / 2, lower = (lower + 1) / 2, vsync = (vsync + 1) / 2, upper = (upper + 1) / 2;
    u32 h_tot = back / 8 + x / 8 + front / 8 + sync / 8 - 1, h_dispend = (x + b - 1) / 8 - 1, h_bstart = x / 8 - 1;
    u32 h_bstop = h_tot + 4, h_sstart = x / 8 + front / 8 + 1, h_sstop = x / 8 + front / 8 + sync / 8 + 1;
    u32 v_tot = y + lower + vsync + upper - 1, v_dispend = y - 1, v_bstart = y - 1, v_bstop = v_tot;
    u32 v_sstart = y + lower - 3, v_sstop = y + lower + vsync - 1;
    if (v_tot > 1023) printk(KERN_ERR "MAYDAY: v_total >= 1024; bailing out!\n");

    out(z, 0x3c2, 0xe3);
    out(z, 0x3da, 0);
    static const u8 sequencer[][2] = {
        {0x00, 0x00}, {0x00, 0x03}, {0x01, 0x01}, {0x02, 0x0f}, {0x03, 0x00}, {0x04, 0x06}, {0x00, 0x01},
        {0x00, 0x03}, {0x05, 0x05}, {0x0c, 0x00}, {0x18, 0x00}, {0x18, 0x00}, {0x1a, 0x4a}, {0x1b, 0x00},
        {0x1c, 0x00}, {0x1d, 0x00}, {0x1e, 0x57}, {0x1f, 0x10}, {0x20, 0x03},
    };
    // This is a sequence, not a map: register 0x00 is written four times with different values, so
    // the rows must not be sorted or merged.
    for (auto& s : sequencer) seq(z, s[0], s[1]);
    // The one sequencer value that depends on the depth, hence the split into two tables: 0x01 at
    // 8 bits, 0x11 at 16.
    seq(z, 0x21, u8(((b / 8 - 1) << 4) | 1));
    static const u8 sequencer2[][2] = {
        {0x22, 0x04}, {0x24, 0x01}, {0x25, 0x00}, {0x26, 0x00}, {0x27, 0x51}, {0x28, 0x40}, {0x29, 0x00},
        {0x2a, 0x00}, {0x2b, 0x00}, {0x2d, 0x00}, {0x23, 0x10}, {0x31, 0x00}, {0x32, 0x30}, {0x33, 0x00},
        {0x30, 0x03},
    };
    for (auto& s : sequencer2) seq(z, s[0], s[1]);

    // The length of a row in units of 8 bytes: 640 pixels give 80 at 8 bits and 160 at 16.
    // retz3_check_var insists on a virtual width divisible by 8, so the division loses nothing.
    u32 offset = (var->virtual_x / 8) * (b / 8);
    // Bit 7 of register 0x11 write-protects registers 0x00 to 0x07. This first write clears it so
    // that the timing below is accepted; the register gets its final value further down.
    crt(z, 0x11, u8(0x20 | (v_sstop & 0x0f)));
    crt(z, 0x00, u8(h_tot));
    crt(z, 0x01, u8(h_dispend));
    crt(z, 0x02, u8(h_bstart));
    // The end of blanking is spread over three registers: bits 0 to 4 here, bit 5 in the top of
    // 0x05, bits 6 and 7 in 0x32. For 640x480 at 8 bits h_bstop is 203, which gives 0x8b here.
    crt(z, 0x03, u8(0x80 | (h_bstop & 0x1f)));
    crt(z, 0x04, u8(h_sstart));
    crt(z, 0x05, u8((h_sstop & 0x1f) | (bit(h_bstop, 5) ? 0x80 : 0)));
    crt(z, 0x06, u8(v_tot));
    // Collects bits 8 and 9 of the vertical values, whose low bytes go to registers of their own.
    // At 640x480 v_tot is 524 and v_bstart, v_dispend and v_sstart are 479, 479 and 487, so the
    // result is 0x3e.
    crt(z, 0x07, u8(0x10 | bit(v_tot, 8) | bit(v_bstart, 8) << 1 | bit(v_sstart, 8) << 2 | bit(v_dispend, 8) << 3 |
                    bit(v_tot, 9) << 5 | bit(v_bstart, 9) << 6 | bit(v_sstart, 9) << 7));
    crt(z, 0x08, 0);
    // The doubling bit goes with the line counts doubled above; one without the other would give a
    // wrong picture height.
    crt(z, 0x09, u8(0x40 | bit(v_dispend, 9) << 5 | ((var->vmode & FB_VMODE_DOUBLE) ? 0x80 : 0)));
    crt(z, 0x0a, 0);
    crt(z, 0x0b, 0x08);
    for (u8 i = 0x0c; i <= 0x0f; i++) crt(z, i, 0);
    crt(z, 0x10, u8(v_sstart));
    crt(z, 0x11, u8(0x60 | (v_sstop & 0x0f)));
    crt(z, 0x12, u8(v_bstart));
    crt(z, 0x15, u8(v_dispend));
    crt(z, 0x16, u8(v_bstop));
    crt(z, 0x17, 0xe3);
    crt(z, 0x18, 0xff);
    crt(z, 0x13, u8(offset));
    crt(z, 0x14, 0x01);
    // Bit 8 of the horizontal values. At 640x480 in 16 bits h_bstart is 319, so 0x3f went to
    // register 0x02 and the remaining bit lands here, in bit 2.
    crt(z, 0x30, u8(0x20 | bit(h_tot, 8) | bit(h_dispend, 8) << 1 | bit(h_bstart, 8) << 2 | bit(h_sstart, 8) << 3 |
                    ((var->vmode & FB_VMODE_INTERLACED) ? 0x10 : 0)));
    crt(z, 0x31, u8(bit(offset, 8) << 4));
    crt(z, 0x32, u8(bit(h_tot, 9) | bit(h_dispend, 9) << 1 | bit(h_bstart, 9) << 2 | bit(h_sstart, 9) << 3 |
                    bit(h_bstop, 6) << 4 | bit(h_bstop, 7) << 5 | bit(h_sstop, 5) << 6 | bit(h_sstop, 6) << 7));
    crt(z, 0x33, u8(0x10 | bit(v_tot, 10) | bit(v_bstart, 10) << 1 | bit(v_dispend, 10) << 2 |
                    bit(v_sstart, 10) << 3 | bit(v_bstop, 8) << 5 | bit(v_bstop, 9) << 6 | bit(v_sstop, 4) << 7));
    crt(z, 0x34, 0);

    // Picoseconds to hertz in 32 bits: 10^12 would not fit, so 2000000000 is divided first and
    // then multiplied by 500. A clock of 39722 gives 50349 * 500 = 25174500 Hz. retz3_check_var
    // has already refused a clock of 0.
    clock_register(z, 2, retz3_pll_value((2000000000 / var->pixel_clock) * 500));
    clock_register(z, 10, retz3_pll_value(61000000));
    clock_register(z, 14, 0x0022);

    for (u8 i = 0; i <= 5; i++) gfx(z, i, 0);
    gfx(z, 0x06, 0x05);
    gfx(z, 0x07, 0x0f);
    gfx(z, 0x08, 0xff);

    // Maps each of the 16 attribute palette entries to itself.
    for (u8 i = 0; i < 16; i++) att(z, i, i);
    att(z, 0x10, 0x09);
    att(z, 0x11, 0);
    att(z, 0x12, 0x0f);
    att(z, 0x13, 0);
    att(z, 0x14, 0);
    // Must come after the last att() call, because each of those switches the video off again
    // through its index write.
    out(z, 0x3c0, 0x20);   // video on

    out(z, 0x3c6, 0xff);
    out(z, 0x83c6, b == 8 ? 0x00 : 0x60);
    out(z, 0x3c8, 0);
    seq(z, 0x02, 0x0f);
    return 0;
}

// Decodes and keeps a mode; only a request to take effect now on the shown console is loaded.
int retz3_load_var(retz3_info* z, fb_var_info* var, bool active) {
    // A refused mode returns here with the caller's var, the stored mode and the chip all
    // untouched.
    if (int r = retz3_check_var(z, var)) return r;
    retz3_par par;
    retz3_decode_var(var, &par);
    u32 activate = var->activate;
    bool now = (activate & FB_ACTIVATE_MASK) == FB_ACTIVATE_NOW;
    // The stored mode is what retz3_read_par reports for the chip, so a mode that is merely
    // tested, or is meant for a hidden console, must not get into it.
    if (now && active) retz3_store_par(z, &par);
    retz3_encode_var(var, &par);
    // retz3_encode_var has cleared activate, but retz3_set_var tests it after this call, so the
    // caller's value is put back.
    var->activate = activate;
    // The result can be dropped: the check above passes only depths 8, 16 and 24, and for these
    // retz3_set_video returns 0.
    if (now && active) retz3_set_video(z, var);
    return 0;
}

// Picks the console's drawing operations by depth. 16 bits also need the table of ready-made
// pixels that retz3_setcolreg fills; 24 bits get the dummy operations, as that depth is not
// loaded.
void set_switch(retz3_info* z, display* p) {
    p->dispsw_data = nullptr;
    switch (p->var.bits_per_pixel) {
    case 8: p->dispsw = (p->var.accel_flags & 1) ? &retz3_switch_8 : &fbcon_cfb8; break;
    case 16:
        p->dispsw = &fbcon_cfb16;
        p->dispsw_data = z->console_colours16;
        break;
    default: p->dispsw = &fbcon_dummy; break;
    }
}

// Derives the console layer's view of a display from p->var, so that must be set before the call.
// Both step values come out of the cleared fix as 0, and scrolling is by redrawing.
void retz3_set_disp(retz3_info* z, int con) {
    display* p = display_of(z, con);
    fb_fix_info fix;
    retz3_par par;
    retz3_decode_var(&p->var, &par);
    retz3_encode_fix(z, &fix, &par);
    p->screen_base = z->fbmem;
    p->visual = int(fix.visual);
    p->type = int(fix.type);
    p->type_aux = int(fix.type_aux);
    p->ypan_step = fix.ypan_step;
    p->ywrap_step = fix.ywrap_step;
    // Bytes in one row of the virtual screen: 640 pixels at 16 bits make 1280.
    p->line_length = p->var.virtual_x * bytes_of(p->var.bits_per_pixel);
    p->can_soft_blank = 1;
    p->inverse = u16(retz3_inverse);
    p->scroll_mode = SCROLL_YREDRAW;
    set_switch(z, p);
}

// A map of length 0 means that the console has no colours of its own and gets the default map for
// its depth, 256 entries from 8 bits up.
const fb_cmap* map_or_default(const display* p) {
    u32 d = p->var.bits_per_pixel;
    return p->cmap.length ? &p->cmap : fb_default_cmap(d >= 8 ? 256 : 1 << d);
}

void retz3_install_cmap(retz3_info* z, int con) {
    // The chip has one palette, so a hidden console's colours wait until retz3_switch_con calls
    // this again.
    if (con != z->retz3_console) return;
    fb_set_cmap(const_cast<fb_cmap*>(map_or_default(&fb_display[con])), 1, retz3_setcolreg, &z->info);
}

// For a real console the answer comes from its own mode, shown or not; for any other number it
// comes from the mode stored for the chip.
int retz3_get_fix(fb_fix_info* fix, int con, fb_info* info) {
    retz3_info* z = info_of(info);
    retz3_par par;
    if (con < 0 || con >= FB_CONSOLES) retz3_read_par(z, &par);
    else retz3_decode_var(&fb_display[con].var, &par);
    retz3_encode_fix(z, fix, &par);
    return 0;
}

int retz3_get_var(fb_var_info* var, int con, fb_info* info) {
    retz3_info* z = info_of(info);
    if (con < 0 || con >= FB_CONSOLES) {
        retz3_par par;
        retz3_read_par(z, &par);
        retz3_encode_var(var, &par);
    } else {
        *var = fb_display[con].var;
    }
    return 0;
}

int retz3_set_var(fb_var_info* var, int con, fb_info* info) {
    retz3_info* z = info_of(info);
    display* p = display_of(z, con);
    if (int r = retz3_load_var(z, var, is_shown(z, con))) return r;
    // A request that is not to take effect now ends here: the caller has the adjusted values back,
    // and the display keeps its mode.
    if ((var->activate & FB_ACTIVATE_MASK) != FB_ACTIVATE_NOW) return 0;
    // The old mode is copied before it is overwritten, since both comparisons below need it.
    fb_var_info old = p->var;
    p->var = *var;
    // A change of timing alone needs no new display setup, because retz3_load_var has already
    // loaded it for a shown console.
    if (old.res_x != var->res_x || old.res_y != var->res_y || old.virtual_x != var->virtual_x ||
        old.virtual_y != var->virtual_y || old.bits_per_pixel != var->bits_per_pixel ||
        old.accel_flags != var->accel_flags) {
        retz3_set_disp(z, con);
        if (info->changevar && con >= 0) info->changevar(con);
    }
    if (old.bits_per_pixel != var->bits_per_pixel) {
        // A new depth needs other colours. The map is asked for with length 0, which makes
        // map_or_default choose the default one when the next call installs it.
        if (int r = fb_alloc_cmap(&p->cmap, 0, 0)) return r;
        if (con >= 0) retz3_install_cmap(z, con);
    }
    return 0;
}

int retz3_get_cmap(fb_cmap* cmap, int kspc, int con, fb_info* info) {
    retz3_info* z = info_of(info);
    // The shown console's current colours are those in the board's palette copy; the map kept in
    // its display may be older, as retz3_set_cmap writes to the chip alone.
    if (is_shown(z, con)) return fb_get_cmap(cmap, kspc, retz3_getcolreg, info);
    fb_copy_cmap(map_or_default(&fb_display[con]), cmap, kspc ? CMAP_KERNEL_TO_KERNEL : CMAP_TO_USER);
    return 0;
}

int retz3_set_cmap(fb_cmap* cmap, int kspc, int con, fb_info* info) {
    retz3_info* z = info_of(info);
    display* p = con < 0 || con >= FB_CONSOLES ? nullptr : &fb_display[con];
    // The console gets a map of its own at its first colour change, even while shown:
    // retz3_switch_con saves the palette only for a console whose map has a length.
    if (p && !p->cmap.length) {
        u32 d = p->var.bits_per_pixel;
        if (int r = fb_alloc_cmap(&p->cmap, d >= 8 ? 256 : 1 << d, 0)) return r;
    }
    if (is_shown(z, con)) return fb_set_cmap(cmap, kspc, retz3_setcolreg, info);
    // p is not null here, because is_shown is true for each console number that leaves it null.
    fb_copy_cmap(cmap, &p->cmap, kspc ? CMAP_KERNEL_TO_KERNEL : CMAP_FROM_USER);
    return 0;
}

int retz3_switch_con(int con, fb_info* info) {
    retz3_info* z = info_of(info);
    display* old = &fb_display[z->retz3_console];
    // Changes made while the console was shown went to the palette only, so they are saved before
    // the next console's colours replace them. The fb test skips a console that belongs to another
    // frame buffer.
    if (old->cmap.length && old->fb == info) fb_get_cmap(&old->cmap, 1, retz3_getcolreg, info);
    fb_var_info var = fb_display[con].var;
    // The local copy is forced to take effect now; with another activate value retz3_load_var
    // would not load the chip.
    var.activate = FB_ACTIVATE_NOW;
    retz3_load_var(z, &var, true);
    // Must be set before the colours are installed, or retz3_install_cmap would take the console
    // for a hidden one and return.
    z->retz3_console = con;
    retz3_install_cmap(z, con);
    return 0;
}

int retz3_update_var(int, fb_info*) { return 0; }

// Any mode other than 0 blacks the screen. z->palette is left alone, so mode 0 can write the same
// colours back. The index is set once, and the chip steps it after each three data bytes.
void retz3_blank(int mode, fb_info* info) {
    retz3_info* z = info_of(info);
    out(z, 0x3c8, 0);
    for (int i = 0; i < 256; i++) {
        out(z, 0x3c9, mode ? 0 : z->palette[i][0]);
        out(z, 0x3c9, mode ? 0 : z->palette[i][1]);
        out(z, 0x3c9, mode ? 0 : z->palette[i][2]);
    }
}

constinit const fb_ops retz3_ops = {
    .owner = nullptr,
    .open = nullptr,
    .release = nullptr,
    .get_fix = retz3_get_fix,
    .get_var = retz3_get_var,
    .set_var = retz3_set_var,
    .get_cmap = retz3_get_cmap,
    .set_cmap = retz3_set_cmap,
};

// A display not yet tied to a frame buffer is drawn on the first board.
retz3_info* board_of(display* p) { return p->fb ? info_of(p->fb) : retz3_boards[0]; }

// Turns character cells into pixels: with an 8x16 font, 24 rows of 80 columns become a 640x384
// move. The pattern of all ones goes with an operation that also reads a source.
void accel_bmove(display* p, int sy, int sx, int dy, int dx, int height, int width) {
    int fw = p->font_width, fh = p->font_height;
    retz3_blit(board_of(p), p, u32(sx * fw), u32(sy * fh), u32(dx * fw), u32(dy * fh), u32(width * fw),
               u32(height * fh), 0xc0, 0xffff);
}

void accel_clear(virtual_console* vc, display* p, int sy, int sx, int height, int width) {
    int fw = p->font_width, fh = p->font_height;
    // The background bits of the erase character give the fill colour; without a console it is 0.
    u32 colour = vc ? u32((vc->vc_video_erase_char >> p->bg_shift) & 0x0f) : 0;
    // Operation 0xf0 makes retz3_blit set no source, so the pattern supplies the colour.
    // Multiplying by 0x101 puts it in both bytes, one for each 8-bit pixel: 4 becomes 0x0404.
    retz3_blit(board_of(p), p, u32(sx * fw), u32(sy * fh), u32(sx * fw), u32(sy * fh), u32(width * fw),
               u32(height * fh), 0xf0, u16(colour * 0x101));
}

void blitter_idle(display* p) { retz3_blit_idle(board_of(p)); }

// Needs an exact name. On a match the row is copied to the default mode; otherwise that mode stays
// as it was and the result is -1.
int retz3_find_mode(const char* name) {
    for (int i = 0; i < RETZ3_MODES; i++)
        if (!strcmp(name, retz3_modes[i].name)) {
            retz3_default_mode = retz3_modes[i].var;
            return i;
        }
    return -1;
}

}  // namespace

extern "C" {

// Moves and clears are done by the blitter. The other operations draw with the processor in the
// same memory, which is why they are given blitter_idle to wait with.
constinit const display_switch retz3_switch_8 = {
    .setup = fbcon_cfb8_setup,
    .bmove = accel_bmove,
    .clear = accel_clear,
    .putc = fbcon_putc_after_engine<blitter_idle, fbcon_cfb8_putc>,
    .putcs = fbcon_putcs_after_engine<blitter_idle, fbcon_cfb8_putcs>,
    .revc = fbcon_revc_after_engine<blitter_idle, fbcon_cfb8_revc>,
    .cursor = nullptr,
    .set_font = nullptr,
    .clear_margins = fbcon_clear_margins_after_engine<blitter_idle, fbcon_cfb8_clear_margins>,
    .fontwidth_mask = 0x80,
};

// The chip shows 8 and 16 bits, and 24 are described; the whole virtual screen must stay
// below the blitter's pattern in the last 48 bytes of the video memory.
int retz3_check_var(retz3_info* z, const fb_var_info* var) {
    u32 d = var->bits_per_pixel;
    if (d != 8 && d != 16 && d != 24) return -EINVAL;
    // These zeros must be refused here: the clock is a divisor in retz3_set_video, and the sizes
    // have 1 subtracted there.
    if (!var->pixel_clock || !var->res_x || !var->res_y) return -EINVAL;
    if (var->res_x > 2048 || var->res_y > 2048 || var->virtual_x > 2048 || var->virtual_y > 4096) return -EINVAL;
    if (var->virtual_x < var->res_x || var->virtual_y < var->res_y || (var->virtual_x & 7)) return -EINVAL;
    if (u64(var->virtual_x) * var->virtual_y * bytes_of(d) > z->fbsize - RETZ3_PATTERN_BYTES) return -EINVAL;
    // With these limits the scaled timing sums in retz3_set_video stay far below 32 bits.
    if (var->margin_left > 4096 || var->margin_right > 4096 || var->hsync_length > 4096 ||
        var->margin_upper > 4096 || var->margin_lower > 4096 || var->vsync_length > 4096)
        return -EINVAL;
    return 0;
}

// Finds n, d and p so that 14318180 * n / d / 2^p comes close to f, and packs them as p, d - 2 and
// n - 2. For 25174500, p is 3, and d = 3 with n = 42 gives 25056815 Hz, packed as 0x6128. Above
// 250 MHz the result is 0.
u16 retz3_pll_value(u32 f) {
    int p;
    if (f <= 31250000) p = 3;
    else if (f <= 62500000) p = 2;
    else if (f <= 125000000) p = 1;
    else if (f <= 250000000) p = 0;
    else return 0;
    u32 best = 0xffffffff, value = 0;
    for (u32 d = 3; d <= 21; d++) {
        // 13982 is 14318180 / 1024, so f is shifted down by the same 10 bits, less p. Multiplying
        // the full f by d could overflow 32 bits.
        u32 n = ((f >> (10 - p)) * d) / 13982;
        // n grows with d, so no later d can fit either. The limit keeps n - 2 within 7 bits.
        if (n > 129) break;
        if (n < 2) continue;
        u32 clock = u32((u64(n) * 14318180 >> p) / d);
        u32 diff = clock > f ? clock - f : f - clock;
        // On a tie the smaller d stays, since only a strictly better match replaces it.
        if (diff < best) best = diff, value = ((u32(p) << 5 | (d - 2)) << 8) | (n - 2);
    }
    return u16(value);
}

// retz3_blit returns while the engine is still working, so this must run before the processor
// touches the frame buffer. The flag saves reading the chip when no blit has been started since
// the last wait.
void retz3_blit_idle(retz3_info* z) {
    if (!z->retz3_blit_busy) return;
    while (!(blitter(z)[0x32] & 1)) {}
    z->retz3_blit_busy = 0;
}

void retz3_blit(retz3_info* z, display* p, u32 sx, u32 sy, u32 dx, u32 dy, u32 width, u32 height, u32 op,
                u32 mask) {
    u32 b = p->var.bits_per_pixel < 8 ? 8 : p->var.bits_per_pixel;
    u32 stride = p->var.virtual_x;
    // The pattern memory and the registers written below may still be in use by the blit before,
    // so it must finish first.
    retz3_blit_idle(z);
    volatile u32* pattern = reinterpret_cast<volatile u32*>(z->fbmem + RETZ3_PATTERN_OFFSET);
    // Repeats the 16-bit mask over the pattern: 3 words at 8 bits a pixel, 5 at 16. Both fit in
    // the 48 bytes that retz3_check_var keeps free.
    for (u32 i = 0; i < b / 4 + 1; i++) pattern[i] = mask | mask << 16;
    blit_word(z, 0x38, op << 8);
    u32 control = 0xc0c2, pattern_address = RETZ3_PATTERN_OFFSET * 8;
    u32 dest = b * (dx + dy * stride);
    if (op != 0 && op != 0xf0) {
        u32 source = b * (sx + sy * stride);
        // When the target lies to the right, the copy starts at the last column and runs
        // backwards, so that an overlapping source is read before it is overwritten. The pattern
        // start moves along with the direction.
        if (dx > sx) {
            control = 0x40c2;
            source += b * (width - 1);
            dest += b * (width - 1);
            pattern_address += 2 * b;
        }
        if (dy > sy) {
            control &= ~0x4000u;
            source += b * (height - 1) * stride;
            dest += b * (height - 1) * stride;
            pattern_address += 4 * b;
        }
        blit_word(z, 0x44, byte_reversed(source));
    }
    blit_word(z, 0x48, byte_reversed(pattern_address));
    blit_word(z, 0x40, byte_reversed(dest));
    blit_word(z, 0x34, control << 16);
    // Width in the low half and height in the high half, then reversed: 640x384 is 0x01800280 and
    // goes out as 0x80028001.
    blit_word(z, 0x3c, byte_reversed(width | height << 16));
    // The change from 0 to 1 starts the engine, so it must follow all the other registers.
    blitter(z)[0x30] = 0;
    blitter(z)[0x30] = 1;
    z->retz3_blit_busy = 1;
}

int retz3_setcolreg(unsigned index, unsigned red, unsigned green, unsigned blue, unsigned, fb_info* info) {
    retz3_info* z = info_of(info);
    if (index > 255) return 1;
    // The chip takes 6 bits for each colour, so 0xa000 becomes 40. The copy in z->palette is what
    // retz3_getcolreg reads and what retz3_blank restores.
    z->palette[index][0] = u8(red >> 10);
    z->palette[index][1] = u8(green >> 10);
    z->palette[index][2] = u8(blue >> 10);
    out(z, 0x3c8, u8(index));
    out(z, 0x3c9, u8(red >> 10));
    out(z, 0x3c9, u8(green >> 10));
    out(z, 0x3c9, u8(blue >> 10));
    if (index < 16)   // the 16-bit console's colours, as 5-6-5 pixels
        z->console_colours16[index] = u16((red & 0xf800) | ((green >> 5) & 0x7e0) | ((blue >> 11) & 0x1f));
    return 0;
}

int retz3_getcolreg(unsigned index, unsigned* red, unsigned* green, unsigned* blue, unsigned* transp,
                    fb_info* info) {
    retz3_info* z = info_of(info);
    if (index > 255) return 1;
    // Repeats the 6 bits to fill 16, so 0 stays 0, 0x3f becomes 0xffff and 0x2a becomes 0xaaaa.
    // retz3_setcolreg gets the same 6 bits back, so saving and restoring a map loses nothing more.
    auto widen = [](unsigned c) { return (c << 10) | (c << 4) | (c >> 2); };
    *red = widen(z->palette[index][0]);
    *green = widen(z->palette[index][1]);
    *blue = widen(z->palette[index][2]);
    *transp = 0;
    return 0;
}

// Splits the text in place at the commas, so the caller's string is changed. Empty pieces are
// skipped, and a piece that is neither of the two keywords is taken as a mode name.
int __init retz3_options(char* text) {
    if (!text || !*text) return 0;
    while (char* piece = strsep(&text, ",")) {
        if (!*piece) continue;
        if (!strcmp(piece, "inverse")) {
            retz3_inverse = 1;
            fb_invert_cmaps();
        } else if (!strncmp(piece, "font:", 5)) {
            strncpy(retz3_font_name, piece + 5, sizeof retz3_font_name - 1);
            // strncpy adds no end mark when the name fills the space, so it is set here.
            retz3_font_name[sizeof retz3_font_name - 1] = 0;
        } else {
            retz3_mode_index = retz3_find_mode(piece);
        }
    }
    return 0;
}

int __init retz3_start() {
    zorro_device* zd = nullptr;
    int found = 0;
    while ((zd = zorro_find_device(RETZ3_ZORRO_ID, zd))) {
        if (retz3_board_count >= RETZ3_MAX_BOARDS) break;
        u32 board = zd->resource.start;
        // A board whose address range is already claimed is passed over, and the search goes on.
        if (!__request_region(&iomem_resource, board, RETZ3_CLAIM, "ncr77c32blt")) continue;
        auto* z = static_cast<retz3_info*>(kmalloc(sizeof(retz3_info), gfp_kernel));
        if (!z) {
            __release_region(&iomem_resource, board, RETZ3_CLAIM);
            return -ENOMEM;
        }
        // Later code relies on the zeros: no mode loaded, no blit running, console 0 shown and no
        // colour map.
        memset(z, 0, sizeof *z);
        u32 size = zd->resource.end - zd->resource.start + 1;
        // The registers, the blitter at 0xb00000 and the video memory are reached through this one
        // mapping. A board smaller than 16 MB is not mapped and takes the same way out as a failed
        // ioremap.
        z->base = static_cast<volatile u8*>(size >= 0x1000000 ? ioremap(board, size) : nullptr);
        if (!z->base) {
            kfree(z);
            __release_region(&iomem_resource, board, RETZ3_CLAIM);
            continue;
        }
        z->fbmem = const_cast<u8*>(z->base) + RETZ3_VRAM_OFFSET;
        z->fbsize = RETZ3_VRAM_SIZE;
        z->fbmem_phys = board + RETZ3_VRAM_OFFSET;
        z->regs_phys = board;
        z->regs = z->base;

        for (int i = 0; i < 256; i++) z->palette[i][0] = z->palette[i][1] = z->palette[i][2] = u8(i);
        seq(z, 0x12, 0);
        // z->info is still empty here, which does no harm: retz3_setcolreg uses the pointer only
        // to get back to z.
        retz3_setcolreg(255, 0x3800, 0x6400, 0xa000, 0, &z->info);
        retz3_setcolreg(254, 0, 0, 0, 0, &z->info);

        fb_info& info = z->info;
        strcpy(info.mode_name, "RetinaZ3");
        info.device = u16(-1);
        info.ops = &retz3_ops;
        info.switch_con = retz3_switch_con;
        info.updatevar = retz3_update_var;
        info.blank = retz3_blank;
        info.changevar = nullptr;
        info.disp = &z->disp;
        info.flags = 0;
        strcpy(info.font_name, retz3_font_name);

        // Without a mode option (or after an unknown name) the first row.
        if (retz3_mode_index < 0 || !retz3_default_mode.bits_per_pixel) retz3_default_mode = retz3_modes[0].var;
        retz3_par par;
        // Decoding and encoding brings the default to the form the driver reports, without the
        // sync flags, for instance. It is shared, so further boards start from the same mode.
        retz3_decode_var(&retz3_default_mode, &par);
        retz3_encode_var(&retz3_default_mode, &par);
        fb_var_info start = retz3_default_mode;
        start.activate = FB_ACTIVATE_NOW;
        retz3_load_var(z, &start, true);
        // Reads the mode back through the -1 path, so the board's own display describes what was
        // stored. retz3_set_disp then derives the rest from it.
        retz3_get_var(&z->disp.var, -1, &info);
        retz3_set_disp(z, -1);
        retz3_install_cmap(z, 0);

        // Registered last, when mode, display and colours are ready. On failure the mapping, the
        // structure and the claimed range are given back.
        if (register_framebuffer(&info) < 0) {
            iounmap(const_cast<u8*>(z->base));
            kfree(z);
            __release_region(&iomem_resource, board, RETZ3_CLAIM);
            return -EINVAL;
        }
        retz3_boards[retz3_board_count++] = z;
        found++;
        printk(KERN_INFO "fb%d: %s frame buffer device, using %ldK of video memory\n", GET_FB_IDX(info.device),
               info.mode_name, long(z->fbsize / 1024));
    }
    // One working board is enough for success.
    return found ? 0 : -ENXIO;
}

}  // extern "C"
