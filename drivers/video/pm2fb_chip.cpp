// The Permedia2 chip: modes to and from the parameter record, the screen timing, the RAMDAC's
// clocks, the reset sequence, the palette, panning and blanking.
#include "pm2fb.h"
#include <tavek/fbcon.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/system.h>

// Converts the generic layer's mode description to a pm2_params record and back, and writes such
// records to the chip. pm2fb_hw hands the functions to the generic layer: pm2_decode_var checks
// and converts a request, pm2_set_par or the first pm2_get_par programs it through program_screen,
// and pm2_encode_var and pm2_encode_fix describe it. They share this device record, whose current
// member tells panning, blanking, palette and console code what the chip is showing. Until
// current_valid is set, panning and blanking refuse to work.
extern "C" constinit pm2_device pm2fb_device = {};

namespace {

// Maps a line width in pixels to the code that the drawing engine takes for it. A width missing
// here cannot be displayed, since pm2_decode_var refuses it.
constexpr struct { u16 width, code; } partial_products[] = {
    {32, 0x001}, {64, 0x009}, {96, 0x049}, {128, 0x04a}, {160, 0x052}, {192, 0x092}, {224, 0x053},
    {256, 0x093}, {288, 0x05b}, {320, 0x09b}, {384, 0x0db}, {416, 0x05c}, {448, 0x09c}, {512, 0x0dc},
    {544, 0x064}, {576, 0x0a4}, {640, 0x0e4}, {768, 0x124}, {800, 0x065}, {832, 0x0a5}, {896, 0x0e5},
    {1024, 0x125}, {1056, 0x06d}, {1088, 0x0ad}, {1152, 0x0ed}, {1280, 0x12d}, {1536, 0x16d},
    {1568, 0x06e}, {1600, 0x0ae}, {1664, 0x0ee}, {1792, 0x12e}, {2048, 0x16e},
};

constexpr u32 REFERENCE_KHZ = 14318;

// Both casts rely on layout: gen must stay the first member of pm2_device, and the fb_info must
// stay at the start of fbgen_info.
pm2_device* dev(fbgen_info* g) { return reinterpret_cast<pm2_device*>(g); }
pm2_device* dev(fb_info* i) { return reinterpret_cast<pm2_device*>(i); }

// The inverse of pm2_to_path_units, apart from the remainder lost there. At 24 bits on the wide
// path, 1024 pixels are 384 units, and 384 * 8 / 3 gives 1024 again.
u32 from_path_units(u32 value, u32 depth, bool wide) {
    switch (depth) {
    case 8: return value << (2 + wide);
    case 16: return value << (1 + wide);
    case 24: return (value << (2 + wide)) / 3;
    case 32: return wide ? value << 1 : value;
    default: return value;
    }
}

// Returns 0 with a complete record, or -EINVAL with out untouched, because the work is done in a
// local copy.
int pm2_decode_var(const fb_var_info* var, void* out, fbgen_info* g) {
    pm2_device* d = dev(g);
    pm2_params p{};
    p.width = (var->virtual_x + 7) & ~7u;
    p.height = var->virtual_y;
    // Rounds up to whole bytes, so 15 bits become 16. A request for 0 bits stays 0 and is refused
    // below.
    p.depth = (var->bits_per_pixel + 7) & ~7u;
    if (p.depth > 32) p.depth = 32;
    // True when the pixel path is 64 bits wide; 8 bits on chip type 0 uses the 32-bit path. It
    // sets the unit of all horizontal timings.
    bool wide = p.depth > 8 || d->chip_type == 1;
    u32 xres = (var->res_x + 31) & ~31u;
    // Bounding these first keeps the sums below from wrapping.
    if (var->res_x > 2048 || var->offset_x > 2048 || var->offset_y > 2048 || var->res_y > 2048) return -EINVAL;
    // The virtual screen grows when needed to contain the visible window at its offset.
    if (p.width < xres + var->offset_x) p.width = xres + var->offset_x;
    if (p.height < var->res_y + var->offset_y) p.height = var->res_y + var->offset_y;
    // The line's memory layout comes from the virtual width's code as well; no code, no mode.
    if (!pm2_partial_products(xres) || !pm2_partial_products((p.width + 31) & ~31u) || p.width > 2047 || var->res_y < 200 || p.height < 200 || p.height > 2047)
        return -EINVAL;
    // The product is taken in 64 bits and compared with the memory size: 1600x1200 at 32 bits
    // needs 7680000 bytes and fits in 8 MB.
    if (p.depth == 0 || u64(p.width) * p.height * p.depth / 8 > d->fb_size) return -EINVAL;
    // A pixel clock of 0 would divide by zero.
    if (!var->pixel_clock) return -EINVAL;
    // Picoseconds per pixel become kHz: 39721 gives 25175. The shortest period that passes the
    // limit below is 4348, which gives 229990.
    p.pixclock = 1000000000u / var->pixel_clock;
    if (p.pixclock == 0 || p.pixclock > 230000) return -EINVAL;
    // Timings large enough to wrap the 32-bit sums are no mode.
    if (var->margin_left > 0xffff || var->margin_right > 0xffff || var->hsync_length > 0xffff ||
        var->margin_upper > 0xffff || var->margin_lower > 0xffff || var->vsync_length > 0xffff)
        return -EINVAL;
    // Without this, vsend would be 0 - 1 and wrap.
    if (var->margin_lower + var->vsync_length == 0) return -EINVAL;
    u32 depth = p.depth;
    // Positions count from the end of the visible part: right margin, sync, left margin, then the
    // picture. 640 pixels at 8 bits on the 32-bit path with right 24, sync 96 and left 40 give
    // hsstart 6, hsend 30, hbend 40 and htotal 160 + 40 - 1 = 199.
    p.hsstart = pm2_to_path_units(var->margin_right, depth, wide);
    p.hsend = p.hsstart + pm2_to_path_units(var->hsync_length, depth, wide);
    p.hbend = p.hsend + pm2_to_path_units(var->margin_left, depth, wide);
    p.htotal = pm2_to_path_units(xres, depth, wide) + p.hbend - 1;
    // Vertical values are in lines: 480 lines with lower 11, sync 2 and upper 32 give vsstart 10,
    // vsend 12, vbend 45 and vtotal 524. A lower margin of 0 is held at 0 instead of wrapping.
    p.vsstart = var->margin_lower ? var->margin_lower - 1 : 0;
    p.vsend = var->margin_lower + var->vsync_length - 1;
    p.vbend = var->margin_lower + var->vsync_length + var->margin_upper;
    p.vtotal = var->res_y + p.vbend - 1;
    // The stride and base use eight-byte units at every depth, whatever the width of the pixel
    // path.
    p.stride = pm2_to_path_units(p.width, depth, true);
    // The chip steps lines by the stride, as panning does: the window's base counts whole lines.
    p.base = pm2_to_path_units(var->offset_y * p.width + var->offset_x, depth, true);
    if (wide) p.video |= PM2F_DATA_64;
    p.video |= var->sync & 1 << 1 ? PM2F_HSYNC_HIGH : PM2F_HSYNC_LOW;
    p.video |= var->sync & 1 << 2 ? PM2F_VSYNC_HIGH : PM2F_VSYNC_LOW;
    if ((var->vmode & FB_VMODE_MASK) == FB_VMODE_INTERLACED) return -EINVAL;
    if ((var->vmode & FB_VMODE_MASK) == FB_VMODE_DOUBLE) p.video |= PM2F_LINE_DOUBLE;
    // The enable bit is part of the record, so a request for any other activation gives a record
    // with the display off.
    if ((var->activate & FB_ACTIVATE_MASK) == FB_ACTIVATE_NOW) p.video |= PM2F_VIDEO_ENABLE;
    memcpy(out, &p, sizeof p);
    return 0;
}

// Rebuilds the mode from the running sums by taking differences, so values come back rounded to
// whole path units.
int pm2_encode_var(fb_var_info* var, const void* in, fbgen_info*) {
    pm2_params p;
    memcpy(&p, in, sizeof p);
    fb_var_info v{};
    v.virtual_x = p.width;
    v.virtual_y = p.height;
    bool wide = p.video & PM2F_DATA_64;
    u32 res_x = p.htotal + 1 - p.hbend, right = p.hsstart, hsync = p.hsend - p.hsstart, left = p.hbend - p.hsend;
    // One unit of the 64-bit path holds twice the pixels; the switch below then scales from 32-bit
    // words to pixels.
    if (wide) res_x <<= 1, right <<= 1, hsync <<= 1, left <<= 1;
    v.margin_lower = p.vsstart + 1;
    v.vsync_length = p.vsend - p.vsstart;
    v.margin_upper = p.vbend - p.vsend - 1;
    v.res_y = p.vtotal + 1 - p.vbend;
    v.bits_per_pixel = p.depth;
    switch (p.depth) {
    case 8:
        res_x *= 4, right *= 4, hsync *= 4, left *= 4;
        v.red.length = v.green.length = v.blue.length = 8;
        break;
    case 16:
        res_x *= 2, right *= 2, hsync *= 2, left *= 2;
        v.red = {11, 5, 0};
        v.green = {5, 6, 0};
        v.blue = {0, 5, 0};
        break;
    case 24:
        // A 32-bit word holds four thirds of a 24-bit pixel. The multiplication comes first, so
        // the division loses less.
        res_x = res_x * 4 / 3, right = right * 4 / 3, hsync = hsync * 4 / 3, left = left * 4 / 3;
        // Red lies in the lowest byte at 24 bits, the reverse of 32 bits. pm2_setcolreg packs its
        // colours in the same order, and the two must stay in step.
        v.blue = {16, 8, 0};
        v.green = {8, 8, 0};
        v.red = {0, 8, 0};
        break;
    case 32:
        v.red = {16, 8, 0};
        v.green = {8, 8, 0};
        v.blue = {0, 8, 0};
        v.transparency = {24, 8, 0};
        break;
    }
    v.res_x = res_x;
    v.margin_right = right;
    v.hsync_length = hsync;
    v.margin_left = left;
    // The base is one pixel count over whole lines, so the remainder by the width is the column
    // and the quotient the line. At 8 bits the column comes back as a multiple of 8.
    u32 base = from_path_units(p.base, p.depth, true);
    if (p.width) {
        v.offset_x = base % p.width;
        v.offset_y = base / p.width;
    }
    v.height_mm = v.width_mm = u32(-1);
    // kHz back to picoseconds: 25174 gives 39723. A zero clock is reported as 0, which avoids a
    // division by zero.
    v.pixel_clock = p.pixclock ? 1000000000u / p.pixclock : 0;
    if ((p.video & PM2F_HSYNC_MASK) == PM2F_HSYNC_HIGH) v.sync |= 1 << 1;
    if ((p.video & PM2F_VSYNC_MASK) == PM2F_VSYNC_HIGH) v.sync |= 1 << 2;
    if (p.video & PM2F_LINE_DOUBLE) v.vmode = FB_VMODE_DOUBLE;
    *var = v;
    return 0;
}

int pm2_encode_fix(fb_fix_info* fix, const void* in, fbgen_info* g) {
    pm2_device* d = dev(g);
    pm2_params p;
    memcpy(&p, in, sizeof p);
    strcpy(fix->id, "Permedia2");
    fix->mem_start = d->fb_phys;
    fix->mem_length = d->fb_size;
    fix->mmio_start = d->regs_phys;
    fix->mmio_length = 0x10000;
    fix->accel = 15;
    fix->type = FB_TYPE_PACKED_PIXELS;
    fix->visual = p.depth == 8 ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
    // The line length describes the mode on the chip, not the record passed in, and is 0 until a
    // mode has been programmed.
    fix->line_length = d->current_valid ? d->current.width * d->current.depth / 8 : 0;
    // Horizontal steps in whole eight-byte units: 8 pixels at 8 bits, 2 at 32 bits. At 24 bits, 8
    // pixels are the smallest count that fills whole units, 24 bytes.
    fix->xpan_step = u16(p.depth == 24 ? 8 : p.depth ? 64 / p.depth : 0);
    fix->ypan_step = 1;
    fix->ywrap_step = 0;
    return 0;
}

// Programs the memory or the pixel clock. On chip type 1 the pixel clock has its own search and
// registers, and the search gets half the frequency.
void set_clock(pm2_device* d, u32 khz, bool memory) {
    u8 m, n, p;
    if (d->chip_type == 1 && !memory) {
        pm2v_mnp(khz / 2, &m, &n, &p);
        pm2_out(d, PM2VR_RD_INDEX_HIGH, 2);
        pm2_ramdac(d, 1, m);
        pm2_ramdac(d, 2, n);
        pm2_ramdac(d, 3, p);
        // pm2_ramdac writes just the low index on this chip, so the high part must return to 0 for
        // the accesses that follow.
        pm2_out(d, PM2VR_RD_INDEX_HIGH, 0);
        return;
    }
    pm2_mnp(khz, &m, &n, &p);
    u32 base = memory ? 0x30 : 0x20;
    pm2_wait_fifo(d, 8);
    // The control register is first written without the divider, then m and n are loaded, and the
    // last write adds bit 8 and p.
    pm2_ramdac(d, base + 2, memory ? 6 : 0);
    pm2_ramdac(d, base, m);
    pm2_ramdac(d, base + 1, n);
    pm2_ramdac(d, base + 2, 8 | p);
    pm2_out(d, PM2R_RD_PALETTE_WRITE_ADDRESS, memory ? 0x33 : 0x29);
    // Waits for the status bit, but goes on after 256 reads even if it does not appear.
    for (int i = 0; i < 256; i++)
        if (pm2_in(d, PM2R_RD_INDEXED_DATA) & 0x10) break;
}

// Writes a whole record to the chip. It does not check the record or update d->current; both are
// the caller's part.
void program_screen(pm2_device* d, const pm2_params& p) {
    if (d->chip_type == 1) pm2_out(d, PM2VR_RD_INDEX_HIGH, 0);
    // The same rounding as in pm2_decode_var, so a decoded mode has a code here.
    u32 pp = pm2_partial_products((p.width + 31) & ~31u);
    pm2_wait_fifo(d, 50);
    pm2_out(d, PM2R_APERTURE_ONE, p.depth == 16 ? 2 : p.depth == 32 ? 1 : 0);
    pm2_out(d, PM2R_APERTURE_TWO, 1);
    pm2_ramdac(d, 0x40, p.depth == 8 ? 0 : 0x10);
    // Settings by depth: c is for the RAMDAC of chip type 0, s and f are for that of type 1, and t
    // goes into the texture format on both.
    u32 c = 0x20, s = 0, f = 0x0e, t = 0;
    switch (p.depth) {
    case 8: pm2_out(d, PM2R_FB_READ_PIXEL, 0); break;
    case 16: pm2_out(d, PM2R_FB_READ_PIXEL, 1), c = 0x86, s = 1, f = 0x70, t = 0x80000; break;
    case 24: pm2_out(d, PM2R_FB_READ_PIXEL, 4), c = 0x89, s = 4, f = 0x20, t = 0x200000; break;
    case 32: pm2_out(d, PM2R_FB_READ_PIXEL, 2), c = 0x88, s = 2, f = 0x20, t = 0x100000; break;
    }
    pm2_out(d, PM2R_SCREEN_SIZE, p.height << 16 | p.width);
    pm2_out(d, PM2R_SCISSOR_MODE, 2);
    pm2_out(d, PM2R_FB_WRITE_MODE, 1);
    pm2_out(d, PM2R_FB_READ_MODE, pp);
    pm2_out(d, PM2R_LB_READ_MODE, pp);
    pm2_out(d, PM2R_TEXTURE_MAP_FORMAT, t | pp);
    pm2_out(d, PM2R_H_TOTAL, p.htotal);
    pm2_out(d, PM2R_HS_START, p.hsstart);
    pm2_out(d, PM2R_HS_END, p.hsend);
    pm2_out(d, PM2R_HG_END, p.hbend);
    pm2_out(d, PM2R_HB_END, p.hbend);
    pm2_out(d, PM2R_V_TOTAL, p.vtotal);
    pm2_out(d, PM2R_VS_START, p.vsstart);
    pm2_out(d, PM2R_VS_END, p.vsend);
    pm2_out(d, PM2R_VB_END, p.vbend);
    pm2_out(d, PM2R_SCREEN_STRIDE, p.stride);
    pm2_out(d, PM2R_SCREEN_BASE, p.base);
    bool hsync_low = (p.video & PM2F_HSYNC_MASK) == PM2F_HSYNC_LOW;
    if (d->chip_type == 1) {
        pm2_ramdac(d, 3, s);
        pm2_ramdac(d, 4, f);
        pm2_ramdac(d, 1, hsync_low ? 5 : 0);
        pm2_ramdac(d, 0, 1);
    } else {
        pm2_ramdac(d, 0x18, c | 0x30);
        pm2_ramdac(d, 0x1e, hsync_low ? 0x0e : 0x02);
    }
    // Video control comes after the timings and the RAMDAC format it depends on, and the pixel
    // clock is set last.
    pm2_out(d, PM2R_VIDEO_CONTROL, p.video);
    set_clock(d, p.pixclock, false);
}

// The first call also starts the display: it resets the chip and programs the mode that pm2fb_init
// left in d->current. Later calls just copy the record.
void pm2_get_par(void* out, fbgen_info* g) {
    pm2_device* d = dev(g);
    if (!d->current_valid) {
        pm2_params& p = d->current;
        if (pm2fb_opts.flags & PM2_OPTION_YPAN) {
            u32 line = p.width * p.depth / 8;
            // "ypan" stretches the virtual height to the lines that fit, up to the 2047 that
            // pm2_decode_var also allows: 8 MB holds 13107 lines of 640 bytes, so the height
            // becomes 2047.
            u32 fits = line ? d->fb_size / line : 0;
            if (fits > 2047) fits = 2047;
            if (fits > p.height) p.height = fits;
        }
        pm2fb_reset(d);
        program_screen(d, p);
        d->current_valid = true;
    }
    memcpy(out, &d->current, sizeof d->current);
}

void pm2_set_par(const void* in, fbgen_info* g) {
    pm2_device* d = dev(g);
    pm2_params p;
    memcpy(&p, in, sizeof p);
    if (d->current_valid) {
        // Taking over the new base first makes two records that differ just in their base compare
        // equal. Such a change then costs one register write instead of a full reprogramming.
        d->current.base = p.base;
        // mode_word counts too: it is 1 in a built-in mode and 0 in a decoded one, so the first
        // decoded mode after a built-in one is programmed in full.
        if (!memcmp(&d->current, &p, sizeof p)) {
            pm2_wait_fifo(d, 1);
            pm2_out(d, PM2R_SCREEN_BASE, p.base);
            return;
        }
    }
    program_screen(d, p);
    d->current = p;
    d->current_valid = true;
}

// Returns 1 for an index above 255. Multiplying by 257 spreads 8 bits over 16, so 0xff becomes
// 0xffff.
int pm2_getcolreg(unsigned index, unsigned* red, unsigned* green, unsigned* blue, unsigned* transp, fb_info* info) {
    if (index > 255) return 1;
    const pm2_palette_entry& e = dev(info)->palette[index];
    *red = e.red * 257u;
    *green = e.green * 257u;
    *blue = e.blue * 257u;
    *transp = e.transp * 257u;
    return 0;
}

int pm2_setcolreg(unsigned index, unsigned red, unsigned green, unsigned blue, unsigned transp, fb_info* info) {
    pm2_device* d = dev(info);
    if (index > 255) return 1;
    u32 depth = d->current.depth;
    red &= 0xffff, green &= 0xffff, blue &= 0xffff, transp &= 0xffff;
    // The first 16 entries are the text colours, kept as ready pixels of the current depth. After
    // a change of depth they must be set again, since nothing here converts the old ones.
    if (index < 16) {
        switch (depth) {
        case 16:
            // Packs 5, 6 and 5 bits: full red gives 0xf800 and full green 0x07e0. Both arrays are
            // filled because fills read colours and the character drawing reads colours16.
            d->colours[index] = d->colours16[index] = u16((red & 0xf800) | ((green & 0xfc00) >> 5) | (blue >> 11));
            break;
        case 24: d->colours[index] = (blue >> 8) << 16 | (green & 0xff00) | (red >> 8); break;
        case 32: d->colours[index] = (transp >> 8) << 24 | (red >> 8) << 16 | (green & 0xff00) | (blue >> 8); break;
        }
    }
    // Kept at every depth, since pm2_getcolreg and the 24-bit fill test read it.
    d->palette[index] = {u8(transp >> 8), u8(red >> 8), u8(green >> 8), u8(blue >> 8)};
    // At 8 bits the RAMDAC looks pixels up by index, so the entry goes to the chip as well.
    if (depth == 8) {
        pm2_wait_fifo(d, 4);
        pm2_out(d, PM2R_RD_PALETTE_WRITE_ADDRESS, index);
        pm2_out(d, PM2R_RD_PALETTE_DATA, red >> 8);
        pm2_out(d, PM2R_RD_PALETTE_DATA, green >> 8);
        pm2_out(d, PM2R_RD_PALETTE_DATA, blue >> 8);
    }
    return 0;
}

int pm2_pan_display(const fb_var_info* var, fbgen_info* g) {
    pm2_device* d = dev(g);
    if (!d->current_valid) return -EINVAL;
    // The generic layer checked the window against the console's mode; the hardware's own
    // geometry bounds the base too.
    if (u64(var->offset_y) * d->current.width + var->offset_x > u64(d->current.width) * d->current.height)
        return -EINVAL;
    d->current.base = pm2_to_path_units(var->offset_y * d->current.width + var->offset_x, d->current.depth, true);
    pm2_wait_fifo(d, 1);
    pm2_out(d, PM2R_SCREEN_BASE, d->current.base);
    return 0;
}

int pm2_blank(int level, fbgen_info* g) {
    pm2_device* d = dev(g);
    if (!d->current_valid) return 1;
    // Bits taken out for each level: 1 drops the display enable, 2 the vsync field, 3 the hsync
    // field and 4 both sync fields.
    static constexpr u32 cleared[5] = {0, 0x1, 0x62, 0x1a, 0x7a};
    // The stored value stays unchanged, so level 0 brings the picture back by writing it again.
    u32 video = d->current.video;
    if (level >= 1 && level <= 4) video &= ~cleared[level];
    pm2_wait_fifo(d, 1);
    pm2_out(d, PM2R_VIDEO_CONTROL, video);
    return 0;
}

void pm2_set_disp(const void* in, display* disp, fbgen_info* g) {
    pm2_device* d = dev(g);
    pm2_params p;
    memcpy(&p, in, sizeof p);
    // With interrupts off, console output from an interrupt cannot meet the new drawing functions
    // with the old colour table.
    irq_save_guard masked;
    disp->screen_base = d->fb_virt;
    switch (p.depth) {
    case 8: disp->dispsw = &pm2_cfb8; break;
    case 16: disp->dispsw_data = d->colours16, disp->dispsw = &pm2_cfb16; break;
    case 24: disp->dispsw_data = d->colours, disp->dispsw = &pm2_cfb24; break;
    case 32: disp->dispsw_data = d->colours, disp->dispsw = &pm2_cfb32; break;
    default: disp->dispsw = &fbcon_dummy; break;
    }
}

// Has nothing to find, because pm2fb_init has already run the board's own detection.
int pm2_detect() { return 0; }

}  // namespace

