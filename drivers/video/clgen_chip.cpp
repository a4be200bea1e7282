// Cirrus Logic chips: modes to CRT, sequencer, graphics and attribute register values, the
// clock synthesiser, panning, blanking, the colour lookup table and the blitter under the
// console.
#include "clgen.h"
#include <tavek/fbcon.h>
#include <tavek/console_struct.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>

extern "C" {

// The callbacks below share one clgen_info. clgen_decode_var checks a request and computes a
// clgen_par without touching the chip, clgen_set_par writes that to the registers and keeps it as
// loaded_par, and panning, colour loading and the blitter then take depth and line length from
// loaded_par. A mode therefore has to be loaded before those are used.
constinit clgen_info clgen_device = {};

constinit const clgen_board_row clgen_board_info[9] = {
    {BT_NONE, "", 0, false, false, false, 0, 0, 0, 0, 0, 0},
    {BT_SD64, "CL SD64", 140000, true, true, true, 0xf0, 0xf0, 0x00, 0xf1, 0x00, 0x20},
    {BT_PICCOLO, "CL Piccolo", 90000, true, true, false, 0x80, 0x80, 0x00, 0x81, 0x00, 0x22},
    {BT_PICASSO, "CL Picasso", 90000, true, true, false, 0x20, 0x20, 0x00, 0x21, 0x00, 0x22},
    {BT_SPECTRUM, "CL Spectrum", 90000, true, true, false, 0x80, 0x80, 0x00, 0x81, 0x00, 0x22},
    {BT_PICASSO4, "CL Picasso4", 140000, true, false, true, 0x20, 0x20, 0x00, 0x21, 0x00, 0},
    {BT_ALPINE, "CL Alpine", 110000, true, true, true, 0xa0, 0xa1, 0xa7, 0xa1, 0xa7, 0x1c},
    {BT_GD5480, "CL GD5480", 90000, true, true, true, 0x10, 0x11, 0x00, 0x11, 0x00, 0x1c},
    {BT_LAGUNA, "CL Laguna", 135100, false, false, true, 0, 0, 0, 0, 0, 0},
};

}

