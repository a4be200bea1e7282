// The Amiga chip-set frame buffer's modes: a requested screen checked against the chip set and
// turned into chip parameters, the way back for reporting, and the fb_ops entries over them.
#include "amifb.h"
#include <tavek/fbcon.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <amiga/amigahw.h>

namespace {

// These three tables turn small indexes into register bits. The first two are indexed by the clock
// shift, 0 to 2, that ami_decode_var picks, and the third by amifb_cs.max_fmode. The order of the
// entries must therefore match that of amifb_cs.pixclock.
constexpr u16 bplpixmode[3] = {0x0040, 0x8000, 0x0000};
constexpr u16 sprpixmode[3] = {0x00c0, 0x0080, 0x0040};
constexpr u16 bplfetchmode[3] = {0x0000, 0x0001, 0x0003};

// Sizes and timings above this are refused before any arithmetic on them.
constexpr u32 AMI_LIMIT = 0x10000;

bool aga() { return amifb_cs.kind == AMI_CHIPSET_AGA; }
bool ocs() { return amifb_cs.kind == AMI_CHIPSET_OCS; }

int fail(const char* why) {
    printk(KERN_DEBUG "%s: %s\n", "ami_decode_var", why);
    return -EINVAL;
}

// The width is rounded up to a whole number of fetch units before it becomes bytes, so each row
// starts on a fetch boundary. With max_fmode 2 the unit is 64 pixels: 640 is already a multiple
// and gives 80 bytes, while 650 grows to 704 and gives 88.
u32 line_bytes(u32 vxres) { return u32(ami_up(int(vxres), 16 << amifb_cs.max_fmode)) / 8; }

}