extern "C" {

// A result of 0 means that the width is not in the table; no listed width has that code.
u32 pm2_partial_products(u32 width) {
    for (auto& r : partial_products)
        if (r.width == width) return r.code;
    return 0;
}

// Converts pixels to 32-bit units, or to 64-bit units when wide, and rounds down. At 8 bits 640
// pixels are 160 units or, when wide, 80.
u32 pm2_to_path_units(u32 value, u32 depth, bool wide) {
    switch (depth) {
    case 8: return value >> (2 + wide);
    case 16: return value >> (1 + wide);
    case 24: return (value * 3) >> (2 + wide);
    case 32: return wide ? value >> 1 : value;
    default: return value;
    }
}

// Tries every m and n whose undivided frequency lies between 150 and 300 MHz, then halves it up to
// four times. For 83000 kHz it finds m 58, n 5, p 1: 14318 * 58 / 5 = 166088, halved to 83044. The
// strict comparison keeps this over the equal m 116, n 10.
void pm2_mnp(u32 clk, u8* mm, u8* nn, u8* pp) {
    u32 best = 100000;
    *mm = *nn = *pp = 0;
    for (u32 n = 2; n <= 14; n++)
        for (u32 m = 2; m <= 255; m++) {
            u32 f = REFERENCE_KHZ * m / n;
            if (f < 150000 || f > 300000) continue;
            for (u32 p = 0; p <= 4; p++, f >>= 1) {
                u32 diff = clk > f ? clk - f : f - clk;
                if (diff < best) {
                    best = diff;
                    *mm = u8(m), *nn = u8(n), *pp = u8(p);
                }
            }
        }
}

// Here n multiplies and m divides, the opposite of pm2_mnp. If no combination comes within 1000
// kHz, all three results stay 0.
void pm2v_mnp(u32 clk, u8* mm, u8* nn, u8* pp) {
    u32 best = 1000;
    *mm = *nn = *pp = 0;
    for (u32 n = 1; n <= 255; n++)
        for (u32 m = 1; m <= 255; m++)
            for (u32 p = 0; p <= 1; p++) {
                u32 f = REFERENCE_KHZ * n / (m << (p + 1));
                // True when f lies closer to clk than the best so far. After an exact hit best is
                // 0 and no later candidate can pass, so the first one stays.
                if (clk > f - best && clk < f + best) {
                    best = clk > f ? clk - f : f - clk;
                    *mm = u8(m), *nn = u8(n), *pp = u8(p);
                }
            }
}

// Brings the chip to a known state with a black palette and no mode, so program_screen and the
// colours must follow before there is a picture.
void pm2fb_reset(pm2_device* d) {
    if (d->chip_type == 1) pm2_out(d, PM2VR_RD_INDEX_HIGH, 0);
    pm2_out(d, PM2R_RESET_STATUS, 0);
    // The top bit stays set while the reset runs, and no other register is touched before it
    // clears.
    while (pm2_in(d, PM2R_RESET_STATUS) & 0x80000000u) {}
    pm2fb_board_init(d);
    pm2_wait_fifo(d, 50);
    pm2_out(d, PM2R_CHIP_CONFIG, pm2_in(d, PM2R_CHIP_CONFIG) & ~6u);
    pm2_out(d, PM2R_BYPASS_WRITE_MASK, 0xffffffff);
    pm2_out(d, PM2R_FB_WRITE_MASK, 0xffffffff);
    pm2_out(d, PM2R_FIFO_CONTROL, 0);
    pm2_out(d, PM2R_FILTER_MODE, 0x400);
    pm2_out(d, PM2R_APERTURE_ONE, 0);
    pm2_out(d, PM2R_APERTURE_TWO, 0);
    pm2_out(d, 0x80a0, 0);
    pm2_out(d, 0x9300, 0x40000);
    static constexpr u16 zero_first[] = {0x8888, 0x88c8, 0x8880, 0x8890, 0x8a88, 0x8a90, 0x81c8, 0x8ab0, 0x88b8};
    static constexpr u16 zero_then[] = {0x8ad0, 0x8818, 0x81a0, 0x89a0, 0x8988, 0x8380, 0x8670, 0x8678,
                                        0x8f00, 0x87e0, 0x8680, 0x8690, 0x8810, 0x8828, 0x8c08, 0x8180};
    for (u16 r : zero_first) pm2_out(d, r, 0);
    pm2_out(d, 0x8820, 0xffffffff);
    pm2_out(d, 0x8ac0, 0xffffffff);
    // The second group of writes waits for FIFO room of its own.
    pm2_wait_fifo(d, 50);
    for (u16 r : zero_then) pm2_out(d, r, 0);
    if (d->chip_type == 1) {
        pm2_ramdac(d, 0, 1);
    } else {
        pm2_ramdac(d, 0x19, 0);
        pm2_ramdac(d, 0x06, 0);
        pm2_ramdac(d, 0x1e, 0x02);
    }
    for (u32 i = 0x40; i <= 0x44; i++) pm2_ramdac(d, i, 0);
    pm2_out(d, PM2R_RD_PALETTE_WRITE_ADDRESS, 0);
    // Three writes for each of the 256 entries, starting from address 0.
    for (int i = 0; i < 256 * 3; i++) pm2_out(d, PM2R_RD_PALETTE_DATA, 0);
    // A memory clock of 0 leaves the chip's own setting alone.
    if (d->memclock) set_clock(d, d->memclock, true);
}

constinit const fbgen_hw_switch pm2fb_hw = {
    .detect = pm2_detect,
    .encode_fix = pm2_encode_fix,
    .decode_var = pm2_decode_var,
    .encode_var = pm2_encode_var,
    .get_par = pm2_get_par,
    .set_par = pm2_set_par,
    .getcolreg = pm2_getcolreg,
    .setcolreg = pm2_setcolreg,
    .pan_display = pm2_pan_display,
    .blank = pm2_blank,
    .set_disp = pm2_set_disp,
};

}  // extern "C"