namespace {

// Both casts hold only while the generic structure sits at the very start of clgen_info; a field
// placed before it would shift every access made through dev.
clgen_info* dev(fbgen_info* g) { return reinterpret_cast<clgen_info*>(g); }
clgen_info* dev(fb_info* i) { return reinterpret_cast<clgen_info*>(i); }

// Ordered from largest to smallest because the search takes the first entry that fits; the
// negative pair ends it.
constexpr struct { s32 x, y; } virtual_sizes[] = {{1600, 1280}, {1280, 1024}, {1024, 768}, {800, 600}, {640, 480}, {-1, -1}};

// Only logs the failure and returns, so the caller still has to test the pointer itself.
void assert_arg(const void* p, const char* what, const char* fn, int line) {
    if (!p) printk("Assertion failed! %s,%s,%s,line=%d\n", what, "clgenfb", fn, line);
}

// Works on a local copy and writes to out in the last step, so a refused mode leaves both the
// caller's var and out unchanged.
int clgen_decode_var(const fb_var_info* var, void* out, fbgen_info* g) {
    assert_arg(var, "var != NULL", __func__, __LINE__);
    assert_arg(out, "par != NULL", __func__, __LINE__);
    assert_arg(g, "info != NULL", __func__, __LINE__);
    if (!var || !out || !g) return -EINVAL;
    clgen_info* c = dev(g);
    clgen_par p{};
    p.var = *var;
    fb_var_info& v = p.var;
    // Bytes per pixel in quarters: 1 bit per pixel uses a quarter byte.
    u32 quarters;
    // bpp keeps the depth as requested, for the tests and the message, while v.bits_per_pixel is
    // rounded up to one the chip code handles: 15 becomes 16 with 8 quarters, or 2 bytes. 0 and 17
    // to 24 end in the refusal.
    u32 bpp = v.bits_per_pixel;
    if (bpp == 1) quarters = 1;
    else if (bpp >= 2 && bpp <= 8) v.bits_per_pixel = 8, quarters = 4;
    else if (bpp >= 9 && bpp <= 16) v.bits_per_pixel = 16, quarters = 8;
    else if (bpp >= 25 && bpp <= 32) v.bits_per_pixel = 32, quarters = 16;
    else {
        // 24 bits has no row offset of its own in the chip code: refused with the rest.
        printk("clgen: mode %dx%dx%d rejected...color depth not supported.\n", v.res_x, v.res_y, bpp);
        return -EINVAL;
    }
    if (v.res_x > 4096 || v.res_y > 4096 || u64(v.res_x) * quarters / 4 * v.res_y > c->size) {
        printk("clgen: mode %dx%dx%d rejected...resolution too high to fit into video memory!\n", v.res_x,
               v.res_y, v.bits_per_pixel);
        return -EINVAL;
    }
    // Both virtual sizes at -1 ask the driver to choose. An entry is taken only if it needs less
    // than half the memory: with 4 MB at 16 bits, 1600x1280 and 1280x1024 need more than 2097152
    // bytes, so 1024x768 with 1572864 is chosen. The choice must still pass the checks that
    // follow, including being no smaller than the visible size.
    if (v.virtual_x == u32(-1) && v.virtual_y == u32(-1)) {
        printk("clgen: using maximum available virtual resolution\n");
        int i = 0;
        while (virtual_sizes[i].x >= 0 &&
               u64(virtual_sizes[i].x) * quarters / 4 * u32(virtual_sizes[i].y) >= c->size / 2)
            i++;
        if (virtual_sizes[i].x < 0) {
            printk("clgen: could not find a virtual resolution that fits into video memory!!\n");
            return -EINVAL;
        }
        v.virtual_x = u32(virtual_sizes[i].x);
        v.virtual_y = u32(virtual_sizes[i].y);
        printk("clgen: virtual resolution set to maximum of %dx%d\n", v.virtual_x, v.virtual_y);
    }
    // A virtual screen past the memory would let the console draw and the start address
    // point beyond it; one smaller than the visible one is no screen at all.
    if (v.virtual_x < v.res_x || v.virtual_y < v.res_y || v.virtual_x > 4096 || v.virtual_y > 8192 ||
        u64(v.virtual_x) * quarters / 4 * v.virtual_y > c->size)
        return -EINVAL;
    // The row offset has nine bits (CR13 and CR1B bit 4): a wider line would load a wrapped one.
    u32 row_offset = v.bits_per_pixel == 1    ? v.virtual_x / 16
                     : v.bits_per_pixel == 8  ? v.virtual_x / 8
                     : v.bits_per_pixel == 16 ? v.virtual_x / 4
                                              : v.virtual_x / 2;
    // The offset counts 8-byte units at 8 bits and above. At 32 bits a width of 1023 gives 511 and
    // passes, while 1024 gives 512 and is refused. clgen_set_par repeats the same divisions, so
    // the two must change together.
    if (row_offset > 0x1ff) return -EINVAL;
    // The unsigned subtractions cannot wrap, because a virtual size below the visible one was
    // refused above. With equal sizes there is no room to pan and the offset becomes 0.
    if (v.offset_x > v.virtual_x - v.res_x) v.offset_x = v.virtual_x - v.res_x ? v.virtual_x - v.res_x - 1 : 0;
    if (v.offset_y > v.virtual_y - v.res_y) v.offset_y = v.virtual_y - v.res_y ? v.virtual_y - v.res_y - 1 : 0;
    switch (v.bits_per_pixel) {
    case 1:
        p.line_length = s32(v.virtual_x / 8);
        p.visual = FB_VISUAL_MONO10;
        break;
    case 8:
        p.line_length = s32(v.virtual_x);
        p.visual = FB_VISUAL_PSEUDOCOLOR;
        // Six bits per colour match the values clgen_setcolreg sends to the lookup table.
        v.red = v.green = v.blue = {0, 6, 0};
        break;
    case 16:
        p.line_length = s32(v.virtual_x * 2);
        p.visual = FB_VISUAL_DIRECTCOLOR;
        // The 5-5-5 layout here has to agree with the way clgen_setcolreg packs console colours
        // for 16 bits.
        v.red = {10, 5, 0};
        v.green = {5, 5, 0};
        v.blue = {0, 5, 0};
        break;
    default:
        p.line_length = s32(v.virtual_x * 4);
        p.visual = FB_VISUAL_DIRECTCOLOR;
        v.red = {16, 8, 0};
        v.green = {8, 8, 0};
        v.blue = {0, 8, 0};
        break;
    }
    v.transparency = {0, 0, 0};
    v.red.msb_right = v.green.msb_right = v.blue.msb_right = 0;
    p.type = FB_TYPE_PACKED_PIXELS;
    // Must come before the division below, which would otherwise divide by zero.
    if (!v.pixel_clock) return -EINVAL;
    // The pixel clock is a period in picoseconds, so the quotient is in kHz: 39722 ps gives 25174
    // kHz.
    p.clock_khz = s32(1000000000u / v.pixel_clock);
    long maxclock = clgen_board_info[c->btype].maxclock;
    // Two boards accept a clock above their limit by switching to clock_mux, which halves the
    // horizontal timings further down and selects other register values in clgen_set_par. On the
    // other boards the mode is refused.
    if (p.clock_khz > maxclock) {
        if (c->btype == BT_ALPINE || c->btype == BT_GD5480) {
            p.clock_mux = 1;
        } else {
            printk(KERN_WARNING "clgen: ERROR: Frequency greater than maxclock (%ld kHz)\n", maxclock);
            return -EINVAL;
        }
    }
    long best, nom, den, div, mdiv;
    clgen_bestclock(p.clock_khz, &best, &nom, &den, &div, maxclock);
    // clock_khz now becomes the frequency the synthesiser can really produce, and the memory clock
    // on the next line is derived from that rather than from the request.
    p.clock_khz = s32(best), p.nom = s32(nom), p.den = s32(den), p.div = s32(div);
    p.mclk = s32(clgen_get_mclk(p.clock_khz, int(v.bits_per_pixel), &mdiv));
    p.div_mclk = s32(mdiv);
    // Caps each timing so that the signed sums and doublings below stay far from overflow.
    if (v.margin_left > 4096 || v.margin_right > 4096 || v.hsync_length > 4096 || v.margin_upper > 4096 ||
        v.margin_lower > 4096 || v.vsync_length > 4096)
        return -EINVAL;
    s32 xres = s32(v.res_x), right = s32(v.margin_right), hsync = s32(v.hsync_length), left = s32(v.margin_left);
    s32 yres = s32(v.res_y), lower = s32(v.margin_lower), vsync = s32(v.vsync_length), upper = s32(v.margin_upper);
    // Doubled modes scan each line twice, so the vertical timings are counted in scan lines;
    // interlaced ones count the lines of one field, rounded up.
    if (v.vmode & FB_VMODE_DOUBLE) {
        yres *= 2, lower *= 2, vsync *= 2, upper *= 2;
    } else if (v.vmode & FB_VMODE_INTERLACED) {
        yres = (yres + 1) / 2, lower = (lower + 1) / 2, vsync = (vsync + 1) / 2, upper = (upper + 1) / 2;
    }
    // Horizontal values are in characters of 8 pixels, with the fixed biases of the VGA registers.
    // For 640 visible, 16 right, 96 sync and 48 left, htotal is 800, giving h_total 95, h_disp_end
    // 79, h_blank_start 80, h_blank_end 100, h_sync_start 83 and h_sync_end 95.
    s32 htotal = xres + right + hsync + left;
    p.h_res = xres;
    p.h_total = htotal / 8 - 5;
    p.h_disp_end = xres / 8 - 1;
    p.h_blank_start = xres / 8;
    p.h_blank_end = htotal / 8;
    p.h_sync_start = (xres + right) / 8 + 1;
    p.h_sync_end = (xres + right + hsync) / 8 + 1;
    p.v_res = yres;
    // With 480 lines, lower 10, sync 2 and upper 33, v_total is 523, v_disp_end 479, v_sync_start
    // 489 and v_sync_end 491.
    p.v_total = yres + lower + vsync + upper - 2;
    p.v_disp_end = yres - 1;
    p.v_blank_start = yres;
    p.v_blank_end = p.v_total;
    p.v_sync_start = yres + lower - 1;
    p.v_sync_end = yres + lower + vsync - 1;
    // Goes with the CR17 value 0xc7 that clgen_set_par writes for the same heights, which makes
    // the vertical counter advance every second line. Changing one threshold without the other
    // would give a wrong frame height.
    if (p.v_res >= 1024) p.v_total /= 2, p.v_disp_end /= 2, p.v_sync_start /= 2, p.v_sync_end /= 2;
    if (p.clock_mux) p.h_total /= 2, p.h_disp_end /= 2, p.h_sync_start /= 2, p.h_sync_end /= 2;
    // The test sees the height after doubling or halving: 640 doubled lines reach 1280 and are
    // refused, 1280 interlaced lines count as 640 and pass.
    if (p.v_res >= 1280) {
        printk(KERN_WARNING "clgen: ERROR: VerticalTotal >= 1280; special treatment required! (TODO)\n");
        return -EINVAL;
    }
    memcpy(out, &p, sizeof p);
    return 0;
}

int clgen_encode_var(fb_var_info* var, const void* in, fbgen_info*) {
    memcpy(var, &static_cast<const clgen_par*>(in)->var, sizeof *var);
    return 0;
}

// Both the address reported to user space and the console's screen base add this offset, so the
// two views of the screen agree. It is 1 MB at 16 bits, 2 MB from 24 bits up and 0 otherwise.
u32 gd5480_offset(const clgen_info* c, u32 bpp) {
    if (c->btype != BT_GD5480) return 0;
    return bpp == 16 ? 0x100000 : bpp >= 24 ? 0x200000 : 0;
}

int clgen_encode_fix(fb_fix_info* fix, const void* in, fbgen_info* g) {
    clgen_info* c = dev(g);
    const clgen_par* p = static_cast<const clgen_par*>(in);
    *fix = fb_fix_info{};
    strcpy(fix->id, "CLgen");
    fix->mem_start = c->screen_mem_phys + gd5480_offset(c, p->var.bits_per_pixel);
    fix->mem_length = p->var.bits_per_pixel == 1 ? c->size / 4 : c->size;
    fix->type = u32(p->type);
    fix->visual = u32(p->visual);
    fix->line_length = u32(p->line_length);
    fix->xpan_step = 1;
    fix->ypan_step = 1;
    return 0;
}

// Returns the mode last loaded by clgen_set_par; the registers are not read back.
void clgen_get_par(void* out, fbgen_info* g) { memcpy(out, &dev(g)->loaded_par, sizeof(clgen_par)); }

// div comes from clgen_get_mclk: 2 sets the low bit of SR1E, 1 clears it, and 0 leaves it as it
// was. A nonzero div also sets bit 0x40 beside the six-bit value in SR1F.
void clgen_set_mclk(clgen_info* c, int value, int div) {
    if (div == 2) vga_sr(c, 0x1e, u8(vga_rsr(c, 0x1e) | 1));
    else if (div == 1) vga_sr(c, 0x1e, u8(vga_rsr(c, 0x1e) & ~1));
    vga_sr(c, 0x1f, u8(div ? 0x40 | (value & 0x3f) : value & 0x3f));
}

// The attribute port takes index and data in turn through one address. If CR24 shows that it is
// waiting for data, writing back the value just read completes that pair, so that 0x33 is taken as
// an index. 0x33 is register 0x13 plus bit 0x20, which connects the display to the palette again.
void attr_on(clgen_info* c) {
    if (vga_rcr(c, 0x24) & 0x80) clgen_write_port(c, VGA_ATT_W, clgen_read_port(c, VGA_ATT_R));
    clgen_write_port(c, VGA_ATT_W, 0x33);
    clgen_write_port(c, VGA_ATT_W, 0x00);
}

int clgen_pan_display(const fb_var_info* var, fbgen_info* g);

// Expects a clgen_par filled by clgen_decode_var and checks no timings itself. Timings go in
// first, then clock, depth-dependent registers and attributes; the start address comes last,
// through clgen_pan_display.
void clgen_set_par(const void* in, fbgen_info* g) {
    clgen_info* c = dev(g);
    clgen_par p;
    memcpy(&p, in, sizeof p);
    const int bt = c->btype;
    const clgen_board_row& row = clgen_board_info[bt >= 0 && bt <= BT_LAGUNA ? bt : 0];
    bool interlaced = p.var.vmode & FB_VMODE_INTERLACED, dbl = p.var.vmode & FB_VMODE_DOUBLE;
    // Bit 7 of CR11 write-protects CR00 to CR07, so it has to be cleared before any of the timings
    // below can take effect. The later write to CR11 leaves it clear.
    vga_cr(c, 0x11, 0x20);
    vga_cr(c, 0x00, u8(p.h_total));
    vga_cr(c, 0x01, u8(p.h_disp_end));
    vga_cr(c, 0x02, u8(p.h_blank_start));
    // The end of horizontal blanking is spread over three registers: bits 0 to 4 here, bit 5 in
    // bit 7 of CR05, bits 6 and 7 in CR1A. An end of 100 (0x64) gives 0x84 here, sets 0x80 in CR05
    // and 0x10 in CR1A.
    vga_cr(c, 0x03, u8(128 + p.h_blank_end % 32));
    vga_cr(c, 0x04, u8(p.h_sync_start));
    vga_cr(c, 0x05, u8(p.h_sync_end % 32 + (p.h_blank_end & 0x20 ? 0x80 : 0)));
    vga_cr(c, 0x06, u8(p.v_total));
    // Collects bits 8 and 9 of the vertical values, whose own registers hold only eight bits. The
    // initial 0x10, 0x40 in CR09 and 0xff in CR18 put the line compare at 1023, out of the way of
    // a split screen. For the 480-line timings traced in clgen_decode_var the result is 0x3e.
    u8 cr07 = 0x10;
    if (p.v_total & 0x100) cr07 |= 0x01;
    if (p.v_disp_end & 0x100) cr07 |= 0x02;
    if (p.v_sync_start & 0x100) cr07 |= 0x04;
    if (p.v_blank_start & 0x100) cr07 |= 0x08;
    if (p.v_total & 0x200) cr07 |= 0x20;
    if (p.v_disp_end & 0x200) cr07 |= 0x40;
    if (p.v_sync_start & 0x200) cr07 |= 0x80;
    vga_cr(c, 0x07, cr07);
    vga_cr(c, 0x09, u8(0x40 | (p.v_blank_start & 0x200 ? 0x20 : 0) | (dbl ? 0x80 : 0)));
    vga_cr(c, 0x10, u8(p.v_sync_start));
    vga_cr(c, 0x11, u8(p.v_sync_end % 16 + 0x60));
    vga_cr(c, 0x12, u8(p.v_disp_end));
    vga_cr(c, 0x15, u8(p.v_blank_start));
    vga_cr(c, 0x16, u8(p.v_blank_end));
    vga_cr(c, 0x18, 0xff);
    u8 cr1a = interlaced ? 1 : 0;
    if (p.h_blank_end & 0x40) cr1a |= 0x10;
    if (p.h_blank_end & 0x80) cr1a |= 0x20;
    if (p.v_blank_end & 0x100) cr1a |= 0x40;
    if (p.v_blank_end & 0x200) cr1a |= 0x80;
    vga_cr(c, 0x1a, cr1a);

    vga_sr(c, 0x0b, u8(p.nom));
    // Denominator in the upper bits, halving flag in bit 0: den 20 with div 1 gives 41.
    // clgen_bestclock keeps den at 31 or less, so the sum stays below 64.
    u8 sr1b = u8(p.den * 2 + (p.div ? 1 : 0));
    if (bt == BT_SD64 || bt == BT_ALPINE || bt == BT_GD5480) sr1b |= 0x80;
    vga_sr(c, 0x1b, sr1b);

    vga_cr(c, 0x17, p.v_res > 1023 ? 0xc7 : 0xc3);
    vga_cr(c, 0x19, u8(interlaced ? p.h_total / 2 : 0));
    vga_sr(c, 0x03, 0);
    clgen_write_port(c, VGA_MIS_W, u8(0x03 | (p.var.sync & 1 ? 0x40 : 0) | (p.var.sync & 2 ? 0x80 : 0)));
    vga_cr(c, 0x08, 0);
    vga_cr(c, 0x0a, 0);
    vga_cr(c, 0x0b, 0x1f);

    bool mux = p.clock_mux;
    u32 row_offset = 0;
    // Outside this range row has fallen back to entry 0, whose values must not reach SR07, hence
    // the warning instead of a write.
    bool known = bt >= BT_SD64 && bt <= BT_LAGUNA;
    switch (p.var.bits_per_pixel) {
    case 1:
        vga_gr(c, 0x05, 0);
        if (!known) printk(KERN_WARNING "clgen: unknown Board\n");
        else if (bt == BT_LAGUNA) vga_sr(c, 0x07, u8(vga_rsr(c, 0x07) & ~1));
        else vga_sr(c, 0x07, mux ? row.sr07_1bpp_mux : row.sr07_1bpp);
        if (bt == BT_SD64) vga_sr(c, 0x1f, 0x1a);
        else if (bt == BT_PICCOLO || bt == BT_SPECTRUM) vga_sr(c, 0x1f, 0x22), vga_sr(c, 0x0f, 0xb0);
        else if (bt == BT_PICASSO) vga_sr(c, 0x1f, 0x22), vga_sr(c, 0x0f, 0xd0);
        // The mask is ANDed with each pixel value, so only lookup entries 0 and 1 can be reached.
        clgen_write_port(c, VGA_PEL_MSK, 0x01);
        clgen_write_hidden_dac(c, mux ? 0x4a : 0);
        vga_sr(c, 0x04, 0x06);
        // Enables writes to plane 0 alone; the packed depths below write 0xff to open all planes.
        vga_sr(c, 0x02, 0x01);
        row_offset = p.var.virtual_x / 16;
        break;
    case 8:
        if (!known) printk(KERN_WARNING "clgen: unknown Board\n");
        else if (bt == BT_LAGUNA) vga_sr(c, 0x07, u8(vga_rsr(c, 0x07) | 1));
        else vga_sr(c, 0x07, mux ? row.sr07_8bpp_mux : row.sr07_8bpp);
        if (bt == BT_SD64) vga_sr(c, 0x1f, 0x1d);
        else if (bt == BT_PICCOLO || bt == BT_PICASSO || bt == BT_SPECTRUM) vga_sr(c, 0x1f, 0x22), vga_sr(c, 0x0f, 0xb0);
        else if (bt == BT_PICASSO4) vga_sr(c, 0x0f, 0xb8);
        else if (bt == BT_ALPINE) clgen_set_mclk(c, p.mclk, p.div_mclk);
        vga_gr(c, 0x05, 0x40);
        clgen_write_port(c, VGA_PEL_MSK, 0xff);
        clgen_write_hidden_dac(c, mux ? 0x4a : 0);
        vga_sr(c, 0x04, 0x0a);
        vga_sr(c, 0x02, 0xff);
        row_offset = p.var.virtual_x / 8;
        break;
    case 16:
    case 32: {
        bool deep = p.var.bits_per_pixel == 32;
        switch (bt) {
        case BT_SD64: vga_sr(c, 0x07, deep ? 0xf9 : 0xf7), vga_sr(c, 0x1f, 0x1e); break;
        case BT_PICCOLO:
        case BT_SPECTRUM: vga_sr(c, 0x07, deep ? 0x85 : 0x87), vga_sr(c, 0x0f, 0xb0), vga_sr(c, 0x1f, 0x22); break;
        case BT_PICASSO: vga_sr(c, 0x07, deep ? 0x25 : 0x27), vga_sr(c, 0x0f, 0xb0), vga_sr(c, 0x1f, 0x22); break;
        case BT_PICASSO4: vga_sr(c, 0x07, deep ? 0x25 : 0x27); break;
        case BT_ALPINE:
            vga_sr(c, 0x07, deep ? 0xa9 : p.h_res > 1023 ? 0xa7 : 0xa3);
            clgen_set_mclk(c, p.mclk, p.div_mclk);
            break;
        case BT_GD5480: vga_sr(c, 0x07, deep ? 0x19 : 0x17); break;
        case BT_LAGUNA: vga_sr(c, 0x07, u8(vga_rsr(c, 0x07) & ~1)); break;
        default: printk(deep ? KERN_WARNING "clgen: unknown Board\n" : KERN_WARNING "CLGEN: unknown Board\n"); break;
        }
        vga_gr(c, 0x05, 0x40);
        clgen_write_port(c, VGA_PEL_MSK, 0xff);
        clgen_write_hidden_dac(c, deep ? 0xc5 : 0xa0);
        vga_sr(c, 0x04, 0x0a);
        vga_sr(c, 0x02, 0xff);
        // The chip counts the line in 8-byte units, as at the other depths: a quarter of the
        // width would scan 32-bit lines at half their length.
        row_offset = deep ? p.var.virtual_x / 2 : p.var.virtual_x / 4;
        break;
    }
    default:
        printk(KERN_ERR "clgen: What's this?? requested color depth == %d.\n", p.var.bits_per_pixel);
        break;
    }
    // The low eight bits go here and bit 8 into bit 4 of CR1B. A 1600-pixel line at 16 bits gives
    // 400 (0x190), so CR13 gets 0x90 and CR1B 0x32.
    vga_cr(c, 0x13, u8(row_offset));
    vga_cr(c, 0x1b, u8(0x22 | (row_offset & 0x100 ? 0x10 : 0)));
    if (bt == BT_SD64 || bt == BT_PICASSO4 || bt == BT_ALPINE || bt == BT_GD5480) vga_cr(c, 0x1d, 0);
    vga_cr(c, 0x0e, 0);
    vga_cr(c, 0x0f, 0);
    vga_cr(c, 0x14, 0);
    vga_ar(c, 0x10, 0x01);
    vga_ar(c, 0x11, 0x00);
    vga_ar(c, 0x12, 0x0f);
    vga_ar(c, 0x33, 0x00);
    vga_ar(c, 0x14, 0x00);
    // Attribute writes whose index lacks bit 0x20 cut the display off from the palette, so this
    // has to follow them.
    attr_on(c);
    // Stops at 4 because GR05 was already set for the depth in the switch above.
    for (u8 i = 0; i <= 4; i++) vga_gr(c, i, 0);
    vga_gr(c, 0x06, 0x01);
    vga_gr(c, 0x07, 0x0f);
    vga_gr(c, 0x08, 0xff);
    vga_sr(c, 0x12, 0);
    vga_sr(c, 0x01, 0x01);
    // Must precede the pan call, which takes line length, depth and visible height from
    // loaded_par.
    c->loaded_par = p;
    clgen_pan_display(&p.var, g);
}

// Only the two offsets are taken from var; the rest comes from the loaded mode. A refused position
// changes neither loaded_par nor the registers.
int clgen_pan_display(const fb_var_info* var, fbgen_info* g) {
    clgen_info* c = dev(g);
    clgen_par& p = c->loaded_par;
    // The start address must keep the visible window inside the video memory.
    if (u64(var->offset_y) * u32(p.line_length) + u64(var->offset_x) * p.var.bits_per_pixel / 8 +
            u64(p.line_length) * p.var.res_y > c->size)
        return -EINVAL;
    p.var.offset_x = var->offset_x;
    p.var.offset_y = var->offset_y;
    u32 bpp = p.var.bits_per_pixel;
    // The range check above limits this to the memory size, so 32 bits are enough.
    u32 start = var->offset_y * u32(p.line_length) + var->offset_x * bpp / 8;
    if (bpp != 1) start /= 4;
    vga_cr(c, 0x0d, u8(start));
    vga_cr(c, 0x0c, u8(start >> 8));
    // The mask clears only the three start address bits. Bit 4, the top of the row offset written
    // by clgen_set_par, has to survive panning.
    u8 cr1b = u8(vga_rcr(c, 0x1b) & 0xf2);
    if (start & 0x10000) cr1b |= 0x01;
    if (start & 0x20000) cr1b |= 0x04;
    if (start & 0x40000) cr1b |= 0x08;
    vga_cr(c, 0x1b, cr1b);
    if (clgen_board_info[c->btype].scrn_start_bit19) vga_cr(c, 0x1d, start & 0x80000 ? 0x80 : 0);
    // The start address reaches whole bytes only, so the remaining pixels go to the panning
    // register: offset 13 is byte 1 plus 5 pixels.
    if (bpp == 1) vga_ar(c, 0x33, u8(var->offset_x & 7));
    return 0;
}

// The level now in force, which clgen_blank needs to know what to undo. It is one variable for the
// whole driver, not a field of clgen_info.
constinit int clgen_blank_mode = 0;

int clgen_blank(int mode, fbgen_info* g) {
    clgen_info* c = dev(g);
    if (mode == clgen_blank_mode) return 0;
    // An unknown level is refused before the present one is undone.
    if (mode < 0 || mode > 4) return 1;
    // The old level is undone before the new one is set, because level 1 uses SR01 and levels 2 to
    // 4 use GR0E. Going from 1 to 4 first clears 0x20 in SR01, then writes 0x06, the bits of
    // levels 2 and 3 together.
    switch (clgen_blank_mode) {
    case 0: break;
    case 1: vga_sr(c, 0x01, u8(vga_rsr(c, 0x01) & ~0x20)); break;
    case 2:
    case 3:
    case 4: vga_gr(c, 0x0e, 0); break;
    default: return 1;
    }
    switch (mode) {
    case 0: break;
    case 1: vga_sr(c, 0x01, u8(vga_rsr(c, 0x01) | 0x20)); break;
    case 2: vga_gr(c, 0x0e, 0x04); break;
    case 3: vga_gr(c, 0x0e, 0x02); break;
    case 4: vga_gr(c, 0x0e, 0x06); break;
    default: return 1;
    }
    clgen_blank_mode = mode;
    return 0;
}

// Answers from palette_copy, not from the chip. Multiplying by 257 repeats the byte in both
// halves, so 0xff becomes 0xffff and 0x80 becomes 0x8080.
int clgen_getcolreg(unsigned index, unsigned* red, unsigned* green, unsigned* blue, unsigned* transp, fb_info* info) {
    if (index > 255) return 1;
    const clgen_palette_entry& e = dev(info)->palette_copy[index];
    *red = e.red * 257u;
    *green = e.green * 257u;
    *blue = e.blue * 257u;
    *transp = 0;
    return 0;
}

int clgen_setcolreg(unsigned index, unsigned red, unsigned green, unsigned blue, unsigned, fb_info* info) {
    clgen_info* c = dev(info);
    if (index > 255) return -EINVAL;
    red &= 0xffff, green &= 0xffff, blue &= 0xffff;
    const fb_var_info& v = c->loaded_par.var;
    // The shift by 10 reduces 16 bits to the table's 6, so 0xffff becomes 63. At the other depths
    // the hardware table is left alone.
    if (v.bits_per_pixel == 8) clgen_write_dac(c, index, u8(red >> 10), u8(green >> 10), u8(blue >> 10));
    // The high byte, so that a colour reads back as it was written.
    c->palette_copy[index] = {u8(red >> 8), u8(green >> 8), u8(blue >> 8), 0};
    // The console uses 16 colours, kept here as ready pixel values for the drawing routines that
    // clgen_set_disp connects. At 16 bits full red is 0x7c00, full green 0x03e0 and full blue
    // 0x001f.
    if (index < 16) {
        switch (v.bits_per_pixel) {
        case 16:
            c->console_colours[index] = c->console_colours16[index] =
                u16(((red & 0xf800) >> 1) | ((green & 0xf800) >> 6) | ((blue & 0xf800) >> 11));
            break;
        case 24: c->console_colours[index] = red << v.red.offset | green << v.green.offset | blue << v.blue.offset; break;
        case 32: c->console_colours[index] = (red & 0xff00) << 8 | (green & 0xff00) | (blue & 0xff00) >> 8; break;
        }
    }
    return 0;
}

// Reports success without probing anything.
int clgen_detect() { return 0; }

// Bit 0 of accel_flags chooses between the blitter-backed switches and the plain frame buffer
// ones. 24 bits has only the plain one, and a depth without a case, such as 1 bit, gets the dummy
// console.
void clgen_set_disp(const void* in, display* disp, fbgen_info* g) {
    clgen_info* c = dev(g);
    const clgen_par* p = static_cast<const clgen_par*>(in);
    u32 bpp = p->var.bits_per_pixel;
    bool accel = p->var.accel_flags & 1;
    printk("Cirrus Logic video mode: ");
    disp->screen_base = c->screen_mem + gd5480_offset(c, bpp);
    switch (bpp) {
    case 8:
        printk("8 bit color depth\n");
        disp->dispsw = accel ? &clgen_switch_8 : &fbcon_cfb8;
        break;
    case 16:
        printk("16 bit color depth\n");
        disp->dispsw = accel ? &clgen_switch_16 : &fbcon_cfb16;
        // The 16-bit routines read a table of 16-bit entries, while the 24 and 32-bit cases use
        // the wider console_colours.
        disp->dispsw_data = c->console_colours16;
        break;
    case 24:
        printk("24 bit color depth\n");
        disp->dispsw = &fbcon_cfb24;
        disp->dispsw_data = c->console_colours;
        break;
    case 32:
        printk("32 bit color depth\n");
        disp->dispsw = accel ? &clgen_switch_32 : &fbcon_cfb32;
        disp->dispsw_data = c->console_colours;
        break;
    default:
        printk("unsupported color depth\n");
        disp->dispsw = &fbcon_dummy;
        disp->dispsw_data = nullptr;
        break;
    }
}

// Spins without a time limit while the busy bit is set. Both blit functions call it before loading
// registers, because they return without waiting for their own operation to finish.
void blit_wait(clgen_info* c) {
    while (vga_rgr(c, 0x31) & 0x08) {}
}

// Width and pitch are in bytes, height in lines. The chip takes width and height less one, so 640
// is written as 639 (0x27f); a zero would wrap to the largest value, which is why both callers
// return early on it.
void blit_common(clgen_info* c, u32 width, u32 height, u32 pitch, u32 dest) {
    vga_gr(c, 0x24, u8(pitch)), vga_gr(c, 0x25, u8(pitch >> 8));
    vga_gr(c, 0x26, u8(pitch)), vga_gr(c, 0x27, u8(pitch >> 8));
    vga_gr(c, 0x20, u8(width - 1)), vga_gr(c, 0x21, u8((width - 1) >> 8));
    vga_gr(c, 0x22, u8(height - 1)), vga_gr(c, 0x23, u8((height - 1) >> 8));
    vga_gr(c, 0x28, u8(dest)), vga_gr(c, 0x29, u8(dest >> 8)), vga_gr(c, 0x2a, u8(dest >> 16));
}

void blit_copy(clgen_info* c, u32 sx, u32 sy, u32 dx, u32 dy, u32 width, u32 height, u32 line) {
    if (!width || !height) return;
    // Overlapping areas must not be overwritten before they are read. When the destination lies
    // after the source, the copy starts at the last byte and runs down. Moving 464 lines of 640
    // bytes down by 16 at pitch 1024 starts with src 474751 and dst 491135.
    bool backward = sy < dy || (sy == dy && sx < dx);
    u32 src = sy * line + sx, dst = dy * line + dx;
    if (backward) {
        src += (height - 1) * line + (width - 1);
        dst += (height - 1) * line + (width - 1);
    }
    blit_wait(c);
    blit_common(c, width, height, line, dst);
    vga_gr(c, 0x2c, u8(src)), vga_gr(c, 0x2d, u8(src >> 8)), vga_gr(c, 0x2e, u8(src >> 16));
    vga_gr(c, 0x30, backward ? 0x01 : 0x00);
    vga_gr(c, 0x32, 0x0d);
    // This write starts the operation, so every other blitter register has to be loaded before it.
    vga_gr(c, 0x31, 0x02);
}

void blit_fill(clgen_info* c, u32 x, u32 y, u32 width, u32 height, u8 colour, u32 line) {
    if (!width || !height) return;
    blit_wait(c);
    blit_common(c, width, height, line, y * line + x);
    vga_gr(c, 0x2c, 0), vga_gr(c, 0x2d, 0), vga_gr(c, 0x2e, 0);
    // The fill is a pattern expanded into two colours. Giving both the same value makes the area
    // solid whatever the pattern holds.
    vga_gr(c, 0x00, colour), vga_gr(c, 0x01, colour);
    u8 mode = 0xc0;
    if (c->loaded_par.var.bits_per_pixel == 16) {
        vga_gr(c, 0x10, colour), vga_gr(c, 0x11, colour);
        mode = 0xd0;
    } else if (c->loaded_par.var.bits_per_pixel == 32) {
        for (u8 r = 0x10; r <= 0x13; r++) vga_gr(c, r, colour);
        vga_gr(c, 0x14, 0), vga_gr(c, 0x15, 0);
        mode = 0xf0;
    }
    vga_gr(c, 0x30, mode);
    vga_gr(c, 0x32, 0x0d);
    vga_gr(c, 0x31, 0x02);
}

u32 byte_scale(const display* p) { return p->var.bits_per_pixel / 8; }

void clgen_bmove(display* p, int sy, int sx, int dy, int dx, int height, int width) {
    clgen_info* c = dev(p->fb);
    u32 s = byte_scale(p), fw = p->font_width, fh = p->font_height;
    // The blitter wants bytes across and lines down, not character cells: with an 8-pixel font at
    // 16 bits, column 10 becomes byte 160.
    blit_copy(c, u16(u32(sx) * fw * s), u32(sy) * fh, u16(u32(dx) * fw * s), u32(dy) * fh, u16(u32(width) * fw * s),
              u32(height) * fh, u32(c->loaded_par.line_length));
}

void clgen_clear(virtual_console* vc, display* p, int sy, int sx, int height, int width) {
    clgen_info* c = dev(p->fb);
    u32 s = byte_scale(p), fw = p->font_width, fh = p->font_height;
    // The background is four bits of the erase character, at the position given by bg_shift;
    // without a console it is 0.
    u8 bg = vc ? u8((vc->vc_video_erase_char >> p->bg_shift) & 0x0f) : 0;
    blit_fill(c, u16(u32(sx) * fw * s), u32(sy) * fh, u16(u32(width) * fw * s), u32(height) * fh, bg,
              u32(c->loaded_par.line_length));
}

}  // namespace