extern "C" {

// Any number outside the console range, -1 included, yields the driver's own display, so the
// result is never null.
display* amifb_display_of(int con) {
    return con >= 0 && con < FB_CONSOLES ? &fb_display[con] : &amifb_disp;
}

int ami_decode_var(const fb_var_info* var, ami_params* par) {
    const fb_var_info& v = *var;
    // The limit keeps the later int arithmetic from overflowing: four terms of at most 65536 add
    // up to 262144, and shifted left by 2 that is still only 1048576.
    if (v.res_x > AMI_LIMIT || v.res_y > AMI_LIMIT || v.virtual_x > AMI_LIMIT || v.virtual_y > AMI_LIMIT ||
        v.margin_left > AMI_LIMIT || v.margin_right > AMI_LIMIT || v.margin_upper > AMI_LIMIT ||
        v.margin_lower > AMI_LIMIT || v.hsync_length > AMI_LIMIT || v.vsync_length > AMI_LIMIT)
        return fail("invalid size");
    ami_params p = {};
    // Takes the first clock whose table entry is not below the requested value. A request larger
    // than all three entries leaves clk at 3 and is refused, so clk is a valid index from here on.
    unsigned clk = 0;
    while (clk < 3 && v.pixel_clock > amifb_cs.pixclock[clk]) clk++;
    if (clk > 2) return fail("pixclock too high");
    p.clk_shift = u16(clk);

    // Small requests are raised, not refused: a visible size below 64 becomes 64, and a virtual
    // size smaller than the visible one becomes equal to it. A request of all zeros thus means
    // 64x64.
    int xres = int(v.res_x) < 64 ? 64 : int(v.res_x), yres = int(v.res_y) < 64 ? 64 : int(v.res_y);
    int vxres = int(v.virtual_x) < xres ? xres : int(v.virtual_x);
    int vyres = int(v.virtual_y) < yres ? yres : int(v.virtual_y);

    u32 bpp = v.bits_per_pixel;
    if (v.nonstandard == 0) {
        if (!bpp) bpp = 1;
        if (bpp > amifb_cs.max_depth[clk]) {
            // Depth is lowered only when the driver is set to do so and this clock has a nonzero
            // limit; otherwise a request that is too deep fails.
            if (amifb_cs.round_down_bpp && amifb_cs.max_depth[clk]) bpp = amifb_cs.max_depth[clk];
            else return fail("invalid bpp");
        }
    } else if (v.nonstandard == 1) {
        // This mode exists in two depths. Requests up to 6 become 6, while 7 and 8 become 8 and
        // need AGA; anything deeper is refused.
        if (bpp < 6) bpp = 6;
        if (bpp != 6) {
            if (bpp < 8) bpp = 8;
            if (bpp != 8 || !aga()) return fail("invalid bpp for ham mode");
        }
    } else {
        return fail("unknown nonstd mode");
    }
    p.bpp = u16(bpp);

    // Smooth panning is assumed possible here, and the fetch tests further down take the bit away
    // again when the line has no room for it.
    p.vmode = v.vmode | AMI_VMODE_SMOOTH_XPAN;
    switch (v.vmode & FB_VMODE_MASK) {
    case FB_VMODE_NONINTERLACED: p.line_shift = 1; break;
    case FB_VMODE_INTERLACED: p.line_shift = 0; break;
    case FB_VMODE_DOUBLE:
        if (!aga()) return fail("double mode only possible with aga");
        p.line_shift = 2;
        break;
    default: return fail("unknown video mode");
    }
    int ls = p.line_shift;
    int left = int(v.margin_left), right = int(v.margin_right), upper = int(v.margin_upper),
        lower = int(v.margin_lower), hsync = int(v.hsync_length), vsync = int(v.vsync_length);
    // The line total is cut down to a multiple of 8 and the frame total raised to an even number.
    // An interlaced frame of 625 lines becomes 626; a plain one of 312 lines becomes 624.
    int htotal = ((left + xres + right + hsync) << clk) & ~7;
    int vtotal = (((upper + yres + lower + vsync) << ls) + 1) & ~1;
    u16 bplcon3 = aga() ? sprpixmode[clk] : 0;
    u16 beamcon0 = 0;
    int ws = xres << clk, hs = yres << ls;
    int diwstrt_h, diwstop_h, diwstrt_v, diwstop_v;
    int hsstrt = 0, hsstop = 0, vsstrt = 0, vsstop = 0, hbstrt = 0, hbstop = 0, vbstrt = 0, vbstop = 0,
        hcenter = 0;

    // Broadcast timing: the totals are fixed by the television standard and the window is placed
    // back from the end of line and frame. Example at clock shift 1 with margins 112 and 80, width
    // 640 and sync 76: htotal is 1816, diwstop_h is 1816 - (4 << 1) = 1808 and diwstrt_h is 1808 -
    // 1280 = 528.
    if (v.sync & 16) {
        diwstop_h = htotal - ((right - hsync) << clk);
        // AGA can place the window finely enough to carry the low two bits of the sync length in
        // diwstop_h, and ami_encode_var adds them back to its hsync_length. Other chip sets get a
        // stop aligned to 4.
        if (aga()) diwstop_h += hsync & 3;
        else diwstop_h &= ~3;
        diwstrt_h = diwstop_h - ws;
        diwstop_v = vtotal - ((lower - vsync) << ls);
        diwstrt_v = diwstop_v - hs;
        // A margin smaller than its sync pulse pushes the stop past the total. Horizontally up to
        // 7 units are tolerated, vertically none.
        if (diwstop_h >= htotal + 8) return fail("invalid diwstop_h");
        if (diwstop_v > vtotal) return fail("invalid diwstop_v");
        if (!ocs()) {
            hsstrt = 160, hsstop = 320, vsstrt = 30, vsstop = 34;
        }
        bool hires_agnus = amiga_hw_present & (AGNUS_HR_PAL | AGNUS_HR_NTSC);
        // The frame height tells the two standards apart: 625 interlaced lines give 626 and 525
        // give 526, on either side of 575. An OCS machine without the switchable Agnus accepts
        // only the standard matching its own vertical blank rate.
        if (vtotal > 575) {
            if (htotal != 1816) return fail("htotal invalid for pal");
            if (diwstrt_h < 360) return fail("diwstrt_h too low for pal");
            if (diwstrt_v < 48) return fail("diwstrt_v too low for pal");
            if (!ocs()) {
                beamcon0 = 0x0020;
                bplcon3 |= 0x0020;
            } else if (hires_agnus) {
                beamcon0 = 0x0020;
                hsstop = 1;
            } else if (amiga_vblank_rate() != 50) {
                return fail("pal not supported by this chipset");
            }
        } else {
            if (htotal != 1816) return fail("htotal invalid for ntsc");
            if (diwstrt_h < 360) return fail("diwstrt_h too low for ntsc");
            if (diwstrt_v < 40) return fail("diwstrt_v too low for ntsc");
            if (!ocs()) {
                beamcon0 = 0;
                bplcon3 |= 0x0020;
            } else if (hires_agnus) {
                beamcon0 = 0;
                hsstop = 1;
            } else if (amiga_vblank_rate() != 60) {
                return fail("ntsc not supported by this chipset");
            }
        }
        // OCS window registers lack the top position bits, so start and stop must fall in the
        // ranges the chip implies. A window from 528 to 1808 across and 88 to 600 down passes.
        if (ocs() && (diwstrt_h >= 1024 || diwstop_h < 1024 || diwstrt_v >= 512 || diwstop_v < 256))
            return fail("invalid position for display on ocs");
    } else {
        if (ocs()) return fail("only broadcast modes possible for ocs");
        // Programmable timing counts the line from the end of the picture, so the right margin
        // comes first and then the sync pulse. AGA example at shift 0 with right 16, sync 96 and
        // total 800: sync runs from 16 to 112, and the window from 167 to 807.
        hsstrt = right << clk;
        hsstop = (right + hsync) << clk;
        diwstop_h = htotal - (hsstrt & 7) + 8 - (1 << clk);
        if (!aga()) diwstop_h = (diwstop_h & ~3) - 16;
        diwstrt_h = diwstop_h - ws;
        hbstop = diwstrt_h + 4;
        hbstrt = diwstop_h + 4;
        // Blanking may start beyond the end of the line and then wraps into the next one. In the
        // example above 807 + 4 = 811 is not below 808, so it becomes 11.
        if (hbstrt >= htotal + 8) hbstrt -= htotal;
        hcenter = hsstrt + htotal / 2;
        vsstrt = lower << ls;
        vsstop = (lower + vsync) << ls;
        diwstop_v = vtotal;
        if ((v.vmode & FB_VMODE_MASK) == FB_VMODE_INTERLACED) diwstop_v -= 2;
        diwstrt_v = diwstop_v - hs;
        vbstop = diwstrt_v - 2;
        vbstrt = diwstop_v - 2;
        if (vtotal > 2048) return fail("vtotal too high");
        if (htotal > 2048) return fail("htotal too high");
        bplcon3 |= 0x0001;
        // This value includes bit 0x0080, which neither broadcast setting has; ami_encode_var uses
        // that bit to tell which formulas to invert.
        beamcon0 = 0x5bb0;
        if (v.sync & 1) beamcon0 |= 0x0001;
        if (v.sync & 2) beamcon0 |= 0x0002;
        if (v.sync & 8) beamcon0 |= 0x0004;
    }

    // DMA fetch timing.
    int fconst = (16 << amifb_cs.max_fmode) << clk;
    int sconst = amifb_cs.max_fmode + clk <= 1 ? fconst : 64;
    int min_fstrt = int(amifb_cs.min_fstrt);
    if (ami_down(diwstrt_h - 4, fconst) - sconst < min_fstrt) return fail("fetch start too low");
    // Smooth panning needs data fetched earlier than a still picture does. Lacking that room costs
    // only the panning bit, whereas failing the plain test above refuses the mode.
    if (ami_down(diwstrt_h - fconst + (1 << clk) - 4, fconst) - sconst < min_fstrt) p.vmode &= ~AMI_VMODE_SMOOTH_XPAN;
    int maxfetchstop = (htotal - 80) & ~15;
    int base = ami_down(diwstrt_h - 4, fconst) - 64 - fconst;
    int phase = ((diwstrt_h - 4) & ~((1 << clk) - 1)) % fconst;
    // The C++ remainder is negative when the window starts before position 4, so it is brought
    // back into 0 to fconst - 1.
    if (phase < 0) phase += fconst;
    // With a start of 167, width 640, total 800 and fconst 64, base is 0 and phase 35. The rounded
    // 675 gives 704, within the limit of 720, so smooth panning survives.
    if (base + ami_up(ws + phase, fconst) > maxfetchstop) p.vmode &= ~AMI_VMODE_SMOOTH_XPAN;
    if (base + ami_up(ws, fconst) > maxfetchstop) return fail("fetch stop too high");
    int fsize;
    if (amifb_cs.max_fmode + clk <= 1) {
        int size = ami_up(ws + fconst - 1, 64);
        if (min_fstrt + size - 64 > maxfetchstop) p.vmode &= ~AMI_VMODE_SMOOTH_XPAN;
        size = ami_up(ws, 64);
        if (min_fstrt + size - 64 > maxfetchstop) return fail("fetch size too high");
        fsize = size - 64;
    } else {
        fsize = ami_up(ws, fconst) - fconst;
    }
    // Vertical wrap needs 64 units of spare line time per bit plane. With total 800 and fsize 576,
    // 160 units remain: two planes need 128 and keep the bit, three need 192 and lose it.
    if (htotal - fsize - 64 < int(p.bpp) * 64) p.vmode &= ~AMI_VMODE_YWRAP;

    // Memory.
    u32 l = line_bytes(u32(vxres));
    // The product needs 64 bits: 8192 bytes a row, 8 planes and 65536 rows make exactly 2^32,
    // which would wrap to 0 in 32 bits and pass the memory check.
    u64 need;
    if (amifb_cs.use_ilbm) {
        p.next_plane = l;
        p.next_line = l * p.bpp;
        need = u64(p.next_line) * u32(vyres);
    } else {
        p.next_line = l;
        p.next_plane = u32(vyres) * l;
        need = u64(p.next_plane) * p.bpp;
    }
    if (need > amifb_cs.videomemory_size) return fail("too few video mem");

    // Depth 8 has its own bit, because 8 << 12 would be 0x8000, the value bplpixmode already uses
    // for clock shift 1.
    p.bplcon0 = u16(0x0200 | bplpixmode[clk] | (ocs() ? 0 : 0x0001) | (p.bpp == 8 ? 0x0010 : p.bpp << 12));
    if (v.nonstandard == 1) p.bplcon0 |= 0x0800;
    if (v.sync & 4) p.bplcon0 |= 0x0002;
    if (aga()) p.fmode = bplfetchmode[amifb_cs.max_fmode];
    if (p.line_shift == 0) p.bplcon0 |= 0x0004;
    else if (p.line_shift == 2) p.fmode |= 0xc000;

    p.xres = u32(xres), p.yres = u32(yres), p.vxres = u32(vxres), p.vyres = u32(vyres);
    p.xoffset = 0, p.yoffset = 0;
    // Offsets are taken over only if the wrap bit survived the checks, since they mean different
    // things with and without it. A bad offset does not fail the mode; the screen just starts at
    // 0,0. Values of 2^31 and above turn negative as s32 and are dropped too.
    if (!((p.vmode ^ v.vmode) & AMI_VMODE_YWRAP)) {
        s32 x = s32(v.offset_x), y = s32(v.offset_y);
        bool bad;
        if (p.vmode & AMI_VMODE_YWRAP) bad = x != 0 || y < 0 || y >= vyres;
        else bad = x < 0 || x > ami_up(vxres - xres, 16 << amifb_cs.max_fmode) || y < 0 || y > vyres - yres;
        if (!bad) p.xoffset = x, p.yoffset = y;
    }
    p.htotal = u16(htotal), p.vtotal = u16(vtotal);
    p.diwstrt_h = u16(diwstrt_h), p.diwstop_h = u16(diwstop_h);
    p.diwstrt_v = u16(diwstrt_v), p.diwstop_v = u16(diwstop_v);
    p.bplcon3 = bplcon3, p.beamcon0 = beamcon0;
    p.hsstrt = u16(hsstrt), p.hsstop = u16(hsstop), p.hbstrt = u16(hbstrt), p.hbstop = u16(hbstop);
    p.vsstrt = u16(vsstrt), p.vsstop = u16(vsstop), p.vbstrt = u16(vbstrt), p.vbstop = u16(vbstop);
    p.hcenter = u16(hcenter);
    *par = p;
    return 0;
}

// Inverts the arithmetic of ami_decode_var, so callers see the values really in force after
// rounding. The result starts from zero, and fields not derived from par, such as activate, come
// back as 0.
void ami_encode_var(fb_var_info* var, const ami_params* par) {
    const ami_params& p = *par;
    fb_var_info v = {};
    unsigned clk = p.clk_shift, ls = p.line_shift;
    v.res_x = p.xres, v.res_y = p.yres, v.virtual_x = p.vxres, v.virtual_y = p.vyres;
    v.offset_x = u32(p.xoffset), v.offset_y = u32(p.yoffset);
    v.bits_per_pixel = p.bpp;
    u32 len = aga() ? 8 : clk ? 4 : 2;
    v.red = v.green = v.blue = {0, len, 0};
    v.nonstandard = p.bplcon0 & 0x0800 ? 1 : 0;
    v.height_mm = v.width_mm = 0xffffffff;
    v.pixel_clock = amifb_cs.pixclock[clk < 3 ? clk : 2];
    v.vmode = aga() && (p.fmode & 0x4000) ? FB_VMODE_DOUBLE : p.bplcon0 & 0x0004 ? FB_VMODE_INTERLACED : 0;
    if (p.vmode & AMI_VMODE_YWRAP) v.vmode |= FB_VMODE_YWRAP;
    int xres = int(p.xres), yres = int(p.yres);
    if (!ocs() && (p.beamcon0 & 0x0080)) {
        v.hsync_length = u32((p.hsstop - p.hsstrt) >> clk);
        v.margin_right = u32(p.hsstrt >> clk);
        v.margin_left = u32((p.htotal >> clk) - xres - int(v.margin_right) - int(v.hsync_length));
        v.vsync_length = u32((p.vsstop - p.vsstrt) >> ls);
        v.margin_lower = u32(p.vsstrt >> ls);
        v.margin_upper = u32((p.vtotal >> ls) - yres - int(v.margin_lower) - int(v.vsync_length));
        if (p.beamcon0 & 0x0001) v.sync |= 1;
        if (p.beamcon0 & 0x0002) v.sync |= 2;
        if (p.beamcon0 & 0x0004) v.sync |= 8;
    } else {
        // Broadcast parameters do not hold the requested sync lengths, so nominal ones are
        // reported: 152 units across and 4 down. For the 1816 example, with diwstop_h 1808, this
        // gives sync 76, right margin 8 / 2 + 76 = 80 and left margin 112, as requested.
        v.sync = 16;
        v.hsync_length = u32((152 >> clk) + (p.diwstop_h & 3));
        v.margin_right = u32(((p.htotal - (p.diwstop_h & ~3)) >> clk) + int(v.hsync_length));
        v.margin_left = u32((p.htotal >> clk) - xres - int(v.margin_right) - int(v.hsync_length));
        v.vsync_length = u32(4 >> ls);
        v.margin_lower = u32(((p.vtotal - p.diwstop_v) >> ls) + int(v.vsync_length));
        // Subtracting 2 before the shift and adding 1 after it undoes the rounding to an even
        // total: 626 interlaced gives 625 again, and 624 plain gives 312.
        v.margin_upper = u32(((p.vtotal - 2) >> ls) + 1 - yres - int(v.margin_lower) - int(v.vsync_length));
    }
    if (p.bplcon0 & 0x0002) v.sync |= 4;
    *var = v;
}

void ami_encode_fix(fb_fix_info* fix, const ami_params* par) {
    fb_fix_info f = {};
    strncpy(f.id, amifb_cs.name, sizeof f.id - 1);
    f.mem_start = amifb_cs.videomemory_phys;
    f.mem_length = amifb_cs.videomemory_size;
    if (amifb_cs.use_ilbm) {
        f.type = FB_TYPE_INTERLEAVED_PLANES;
        f.type_aux = par->next_line;
    } else {
        f.type = FB_TYPE_PLANES;
    }
    // This is the length of one plane's row in both layouts; the interleaved one reports the
    // distance between whole lines in type_aux.
    f.line_length = line_bytes(par->vxres);
    f.visual = FB_VISUAL_PSEUDOCOLOR;
    if (par->vmode & AMI_VMODE_YWRAP) {
        f.ywrap_step = 1;
    } else {
        f.ypan_step = 1;
        f.xpan_step = par->vmode & AMI_VMODE_SMOOTH_XPAN ? 1 : u16(16 << amifb_cs.max_fmode);
    }
    f.accel = 2;
    *fix = f;
}

}

