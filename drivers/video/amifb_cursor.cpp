// The Amiga chip-set frame buffer's ioctls: the hardware-sprite cursor (its image in sprite
// memory and its state) and the two commands that read and replace the live chip parameters.
#include "amifb.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/capability.h>
#include <tavek/sched.h>
#include <asm/uaccess.h>
#include <amiga/amigahw.h>

namespace {

constexpr u16 sprfetchmode[3] = {0x0000, 0x0004, 0x000c};
constexpr int CAP_SYS_ADMIN_NUMBER = 21;

struct fix_cursorinfo {
    u16 crsr_width, crsr_height, crsr_xsize, crsr_ysize, crsr_color1, crsr_color2;
};
static_assert(sizeof(fix_cursorinfo) == 12);
struct var_cursorinfo {
    u16 width, height, xspot, yspot;
};
static_assert(sizeof(var_cursorinfo) == 8);
struct cursorstate {
    s16 xoffset, yoffset;
    u16 mode;
};
static_assert(sizeof(cursorstate) == 6);

bool aga() { return amifb_cs.kind == AMI_CHIPSET_AGA; }
bool lace() { return amifb_live.bplcon0 & 0x0004; }

int copy_in(void* to, unsigned long arg, unsigned long n) {
    return user_read_block(to, reinterpret_cast<const void*>(arg), n) ? -EFAULT : 0;
}
int copy_out(unsigned long arg, const void* from, unsigned long n) {
    return user_write_block(reinterpret_cast<void*>(arg), from, n) ? -EFAULT : 0;
}

// Pixel rows of the images: the long frame's from the sprite memory's start, the short frame's
// (interlaced) after it; rows alternate between them as they go down the screen.
u16* row_of(unsigned y, unsigned cls, unsigned height) {
    unsigned words = 1u << cls;
    u16* lof = amifb_areas.sprite + 2 * words;
    if (!lace()) return lof + y * 2 * words;
    u16* shf = amifb_areas.sprite + ((height + 5) & ~1u) * words + 2 * words;
    return (y & 1 ? shf : lof) + (y / 2) * 2 * words;
}

int set_cursor(unsigned long arg) {
    var_cursorinfo info;
    // The record is read as 10 bytes, of which the header is the first 8.
    u8 head[10];
    if (copy_in(head, arg, sizeof head)) return -EFAULT;
    memcpy(&info, head, sizeof info);
    unsigned w = info.width, h = info.height, cls;
    if (!w || w > 64 || !h) return -EINVAL;
    cls = w <= 16 ? 0 : w <= 32 ? 1 : 2;
    if (cls > amifb_cs.max_fmode) return -EINVAL;
    // Room for the interlaced layout even now: a later interlaced mode keeps this image, and its
    // rows and position words must still lie in sprite memory.
    unsigned long bytes = (h + 4) << cls << 2;
    if (bytes > AMIFB_SPRITE_BYTES) return -EINVAL;
    const u8* image = reinterpret_cast<const u8*>(arg + 8);
    if (!user_range_ok(image, (unsigned long)w * h)) return -EFAULT;
    memset(amifb_areas.sprite, 0, bytes);
    unsigned words = 1u << cls;
    u8 row[64];
    for (unsigned y = 0; y < h; y++) {
        if (user_read_block(row, image + y * w, w)) return -EFAULT;
        u16* dst = row_of(y, cls, h);
        for (unsigned word = 0; word < words; word++) {
            u16 a = 0, b = 0;
            for (unsigned bit = 0; bit < 16; bit++) {
                unsigned x = word * 16 + bit;
                u8 px = x < w ? row[x] : 0;
                a = u16(a << 1 | (px & 1));
                b = u16(b << 1 | (px >> 1 & 1));
            }
            dst[word] = a;
            dst[words + word] = b;
        }
    }
    amifb_live.crsr_width = u16(w);
    amifb_live.crsr_height = u16(h);
    amifb_live.crsr_spot_x = s16(info.xspot);
    amifb_live.crsr_spot_y = s16(info.yspot);
    amifb_live.crsr_fmode = u16(cls);
    if (aga()) {
        amifb_live.fmode = u16((amifb_live.fmode & ~0x000c) | sprfetchmode[cls]);
        custom_write(0x1fc, amifb_live.fmode);
    }
    amifb_hw.cursor_change = 1;
    return 0;
}

int get_cursor(unsigned long arg) {
    var_cursorinfo info = {amifb_live.crsr_width, amifb_live.crsr_height, u16(amifb_live.crsr_spot_x),
                           u16(amifb_live.crsr_spot_y)};
    unsigned w = info.width, h = info.height, cls = amifb_live.crsr_fmode, words = 1u << cls;
    u8* image = reinterpret_cast<u8*>(arg + 8);
    if (!user_range_ok(image, (unsigned long)w * h)) return -EFAULT;
    u8 row[64];
    for (unsigned y = 0; y < h && w <= 64; y++) {
        const u16* src = row_of(y, cls, h);
        for (unsigned x = 0; x < w; x++) {
            unsigned word = x / 16, bit = 15 - x % 16;
            row[x] = u8((src[words + word] >> bit & 1) << 1 | (src[word] >> bit & 1));
        }
        if (user_write_block(image + y * w, row, w)) return -EFAULT;
    }
    return copy_out(arg, &info, sizeof info);
}

}