extern "C" {

// The Picasso has these two lookup table ports 0xfff higher; clgen_read_port applies the same
// shift. The barrier keeps register accesses in program order, on which index and data pairs
// depend.
void clgen_write_port(clgen_info* c, u32 port, u8 v) {
    if (c->btype == BT_PICASSO && (port == VGA_PEL_IR || port == VGA_PEL_D)) port += 0xfff;
    c->regs[port] = v;
    io_barrier();
}

u8 clgen_read_port(clgen_info* c, u32 port) {
    if (c->btype == BT_PICASSO && (port == VGA_PEL_IR || port == VGA_PEL_D)) port += 0xfff;
    u8 v = reinterpret_cast<volatile u8*>(c->regs)[port];
    io_barrier();
    return v;
}

void clgen_write_dac(clgen_info* c, unsigned index, u8 r, u8 g, u8 b) {
    clgen_write_port(c, VGA_PEL_IW, u8(index));
    // The table takes three data writes after the index. These four boards expect red first, the
    // others blue first.
    if (c->btype == BT_PICASSO || c->btype == BT_PICASSO4 || c->btype == BT_ALPINE || c->btype == BT_GD5480) {
        clgen_write_port(c, VGA_PEL_D, r);
        clgen_write_port(c, VGA_PEL_D, g);
        clgen_write_port(c, VGA_PEL_D, b);
    } else {
        clgen_write_port(c, VGA_PEL_D, b);
        clgen_write_port(c, VGA_PEL_D, g);
        clgen_write_port(c, VGA_PEL_D, r);
    }
}

// Four reads of the pixel mask in a row make the next write to that address reach the hidden
// register, so no other port access may be put between them. The Picasso also needs a read of
// another port before and after, and ends with its pixel mask set to 0xff.
void clgen_write_hidden_dac(clgen_info* c, u8 v) {
    bool picasso = c->btype == BT_PICASSO;
    if (picasso) {
        clgen_write_port(c, VGA_PEL_MSK, 0);
        udelay(200);
        clgen_read_port(c, VGA_PEL_IW);
        udelay(200);
    }
    for (int i = 0; i < 4; i++) {
        clgen_read_port(c, VGA_PEL_MSK);
        udelay(200);
    }
    clgen_write_port(c, VGA_PEL_MSK, v);
    udelay(200);
    if (picasso) {
        clgen_read_port(c, VGA_PEL_IW);
        udelay(200);
        clgen_write_port(c, VGA_PEL_MSK, 0xff);
        udelay(200);
    }
}

// Searches 14318 * n / d kHz, from the 14.318 MHz reference, for the value nearest to freq after
// limiting it to 8000..maxfreq. A tie keeps the smaller n, since only a strictly closer candidate
// replaces the best.
void clgen_bestclock(long freq, long* best, long* nom, long* den, long* div, long maxfreq) {
    if (freq < 8000) freq = 8000;
    if (freq > maxfreq) freq = maxfreq;
    *best = 0;
    *nom = *den = *div = 0;
    for (long n = 32; n < 128; n++) {
        // For each n only the divisors just below and above the exact quotient can be nearest. For
        // 25175 kHz and n 51 they are 29 and 30, giving 25179 and 24340 kHz.
        long tries[2] = {143181 * n / (10 * freq), (143181 * n + 10 * freq - 1) / (10 * freq)};
        for (long d : tries) {
            if (d < 7 || d > 63) continue;
            // Divisors above 31 are stored as half with div set, so odd ones cannot be expressed:
            // 45 is tried as 44 and stored as 22.
            if (d > 31) d &= ~1L;
            long h = 14318 * n / d;
            long dist = h > freq ? h - freq : freq - h, was = *best > freq ? *best - freq : freq - *best;
            if (dist < was) {
                *best = h;
                *nom = n;
                if (d > 31) *den = d / 2, *div = 1;
                else *den = d, *div = 0;
            }
        }
    }
}

long clgen_get_mclk(long freq, int bpp, long* div) {
    // Memory clock in kHz: bytes per pixel times half the pixel clock, plus a fifth. 16 bits at
    // 65000 kHz gives 78000. At 1 bit the integer division yields 0 and the 50000 floor applies.
    long m = (bpp / 8) * freq / 2 * 12 / 10;
    if (m < 50000) m = 50000;
    // Converts to units of 14318 / 8 kHz, rounded to nearest by doubling, adding one and halving:
    // 50000 gives 55, then 56 / 2 = 28.
    long value = ((m * 16) / 14318 + 1) / 2;
    *div = freq >= 24751 && freq <= 25249 ? 2 : freq >= 49501 && freq <= 50499 ? 1 : 0;
    return value;
}

// Only moving and clearing go to the blitter; characters are still drawn by the generic routines
// for each depth.
#define CLGEN_SWITCH(depth)                                                                           \
    constinit display_switch clgen_switch_##depth = {                                                 \
        .setup = fbcon_cfb##depth##_setup, .bmove = clgen_bmove, .clear = clgen_clear,                \
        .putc = fbcon_cfb##depth##_putc, .putcs = fbcon_cfb##depth##_putcs,                           \
        .revc = fbcon_cfb##depth##_revc, .cursor = nullptr, .set_font = nullptr,                      \
        .clear_margins = fbcon_cfb##depth##_clear_margins, .fontwidth_mask = 0x8888,                  \
    };
CLGEN_SWITCH(8)
CLGEN_SWITCH(16)
CLGEN_SWITCH(32)

constinit const fbgen_hw_switch clgen_hw = {
    .detect = clgen_detect,
    .encode_fix = clgen_encode_fix,
    .decode_var = clgen_decode_var,
    .encode_var = clgen_encode_var,
    .get_par = clgen_get_par,
    .set_par = clgen_set_par,
    .getcolreg = clgen_getcolreg,
    .setcolreg = clgen_setcolreg,
    .pan_display = clgen_pan_display,
    .blank = clgen_blank,
    .set_disp = clgen_set_disp,
};

}  // extern "C"
