// The Cirrus Logic boards on the Zorro bus: finding and claiming one, the chip's power-on
// set-up, the monitor switch, the "video=clgen:" words, start-up and removal.
#include "clgen.h"
#include <tavek/fbcon.h>
#include <tavek/console_struct.h>
#include <tavek/zorro.h>
#include <tavek/ioport.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/compiler.h>
#include <asm/mmu.h>

extern "C" constinit display clgen_disp = {};

namespace {

// A register_id of 0 marks a board whose registers and memory form a single Zorro part.
struct probe_row { int btype; u32 memory_id, register_id, size; };
constexpr probe_row probe_list[] = {
    {BT_SD64, 0x08930a00, 0x08930b00, 0x400000}, {BT_PICCOLO, 0x08930500, 0x08930600, 0x200000},
    {BT_PICASSO, 0x08770b00, 0x08770c00, 0x200000}, {BT_SPECTRUM, 0x08910100, 0x08910200, 0x200000},
    {BT_PICASSO4, 0x08771800, 0, 0x400000},
};

struct clgen_mode { const char* name; fb_var_info var; };

// Builds an 8-bit mode whose virtual size equals the visible one. The physical size is set to all
// ones, the frame buffer convention for unknown.
constexpr fb_var_info mode_row(u32 x, u32 y, u32 clock, u32 left, u32 right, u32 upper, u32 lower, u32 hsync,
                               u32 vsync, u32 sync) {
    fb_var_info v{};
    v.res_x = v.virtual_x = x;
    v.res_y = v.virtual_y = y;
    v.bits_per_pixel = 8;
    v.red = v.green = v.blue = {0, 8, 0};
    v.height_mm = v.width_mm = u32(-1);
    v.pixel_clock = clock;
    v.margin_left = left, v.margin_right = right, v.margin_upper = upper, v.margin_lower = lower;
    v.hsync_length = hsync, v.vsync_length = vsync, v.sync = sync;
    return v;
}

// clgen_start_mode indexes this table and clgenfb_setup walks it with a fixed count of 4, so a new
// row means changing that loop too.
constexpr clgen_mode clgen_modes[] = {
    {"Autodetect", fb_var_info{}},
    {"640x480", mode_row(640, 480, 40000, 48, 16, 32, 8, 96, 4, 3)},
    {"800x600", mode_row(800, 600, 20000, 128, 16, 24, 2, 96, 6, 0)},
    {"1024x768", mode_row(1024, 768, 12500, 144, 32, 30, 2, 192, 6, 0)},
};

constinit int clgen_start_mode = 1;
constinit int noaccel = 0;
constinit int clgen_open_count = 0;

// The shadow is kept in step with every write to the latch, since clgen_monitor_switch computes
// its next value from the shadow and not from the hardware. The barrier keeps the write in order
// with later accesses.
void wsfr(clgen_info* c, u8 v) {
    c->sfr_shadow = v;
    c->regs[0x8000] = v;
    io_barrier();
}

void wsfr2(clgen_info* c, u8 v) {
    c->sfr_shadow = v;
    c->regs[0x9000] = v;
    io_barrier();
}

// Two boards change only their own bits in the shadow: a Piccolo left at 0x51 by init_vgachip goes
// to 0x79 when on and back to 0x51 when off. Spectrum writes whole values, Picasso acts only on
// switching on, and the rest do nothing.
void clgen_monitor_switch(clgen_info* c, bool on) {
    switch (c->btype) {
    case BT_SD64: wsfr(c, on ? c->sfr_shadow | 0x21 : c->sfr_shadow & ~0x21); break;
    case BT_PICCOLO: wsfr(c, on ? c->sfr_shadow | 0x28 : c->sfr_shadow & ~0x28); break;
    case BT_SPECTRUM: wsfr(c, on ? 0x6f : 0x4f); break;
    case BT_PICASSO:
        if (on) wsfr(c, 0xff);
        break;
    default: break;
    }
}

int clgen_open(fb_info* info, int) {
    // Only the first opener turns the monitor output over to the board, and only the last release
    // gives it back.
    if (clgen_open_count++ == 0) clgen_monitor_switch(reinterpret_cast<clgen_info*>(info), true);
    return 0;
}

int clgen_release(fb_info* info, int) {
    // The check for a positive count keeps an unmatched release from driving it below zero, which
    // would make a later first open miss the switch.
    if (clgen_open_count > 0 && --clgen_open_count == 0) clgen_monitor_switch(reinterpret_cast<clgen_info*>(info), false);
    return 0;
}

constinit const fb_ops clgen_ops = {
    .owner = nullptr,
    .open = clgen_open,
    .release = clgen_release,
    .get_fix = fbgen_get_fix,
    .get_var = fbgen_get_var,
    .set_var = fbgen_set_var,
    .get_cmap = fbgen_get_cmap,
    .set_cmap = fbgen_set_cmap,
    .pan_display = fbgen_pan_display,
};

// Needs btype, regs and size already filled in by clgen_zorro_setup, and must run before a mode is
// set. The order is board latch or reset first, then waking the chip, then default register
// values, and the palette last.
void init_vgachip(clgen_info* c) {
    const int bt = c->btype;
    switch (bt) {
    // The latch is written in two steps with 500 microseconds after each, giving the board time to
    // settle before the chip's registers are touched.
    case BT_PICCOLO: wsfr(c, 0x01), udelay(500), wsfr(c, 0x51), udelay(500); break;
    case BT_PICASSO: wsfr2(c, 0xff), udelay(500); break;
    case BT_PICASSO4:
        vga_cr(c, 0x51, 0);
        // A wait of 100 milliseconds, made of short steps because udelay is meant for small
        // counts.
        for (int i = 0; i < 100; i++) udelay(1000);
        vga_gr(c, 0x2f, 0), vga_gr(c, 0x33, 0), vga_gr(c, 0x31, 0);
        break;
    case BT_ALPINE: break;
    case BT_GD5480: vga_gr(c, 0x2f, 0); break;
    case BT_SD64:
    case BT_SPECTRUM: wsfr(c, 0x1f), udelay(500), wsfr(c, 0x4f), udelay(500); break;
    default: printk(KERN_ERR "clgen: Warning: Unknown board type\n"); break;
    }
    // Picasso IV takes no part in this wake-up sequence; every other board gets it before the
    // common defaults below.
    if (bt != BT_PICASSO4) {
        clgen_write_port(c, VGA_SLEEP, 0x10);
        clgen_write_port(c, VGA_OPTION, 0x01);
        clgen_write_port(c, VGA_SLEEP, 0x08);
        if (bt != BT_SD64) clgen_write_port(c, VGA_VSE, 0x01);
        vga_sr(c, 0x00, 0x03);
        vga_sr(c, 0x01, 0x21);
        clgen_write_port(c, VGA_MIS_W, 0xc1);
        vga_sr(c, 0x06, 0x12);
        vga_gr(c, 0x31, 0x04);
        if (bt == BT_SD64) vga_sr(c, 0x0f, 0xb8);
        else if (bt == BT_GD5480) vga_sr(c, 0x0f, 0x98);
        else if (bt != BT_ALPINE) vga_sr(c, 0x16, 0x0f), vga_sr(c, 0x0f, 0xb0);
    }
    // A type outside the table falls back to row 0, so the lookup never leaves the array.
    const clgen_board_row& row = clgen_board_info[bt >= 0 && bt <= BT_LAGUNA ? bt : 0];
    vga_sr(c, 0x02, 0xff);
    vga_sr(c, 0x03, 0);
    vga_sr(c, 0x04, 0x0e);
    if (row.init_sr07) vga_sr(c, 0x07, row.sr07);
    for (u8 i = 0x10; i <= 0x13; i++) vga_sr(c, i, 0);
    if (bt != BT_PICASSO4) vga_sr(c, 0x17, 0), vga_sr(c, 0x18, 0x02);
    if (row.init_sr1f) vga_sr(c, 0x1f, row.sr1f);
    vga_cr(c, 0x08, 0);
    vga_cr(c, 0x0a, 0x20);
    vga_cr(c, 0x0b, 0);
    for (u8 i = 0x0c; i <= 0x0f; i++) vga_cr(c, i, 0);
    vga_cr(c, 0x14, 0);
    vga_cr(c, 0x17, 0xc3);
    vga_cr(c, 0x18, 0);
    vga_cr(c, 0x1b, 0x02);
    for (u8 i = 0; i <= 5; i++) vga_gr(c, i, 0);
    vga_gr(c, 0x06, 0x01);
    vga_gr(c, 0x07, 0x0f);
    vga_gr(c, 0x08, 0xff);
    vga_gr(c, 0x0b, bt == BT_ALPINE ? 0x20 : 0x28);
    vga_gr(c, 0x0c, 0xff);
    vga_gr(c, 0x0d, 0);
    vga_gr(c, 0x0e, 0);
    // Each of the 16 attribute entries points to the palette entry of the same number, so colours
    // pass through unchanged.
    for (u8 i = 0; i < 16; i++) vga_ar(c, i, i);
    vga_ar(c, 0x10, 0x01);
    vga_ar(c, 0x11, 0);
    vga_ar(c, 0x12, 0x0f);
    vga_ar(c, 0x14, 0);
    clgen_write_port(c, VGA_PEL_MSK, 0xff);
    if (bt != BT_ALPINE && bt != BT_GD5480) clgen_write_port(c, VGA_MIS_W, 0xc3);
    vga_gr(c, 0x31, 0x04);
    vga_gr(c, 0x31, 0);
    static constexpr u8 dac16[16][3] = {
        {0, 0, 0}, {63, 63, 63}, {0, 32, 0}, {0, 32, 32}, {32, 0, 0}, {32, 0, 32}, {32, 16, 0}, {32, 32, 32},
        {16, 16, 16}, {16, 16, 48}, {16, 48, 16}, {16, 48, 48}, {48, 16, 16}, {48, 16, 48}, {48, 48, 16}, {48, 48, 48},
    };
    for (unsigned i = 0; i < 16; i++) clgen_write_dac(c, i, dac16[i][0], dac16[i][1], dac16[i][2]);
    // The remaining entries form a grey ramp. The palette takes 6-bit levels, hence the division:
    // entry 16 gets 4 and entry 255 gets 63.
    for (unsigned i = 16; i < 256; i++) clgen_write_dac(c, i, u8(i / 4), u8(i / 4), u8(i / 4));
    clgen_write_hidden_dac(c, 0);
    printk(KERN_INFO "clgen: This board has %ld bytes of DRAM memory\n", long(c->size));
}

// The first row of probe_list whose parts are all present wins, so table order decides when
// several boards are fitted. The outputs are written only on success; registers is null for a
// single-part board.
int clgen_zorro_find(zorro_device** memory, zorro_device** registers, int* btype, u32* size) {
    for (const probe_row& r : probe_list) {
        zorro_device* m = zorro_find_device(r.memory_id, nullptr);
        if (!m) continue;
        zorro_device* reg = r.register_id ? zorro_find_device(r.register_id, nullptr) : nullptr;
        // Without its register part a two-part board cannot be driven: go on with the list.
        if (r.register_id && !reg) {
            printk(KERN_NOTICE "clgen: %s board without its register part, skipped\n", clgen_board_info[r.btype].name);
            continue;
        }
        printk(KERN_INFO "clgen: %s board detected; ", clgen_board_info[r.btype].name);
        *memory = m, *registers = reg, *btype = r.btype, *size = r.size;
        return 0;
    }
    printk(KERN_NOTICE "clgen: no supported board found.\n");
    return -1;
}

// Board records come from the loader: a part must lie wholly inside the Zorro space it is in.
bool inside_zorro_space(u32 start, u32 length) {
    // The end is computed in 64 bits because a 32-bit sum could wrap: 0xfff00000 plus 0x200000
    // would look like 0x100000. The three ranges are Zorro II memory, Zorro II I/O and Zorro III,
    // and a part ending exactly on a boundary still fits.
    u64 end = u64(start) + length;
    return length && ((start >= 0x200000 && end <= 0xa00000) || (start >= 0xe80000 && end <= 0xf00000) ||
                      (start >= 0x40000000 && end <= 0x80000000));
}

// Undoes what clgen_zorro_setup took, whatever part of it was taken.
void clgen_zorro_release(clgen_info* c) {
    // Picasso IV has two mappings of its own, and its register pointer was moved 0x600000 into the
    // first, so it has to be moved back before unmapping.
    if (c->btype == BT_PICASSO4) {
        if (c->regs) iounmap(c->regs - 0x600000);
        if (c->screen_mem) iounmap(c->screen_mem);
    } else if (c->zorro_start > 0x1000000 && c->screen_mem) {
        iounmap(c->screen_mem);
    }
    c->regs = c->screen_mem = nullptr;
    // Each length is cleared once its region is given back, so a second call finds nothing left to
    // undo.
    if (c->registers_length) __release_region(&iomem_resource, c->regs_phys, c->registers_length);
    c->registers_length = 0;
    if (c->zorro_length) __release_region(&iomem_resource, c->zorro_start, c->zorro_length);
    c->zorro_length = 0;
}

// Checks all addresses first, then fills in the record, claims the regions and maps them. On any
// failure it returns -1 with no claim or mapping left behind.
int clgen_zorro_setup(clgen_info* c) {
    zorro_device *memory, *registers;
    int btype;
    u32 size;
    if (clgen_zorro_find(&memory, &registers, &btype, &size)) return -1;
    // The resource end is the last byte, hence the + 1.
    u32 start = memory->resource.start, length = memory->resource.end - memory->resource.start + 1;
    // The memory the driver will draw in must lie inside the board it claimed.
    u32 needed = btype == BT_PICASSO4 ? 0x1000000 + size : size;
    // Picasso IV keeps its frame memory 16 MB into the board, so with 4 MB of it the board must
    // span at least 0x1400000 bytes.
    if (!inside_zorro_space(start, length) || length < needed) {
        printk(KERN_ERR "clgen: board at 0x%lx placed outside its space, abort\n", (unsigned long)start);
        return -1;
    }
    u32 reg = 0, reg_length = 0;
    if (btype != BT_PICASSO4) {
        // The register part is reached through the fixed Zorro II mapping only, and a Zorro II
        // board is never smaller than 64 KB, which holds every port the driver touches.
        reg = registers->resource.start;
        reg_length = registers->resource.end - registers->resource.start + 1;
        if (!inside_zorro_space(reg, reg_length) || reg >= 0x1000000 || reg_length < 0x10000) {
            printk(KERN_ERR "clgen: register part at 0x%lx placed outside its space, abort\n", (unsigned long)reg);
            return -1;
        }
    }
    c->btype = btype;
    c->size = size;
    // Pointers and lengths start empty so that clgen_zorro_release, if a later step fails, undoes
    // only what this attempt took.
    c->regs = c->screen_mem = nullptr;
    c->registers_length = 0;
    c->zorro_start = start;
    c->zorro_length = 0;
    if (!__request_region(&iomem_resource, start, length, "clgenfb")) {
        printk(KERN_ERR "clgen: cannot reserve region 0x%lx, abort\n", (unsigned long)start);
        return -1;
    }
    c->zorro_length = length;
    // The length is 0 only for Picasso IV, whose registers lie inside the region already claimed.
    if (reg_length) {
        if (!__request_region(&iomem_resource, reg, reg_length, "clgenfb")) {
            printk(KERN_ERR "clgen: cannot reserve region 0x%lx, abort\n", (unsigned long)reg);
            clgen_zorro_release(c);
            return -1;
        }
        c->registers_length = reg_length;
    }
    printk(" RAM (%lu MB) at $%lx, ", (unsigned long)(c->zorro_length >> 20), (unsigned long)c->zorro_start);
    if (btype == BT_PICASSO4) {
        printk(" REG at $%lx\n", (unsigned long)(c->zorro_start + 0x600000));
        u8* regs = static_cast<u8*>(ioremap(c->zorro_start, 0x1000000));
        // The offset is added only to a real mapping; adding it to null would give a nonzero
        // pointer that slips past the check below.
        c->regs = regs ? regs + 0x600000 : nullptr;
        c->regs_phys = c->zorro_start + 0x600000;
        c->screen_mem_phys = c->zorro_start + 0x1000000;
        c->screen_mem = static_cast<u8*>(ioremap(c->screen_mem_phys, 0x1000000));
    } else {
        printk(" REG at $%lx\n", (unsigned long)reg);
        c->screen_mem_phys = c->zorro_start;
        // The same address limit decides in clgen_zorro_release whether to unmap, so the two must
        // change together.
        c->screen_mem = c->zorro_start <= 0x1000000 ? reinterpret_cast<u8*>(amiga_io(c->zorro_start))
                                                    : static_cast<u8*>(ioremap(c->zorro_start, c->zorro_length));
        c->regs = reinterpret_cast<u8*>(amiga_io(reg));
        c->regs_phys = reg;
    }
    if (!c->regs || !c->screen_mem) {
        printk(KERN_ERR "clgen: cannot map the board, abort\n");
        clgen_zorro_release(c);
        return -1;
    }
    printk(KERN_INFO "Cirrus Logic chipset on Zorro bus\n");
    return 0;
}

}  // namespace