extern "C" {

int ami_check_raw_params(const ami_params* par) {
    const ami_params& p = *par;
    unsigned clk = p.clk_shift;
    if (clk > 2 || p.line_shift > 2 || !p.bpp || p.bpp > amifb_cs.max_depth[clk] || p.bpp > 8) return -EINVAL;
    if (!p.xres || !p.yres || p.xres > 0x2000 || p.yres > 0x2000 || p.vxres < p.xres || p.vyres < p.yres ||
        p.vxres > 0x4000 || p.vyres > 0x4000)
        return -EINVAL;
    // The chips take the depth, clock and interlace from BPLCON0: they must be the record's.
    unsigned depth = p.bplcon0 & 0x0010 ? 8 : (p.bplcon0 >> 12) & 7;
    static constexpr u16 clock_bits[3] = {0x0040, 0x8000, 0x0000};
    if (depth != p.bpp || (p.bplcon0 & 0x8040) != clock_bits[clk] || !(p.bplcon0 & 0x0004) != (p.line_shift != 0))
        return -EINVAL;
    // The cursor's position words, and its rows when read back, stay in sprite memory.
    if (p.crsr_fmode > amifb_cs.max_fmode || p.crsr_width > 64 ||
        (unsigned(p.crsr_height) + 4) << p.crsr_fmode << 2 > AMIFB_SPRITE_BYTES)
        return -EINVAL;
    // Every line the DMA fetches, in every plane, lies in video memory.
    u64 size = amifb_cs.videomemory_size;
    u64 line = p.next_line, plane = p.next_plane;
    if (!line || line > size || plane > size) return -EINVAL;
    u64 row = (u64(p.vxres) + (16u << amifb_cs.max_fmode) - 1) / (16u << amifb_cs.max_fmode) * (2u << amifb_cs.max_fmode);
    // The last line of the last plane, with a fetch unit of slack for the panning offset.
    u64 extent = line * (p.vyres - 1) + plane * (p.bpp - 1) + row + (8u << amifb_cs.max_fmode);
    if (extent > size) return -EINVAL;
    if (p.xoffset < 0 || p.yoffset < 0 || u64(p.yoffset) >= p.vyres || u64(p.xoffset) + p.xres > p.vxres) return -EINVAL;
    // Without the y-wrap split the shown lines run on from the offset: they end by the last one.
    if (!(p.vmode & AMI_VMODE_YWRAP) && u64(p.yoffset) + p.yres > p.vyres) return -EINVAL;
    if (u64(p.xres) << clk > 4096) return -EINVAL;
    // At most four waits for the y-wrap split fit beside the plane moves in a list.
    if ((u64(p.vyres) << p.line_shift) + p.diwstrt_v > 2048) return -EINVAL;
    // The window and the fetch stay on the beam and the lists hold the wrap waits.
    if (p.htotal < 64 || p.htotal > 2048 || p.vtotal < 64 || p.vtotal > 2048) return -EINVAL;
    if (p.diwstrt_h >= p.diwstop_h || p.diwstop_h > p.htotal + 8 || p.diwstrt_v >= p.diwstop_v ||
        p.diwstop_v > p.vtotal || p.diwstrt_v < 8)
        return -EINVAL;
    if (u32(p.xres) << clk > u32(p.diwstop_h - p.diwstrt_h) + 64) return -EINVAL;
    // The DMA fetches a line for every line of the window, so it is no taller than the screen.
    if (u32(p.diwstop_v - p.diwstrt_v) > u32(p.yres) << p.line_shift) return -EINVAL;
    // The list builder recomputes the pointers, modulos and fetch from the geometry, but a
    // record that names others is not one the chips were showing: it is refused, not mended.
    // Zero stands for "not given".
    u32 base = amifb_cs.videomemory_phys;
    auto outside = [&](u32 address) { return address && (address < base || address - base >= size); };
    if (outside(p.bplpt0) || outside(p.bplpt0wrap)) return -EINVAL;
    auto modulo_ok = [&](u16 m) { s32 v = s16(m); return v >= -s32(2 * line) && v <= s32(2 * line); };
    if (!modulo_ok(p.bpl1mod) || !modulo_ok(p.bpl2mod)) return -EINVAL;
    if (p.ddfstrt > p.ddfstop || p.ddfstop >= p.htotal) return -EINVAL;
    return 0;
}

int amifb_ioctl(inode*, file*, unsigned cmd, unsigned long arg, int, fb_info*) {
    unsigned long size;
    switch (cmd) {
    case FBIOGET_FCURSORINFO: size = sizeof(fix_cursorinfo); break;
    case FBIOGET_VCURSORINFO: size = sizeof(var_cursorinfo); break;
    case FBIOPUT_VCURSORINFO: size = 10; break;
    case FBIOGET_CURSORSTATE:
    case FBIOPUT_CURSORSTATE: size = sizeof(cursorstate); break;
    case AMIFB_IOCTL_GET_HWPARAMS:
    case AMIFB_IOCTL_SET_HWPARAMS: size = sizeof(ami_params); break;
    default: return -EINVAL;
    }
    if (!user_range_ok(reinterpret_cast<const void*>(arg), size)) return -EFAULT;
    switch (cmd) {
    case FBIOGET_FCURSORINFO: {
        fix_cursorinfo f = {amifb_live.crsr_width, amifb_live.crsr_height, amifb_live.crsr_width,
                            amifb_live.crsr_height, 17, 18};
        return copy_out(arg, &f, sizeof f);
    }
    case FBIOGET_VCURSORINFO: return get_cursor(arg);
    case FBIOPUT_VCURSORINFO: return set_cursor(arg);
    case FBIOGET_CURSORSTATE: {
        cursorstate s = {amifb_live.crsr_x, amifb_live.crsr_y, amifb_hw.cursor_mode};
        return copy_out(arg, &s, sizeof s);
    }
    case FBIOPUT_CURSORSTATE: {
        cursorstate s;
        if (copy_in(&s, arg, sizeof s)) return -EFAULT;
        if (s.mode > 2) return -EINVAL;
        amifb_live.crsr_x = s.xoffset;
        amifb_live.crsr_y = s.yoffset;
        amifb_hw.cursor_mode = s.mode;
        if (!s.mode) amifb_hw.cursor_state = -1;
        amifb_hw.cursor_change = 1;
        return 0;
    }
    case AMIFB_IOCTL_GET_HWPARAMS: return copy_out(arg, &amifb_live, sizeof amifb_live);
    case AMIFB_IOCTL_SET_HWPARAMS: {
        // Raw chip parameters can point the display DMA anywhere in Chip RAM.
        if (!capable(CAP_SYS_ADMIN_NUMBER)) return -EPERM;
        ami_params par;
        if (copy_in(&par, arg, sizeof par)) return -EFAULT;
        if (ami_check_raw_params(&par)) return -EINVAL;
        ami_install_params(&par);
        return 0;
    }
    }
    return -EINVAL;
}

}