namespace {

// Console -1 means what is on the screen now. Any other number is decoded from its stored mode,
// and an error there leaves *fix unwritten.
int amifb_get_fix(fb_fix_info* fix, int con, fb_info*) {
    ami_params par;
    if (con == -1) {
        par = amifb_live;
    } else {
        int r = ami_decode_var(&amifb_display_of(con)->var, &par);
        if (r) return r;
    }
    ami_encode_fix(fix, &par);
    return 0;
}

int amifb_get_var(fb_var_info* var, int con, fb_info*) {
    if (con == -1) ami_encode_var(var, &amifb_live);
    else *var = amifb_display_of(con)->var;
    return 0;
}

int amifb_set_var(fb_var_info* var, int con, fb_info* info) {
    display* d = amifb_display_of(con);
    // With this bit in the request, the display's stored offsets replace the caller's and wrapping
    // is asked for; decoding may still take wrapping away.
    if (var->vmode & AMI_VMODE_SMOOTH_XPAN) {
        var->vmode |= AMI_VMODE_YWRAP;
        var->offset_x = d->var.offset_x;
        var->offset_y = d->var.offset_y;
    }
    ami_params par;
    int r = ami_decode_var(var, &par);
    if (r) return r;
    // Encoding overwrites the whole record, so the activation request has to be saved across it.
    // The caller gets the rounded mode back even when it was only testing.
    u32 activate = var->activate;
    ami_encode_var(var, &par);
    var->activate = activate;
    if ((activate & FB_ACTIVATE_MASK) != FB_ACTIVATE_NOW) return 0;
    fb_var_info old = d->var;
    d->var = *var;
    d->var.activate = 0;
    // The derived display fields are refreshed only when the geometry or depth changed, or when no
    // drawing routines have been chosen yet.
    if (old.res_x != var->res_x || old.res_y != var->res_y || old.virtual_x != var->virtual_x ||
        old.virtual_y != var->virtual_y || old.bits_per_pixel != var->bits_per_pixel || !d->dispsw) {
        fb_fix_info fix;
        ami_encode_fix(&fix, &par);
        d->screen_base = amifb_cs.videomemory;
        d->visual = int(fix.visual);
        d->type = int(fix.type);
        d->type_aux = int(fix.type_aux);
        d->ypan_step = fix.ypan_step;
        d->ywrap_step = fix.ywrap_step;
        d->line_length = fix.line_length;
        d->can_soft_blank = 1;
        d->inverse = u16(amifb_cs.inverse);
        d->dispsw = fix.type == FB_TYPE_PLANES ? &fbcon_afb
                    : fix.type == FB_TYPE_INTERLEAVED_PLANES ? &fbcon_ilbm : &fbcon_dummy;
        if (info->changevar && con >= 0) info->changevar(con);
    }
    if (old.bits_per_pixel != var->bits_per_pixel) {
        if ((r = fb_alloc_cmap(&d->cmap, 0, 0))) return r;
        amifb_install_cmap(con);
    }
    // The chips are reprogrammed only for the console on screen; others keep the mode in their
    // display.
    if (con >= 0 && con == amifb_hw.currcon) ami_make_live(&d->var);
    return 0;
}

int amifb_pan_display(fb_var_info* var, int con, fb_info*) {
    display* d = amifb_display_of(con);
    if (var->vmode & FB_VMODE_YWRAP) {
        if (var->offset_y >= d->var.virtual_y || var->offset_x) return -EINVAL;
    } else {
        // The sums below are made in 64 bits, so an offset near 2^32 cannot wrap round to a small
        // number and pass.
        u64 width = u64(ami_up(int(d->var.virtual_x), 16 << amifb_cs.max_fmode));
        if (u64(var->offset_x) + d->var.res_x > width || u64(var->offset_y) + d->var.res_y > d->var.virtual_y)
            return -EINVAL;
    }
    if (con >= 0 && con == amifb_hw.currcon) ami_pan_live(var);
    // Offsets and wrap bit are recorded for hidden consoles too, though only the visible one is
    // moved at once.
    d->var.offset_x = var->offset_x;
    d->var.offset_y = var->offset_y;
    if (var->vmode & FB_VMODE_YWRAP) d->var.vmode |= FB_VMODE_YWRAP;
    else d->var.vmode &= ~FB_VMODE_YWRAP;
    return 0;
}

}

extern "C" constinit const fb_ops amifb_ops = {
    .owner = nullptr,
    .open = nullptr,
    .release = nullptr,
    .get_fix = amifb_get_fix,
    .get_var = amifb_get_var,
    .set_var = amifb_set_var,
    .get_cmap = amifb_get_cmap,
    .set_cmap = amifb_set_cmap,
    .pan_display = amifb_pan_display,
    .ioctl = amifb_ioctl,
    .mmap = nullptr,
    .raster_image = nullptr,
};