extern "C" {

// Splits the text in place at its commas, so the caller's string is altered. Unknown words and
// mode names are ignored and a later mode replaces an earlier one: "mode:800x600,noaccel" sets
// clgen_start_mode to 2 and noaccel to 1.
int __init clgenfb_setup(char* text) {
    if (!text || !*text) return 0;
    while (char* piece = strsep(&text, ",")) {
        if (*piece) {
            if (!strncmp(piece, "mode:", 5)) {
                for (int i = 0; i < 4; i++)
                    if (!strcmp(piece + 5, clgen_modes[i].name)) clgen_start_mode = i;
            } else if (!strcmp(piece, "noaccel")) {
                noaccel = 1;
            }
        }
    }
    return 0;
}

// Claims the board, sets up the chip, sets the mode and only then registers the frame buffer, so
// no user can reach it half built. A failed step after the claim clears info.ops and releases the
// board, which lets a later call try again.
int __init clgenfb_init() {
    printk(KERN_INFO "clgen: Driver for Cirrus Logic based graphic boards, v1.9.9.1\n");
    clgen_info* c = &clgen_device;
    // One record: a second start would wipe the one the frame buffer runs on.
    if (c->gen.info.ops) return -ENXIO;
    if (clgen_zorro_setup(c)) return -ENXIO;
    // Only the move and clear routines are replaced, in all three depths; the other entries of the
    // switches stay as they are.
    if (noaccel) {
        printk("clgen: disabling text acceleration support\n");
        clgen_switch_8.bmove = fbcon_cfb8_bmove, clgen_switch_8.clear = fbcon_cfb8_clear;
        clgen_switch_16.bmove = fbcon_cfb16_bmove, clgen_switch_16.clear = fbcon_cfb16_clear;
        clgen_switch_32.bmove = fbcon_cfb32_bmove, clgen_switch_32.clear = fbcon_cfb32_clear;
    }
    init_vgachip(c);
    // The generic layer works through par_size and hw, so both have to be in place before
    // fbgen_do_set_var.
    c->gen.par_size = sizeof(clgen_par);
    c->gen.hw = &clgen_hw;
    fb_info& info = c->gen.info;
    strncpy(info.mode_name, clgen_board_info[c->btype].name, sizeof info.mode_name - 1);
    info.device = u16(-1);
    info.ops = &clgen_ops;
    info.disp = &clgen_disp;
    info.changevar = nullptr;
    info.switch_con = fbgen_switch;
    info.updatevar = fbgen_update_var;
    info.blank = fbgen_blank;
    info.flags = 0;
    for (unsigned i = 16; i < 256; i++) c->palette_copy[i] = {u8(i), u8(i), u8(i), 0};
    // The first 16 entries follow the console's colour order, looked up through color_table, so
    // that text colours come out right; the rest are greys.
    for (unsigned i = 0; i < 16; i++) {
        unsigned k = color_table[i];
        c->palette_copy[i] = {u8(default_red[k]), u8(default_grn[k]), u8(default_blu[k]), 0};
    }
    fb_var_info var = clgen_modes[clgen_start_mode].var;
    var.activate = 0;
    // The virtual height is made taller than any listed screen to leave room for scrolling: at
    // 640x480 it holds three full screens.
    var.virtual_y = 1440;
    if (fbgen_do_set_var(&var, 1, &c->gen)) {
        info.ops = nullptr;
        clgen_zorro_release(c);
        return -EINVAL;
    }
    clgen_disp.var = var;
    fbgen_set_disp(-1, &c->gen);
    fbgen_install_cmap(0, &c->gen);
    if (int err = register_framebuffer(&info); err < 0) {
        printk(KERN_ERR "clgen: ERROR - could not register fb device; err = %d!\n", err);
        // The switch writes through c->regs, which the release sets to null, so the monitor must
        // be handed back first.
        clgen_monitor_switch(c, false);
        info.ops = nullptr;
        clgen_zorro_release(c);
        return -EINVAL;
    }
    return 0;
}

void clgenfb_cleanup() {
    clgen_info* c = &clgen_device;
    // A null info.ops means no driver is running, because clgenfb_init failed or never ran, and
    // there is nothing to remove.
    if (!c->gen.info.ops) return;
    // A frame buffer still in use keeps its board: its memory must stay mapped.
    if (int err = unregister_framebuffer(&c->gen.info); err) {
        printk(KERN_ERR "clgen: frame buffer busy (%d), not removed\n", err);
        return;
    }
    clgen_monitor_switch(c, false);
    clgen_zorro_release(c);
    // Cleared last, this marks the record as free again for clgenfb_init.
    c->gen.info.ops = nullptr;
    printk("Framebuffer unregistered\n");
}

}  // extern "C"
