// The Amiga chip-set frame buffer's colours and console hooks: the saved palette and the colour
// registers in each chip set's form, the colour maps of the consoles, switching and blanking.
#include "amifb.h"
#include <tavek/fbcon.h>
#include <tavek/kernel.h>
#include <amiga/amigahw.h>

namespace {

enum : u32 { R_INTENA = 0x09a, R_BPLCON3 = 0x106, R_COLOR = 0x180 };

bool aga() { return amifb_cs.kind == AMI_CHIPSET_AGA; }
// The plain and super-hires packings are told apart by this bit only after aga() has been ruled
// out.
bool super_hires() { return amifb_live.bplcon0 & 0x0040; }

// The registers as last written in the ECS super-hires packing.
u16 shres_copy[32];

// The highest register number that is still accepted, not a count: super-hires takes 0 to 3, so
// four colours.
unsigned colour_limit() { return aga() ? 255 : super_hires() ? 3 : 31; }
unsigned significant_bits() { return aga() ? 8 : super_hires() ? 2 : 4; }

// Answers from the saved palette, cut to the bits the chip set shows and repeated to fill 16 bits.
// A stored 0xa7 comes back as 0xa7a7 with eight bits and as 0xaaaa with four. A result of 1 means
// the number is out of range.
int getcolreg(unsigned regno, unsigned* red, unsigned* green, unsigned* blue, unsigned* transp, fb_info*) {
    if (regno > colour_limit()) return 1;
    unsigned bits = significant_bits();
    auto widen = [bits](u8 v) {
        unsigned x = v >> (8 - bits), out = 0;
        for (unsigned have = 0; have < 16; have += bits) out = out << bits | x;
        return out & 0xffff;
    };
    *red = widen(amifb_palette[regno][0]);
    *green = widen(amifb_palette[regno][1]);
    *blue = widen(amifb_palette[regno][2]);
    *transp = 0;
    return 0;
}

int setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned, fb_info*) {
    if (regno > colour_limit()) return 1;
    amifb_palette[regno][0] = u8(red >> 8);
    amifb_palette[regno][1] = u8(green >> 8);
    amifb_palette[regno][2] = u8(blue >> 8);
    // While the screen is blanked, colour 0 has to stay black. The new value waits in the palette,
    // and do_blank writes it out on unblanking.
    if (regno == 0 && amifb_hw.blank_level) return 0;
    bool masked = aga() || super_hires();
    // The vertical-blank handler's own colour-0 and bank writes must not land in between.
    if (masked) custom_write(R_INTENA, 0x0020);
    ami_write_hw_colour(regno, u8(red >> 8), u8(green >> 8), u8(blue >> 8));
    if (masked) custom_write(R_INTENA, 0x8020);
    return 0;
}

display* shown_display() { return amifb_display_of(amifb_hw.currcon); }

}

extern "C" {

// Red, green and blue, eight bits each, also for what the chips cannot show at present.
u8 amifb_palette[256][3];

void ami_write_hw_colour(unsigned index, u8 red, u8 green, u8 blue) {
    if (aga()) {
        // The top three bits of the index choose the bank: index 71 gives 0x4000, bank 2, and
        // register 7.
        u16 bank = u16(amifb_live.bplcon3 | ((index << 8) & 0xe000));
        custom_write(R_BPLCON3, bank);
        custom_write(R_COLOR + 2 * (index & 31), u16((red >> 4) << 8 | (green >> 4) << 4 | (blue >> 4)));
        // The high nibbles go first because that write also fills the low ones; with 0x0200 set,
        // the second write replaces only the low nibbles.
        custom_write(R_BPLCON3, u16(bank | 0x0200));
        custom_write(R_COLOR + 2 * (index & 31), u16((red & 0xf) << 8 | (green & 0xf) << 4 | (blue & 0xf)));
        custom_write(R_BPLCON3, amifb_live.bplcon3);
    } else if (super_hires()) {
        if (index > 3) return;
        u16 c = u16((red >> 6) << 10 | (green >> 6) << 6 | (blue >> 6) << 2);
        // Each colour is spread over two groups of registers. Index 2 puts its two-bit components
        // in the upper pairs of registers 14, 10, 6 and 2, then in the lower pairs of 11 to 8. The
        // copy supplies the other half of each register.
        for (int i = int(index) + 12; i >= int(index); i -= 4) {
            shres_copy[i] = u16((shres_copy[i] & 0x3333) | c);
            custom_write(R_COLOR + 2 * unsigned(i), shres_copy[i]);
        }
        unsigned base = (index & ~15u) + 4 * (index % 4);
        for (int i = int(base) + 3; i >= int(base); i--) {
            shres_copy[i] = u16((shres_copy[i] & 0xcccc) | (c >> 2));
            custom_write(R_COLOR + 2 * unsigned(i), shres_copy[i]);
        }
    } else {
        if (index > 31) return;
        custom_write(R_COLOR + 2 * index, u16((red >> 4) << 8 | (green >> 4) << 4 | (blue >> 4)));
    }
}

void amifb_install_cmap(int con) {
    if (con != amifb_hw.currcon) return;
    display* d = amifb_display_of(con);
    if (d->cmap.length) fb_set_cmap(&d->cmap, 1, setcolreg, &amifb_info);
    else fb_set_cmap(const_cast<fb_cmap*>(fb_default_cmap(1 << d->var.bits_per_pixel)), 1, setcolreg, &amifb_info);
}

int amifb_get_cmap(fb_cmap* cmap, int kspc, int con, fb_info* info) {
    if (con == amifb_hw.currcon) return fb_get_cmap(cmap, kspc, getcolreg, info);
    display* d = amifb_display_of(con);
    const fb_cmap* from = d->cmap.length ? &d->cmap : fb_default_cmap(1 << d->var.bits_per_pixel);
    fb_copy_cmap(from, cmap, kspc ? CMAP_KERNEL_TO_KERNEL : CMAP_TO_USER);
    return 0;
}

// The map is allocated even for the shown console, since amifb_switch_con saves colours only into
// a map that has a length. Until then the shown console's new colours live in the palette alone.
int amifb_set_cmap(fb_cmap* cmap, int kspc, int con, fb_info* info) {
    display* d = amifb_display_of(con);
    if (!d->cmap.length) {
        int r = fb_alloc_cmap(&d->cmap, 1 << d->var.bits_per_pixel, 0);
        if (r) return r;
    }
    if (con == amifb_hw.currcon) return fb_set_cmap(cmap, kspc, setcolreg, info);
    fb_copy_cmap(cmap, &d->cmap, kspc ? CMAP_KERNEL_TO_KERNEL : CMAP_FROM_USER);
    return 0;
}

int amifb_switch_con(int con, fb_info* info) {
    display* old = shown_display();
    // Must precede ami_make_live: getcolreg takes its limit and width from the live mode, which is
    // still the old console's here.
    if (old->cmap.length) fb_get_cmap(&old->cmap, 1, getcolreg, info);
    amifb_hw.currcon = con;
    ami_make_live(&amifb_display_of(con)->var);
    // Needs both currcon and the new mode in place, as it ignores other consoles and packs colours
    // for the live mode.
    amifb_install_cmap(con);
    return 0;
}

int amifb_updatevar(int con, fb_info*) {
    ami_pan_live(&amifb_display_of(con)->var);
    return 0;
}

// Zero means "no request" to the handler, so unblanking is passed on as -1.
void amifb_blank(int level, fb_info*) { amifb_hw.blank_request = s16(level ? level : -1); }

}
