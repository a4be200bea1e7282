// The CyberVision/3D frame buffer: an S3 ViRGE on a Zorro II or Zorro III board. The chip side
// (windows, register access, set-up, mode loading, clocks, colours, blanking and the 2D engine
// with its console switches) and the frame-buffer side (per-console modes and colour maps, the
// mode table, options and start-up).
#include "virgefb.h"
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
#include <asm/delay.h>

namespace {

// Fills one mode row in a constant expression, so the table needs no start-up code. The virtual
// size equals the visible size. The clock is a pixel period in picoseconds: 31250 becomes
// 1000000000 / 31250 = 32000 kHz, or 32 MHz, in virge_load_mode.
constexpr fb_var_info virge_row(u32 x, u32 y, u32 depth, u32 clock, u32 left, u32 right, u32 upper, u32 lower,
                                u32 hsync, u32 vsync, u32 sync, u32 vmode, u32 transp) {
    fb_var_info v{};
    v.res_x = v.virtual_x = x;
    v.res_y = v.virtual_y = y;
    v.bits_per_pixel = depth;
    if (depth == 8) v.red = v.green = v.blue = {0, 8, 0};
    else if (depth == 16) v.red = {11, 5, 0}, v.green = {5, 6, 0}, v.blue = {0, 5, 0};
    else v.red = {16, 8, 0}, v.green = {8, 8, 0}, v.blue = {0, 8, 0}, v.transparency = {transp, 0, 0};
    v.height_mm = v.width_mm = u32(-1);
    v.accel_flags = 1;
    v.pixel_clock = clock;
    v.margin_left = left, v.margin_right = right, v.margin_upper = upper, v.margin_lower = lower;
    v.hsync_length = hsync, v.vsync_length = vsync, v.sync = sync, v.vmode = vmode;
    return v;
}

}  // namespace

extern "C" {

// The order is part of the interface: virge_options picks rows 2, 9 and 16 by number, which are
// 800x600 at 8, 16 and 32 bits, and VIRGE_DEFAULT_ROW is an index too. A row inserted ahead of
// these would shift them. Names must stay unique, because virge_find_mode returns the first match.
constinit const virge_mode virge_modes[VIRGE_MODES] = {
    {"640x480-8", virge_row(640, 480, 8, 31250, 160, 136, 82, 61, 88, 2, 0, 0, 24)},
    {"768x576-8", virge_row(768, 576, 8, 29411, 144, 112, 32, 15, 64, 2, 0, 0, 24)},
    {"800x600-8", virge_row(800, 600, 8, 28571, 168, 104, 22, 1, 48, 2, 0, 0, 24)},
    {"1024x768-8", virge_row(1024, 768, 8, 12699, 176, 16, 28, 1, 96, 3, 10, 0, 24)},
    {"1152x886-8", virge_row(1152, 886, 8, 19230, 280, 168, 45, 1, 64, 10, 0, 0, 24)},
    {"1280x1024-8", virge_row(1280, 1024, 8, 7414, 232, 64, 38, 1, 112, 3, 10, 0, 24)},
    {"1600x1200-8", virge_row(1600, 1200, 8, 6411, 256, 32, 52, 10, 160, 8, 10, 0, 24)},
    {"640x480-16", virge_row(640, 480, 16, 31250, 152, 144, 82, 61, 88, 2, 0, 0, 24)},
    {"768x576-16", virge_row(768, 576, 16, 29411, 144, 112, 32, 15, 64, 2, 0, 0, 24)},
    {"800x600-16", virge_row(800, 600, 16, 28571, 168, 104, 22, 1, 48, 2, 0, 0, 24)},
    {"1024x768-16", virge_row(1024, 768, 16, 12500, 184, 40, 40, 2, 96, 1, 10, 0, 24)},
    {"1152x886-16", virge_row(1152, 886, 16, 19230, 280, 168, 45, 1, 64, 10, 0, 0, 24)},
    {"1280x1024-16", virge_row(1280, 1024, 16, 17857, 232, 232, 71, 15, 176, 12, 0, 0, 24)},
    {"1600x1200-16", virge_row(1600, 1200, 16, 13698, 336, 224, 77, 15, 176, 12, 0, 0, 24)},
    {"640x480-32", virge_row(640, 480, 32, 31250, 160, 136, 82, 61, 88, 2, 0, 0, 24)},
    {"768x576-32", virge_row(768, 576, 32, 29411, 144, 112, 32, 15, 64, 2, 0, 0, 24)},
    {"800x600-32", virge_row(800, 600, 32, 28571, 168, 104, 22, 1, 48, 2, 0, 0, 24)},
    {"1024x768-32", virge_row(1024, 768, 32, 20833, 272, 168, 39, 2, 72, 1, 0, 0, 24)},
    {"1152x886-32", virge_row(1152, 886, 32, 19230, 280, 168, 45, 1, 64, 10, 0, 0, 24)},
    {"1280x1024-32", virge_row(1280, 1024, 32, 17857, 232, 232, 71, 15, 176, 12, 0, 0, 24)},
    {"1600x1200-32", virge_row(1600, 1200, 32, 13698, 336, 224, 77, 15, 176, 12, 0, 0, 24)},
    {"1024x768-8i", virge_row(1024, 768, 8, 20833, 272, 168, 39, 2, 72, 1, 0, 1, 24)},
    {"1280x1024-8i", virge_row(1280, 1024, 8, 17857, 232, 232, 71, 15, 176, 12, 0, 1, 24)},
    {"1600x1200-8i", virge_row(1600, 1200, 8, 13698, 336, 224, 77, 15, 176, 12, 0, 1, 24)},
    {"1024x768-16i", virge_row(1024, 768, 16, 20833, 272, 168, 39, 2, 72, 1, 0, 1, 24)},
    {"1280x1024-16i", virge_row(1280, 1024, 16, 17857, 232, 232, 71, 15, 176, 12, 0, 1, 24)},
    {"1600x1200-16i", virge_row(1600, 1200, 16, 13698, 336, 224, 77, 15, 176, 12, 0, 1, 24)},
    {"1024x768-32i", virge_row(1024, 768, 32, 22222, 216, 144, 39, 2, 72, 1, 0, 1, 24)},
    {"1280x1024-32i", virge_row(1280, 1024, 32, 17857, 232, 232, 71, 15, 176, 12, 0, 1, 23)},
    {"1600x1200-32i", virge_row(1600, 1200, 32, 13698, 336, 224, 77, 15, 176, 12, 0, 1, 24)},
    {"320x240-8d", virge_row(320, 240, 8, 59259, 80, 80, 45, 26, 32, 1, 0, 2, 24)},
    {"320x240-16d", virge_row(320, 240, 16, 59259, 80, 80, 45, 26, 32, 1, 0, 2, 24)},
    {"320x240-32d", virge_row(320, 240, 32, 59259, 80, 80, 45, 26, 32, 1, 0, 2, 24)},
};

// Filled by virge_start before any register access. The video memory size comes later, from
// virge_hw_init, and virge_check_var refuses every mode while it is still zero.
constinit virge_board_windows virge_windows = {};
// Must be set before the first engine access, since it moves the engine registers by 0x20000. It
// also decides whether the depth is selected by an address or by a switch byte.
constinit u8 virge_on_zorro2 = 0;
// Set when a copy or fill is handed to the engine and cleared once virge_blit_idle has seen it
// finish, so drawing by the processor costs no register read when the engine was not used.
constinit u8 virge_blit_busy = 0;
// Software copy of the colours. virge_hw_getcolreg answers from here and does not read the chip;
// virge_hw_setcolreg stores six bits for each component.
constinit u8 virge_palette[256][3] = {};
constinit u32 virge_console_colours[16] = {};
constinit u16 virge_console_colours16[16] = {};
constinit fb_info virge_info = {};
constinit display virge_disp = {};
// A zero pixel_clock means that no option chose a mode; virge_start tests for that.
constinit fb_var_info virge_default_mode = {};
constinit int virge_console = 0;

}  // extern "C"

namespace {

// Meaningful once virge_loaded_valid is true; until then virge_read_par decodes the default mode
// instead.
constinit virge_par virge_loaded_par = {};
constinit bool virge_loaded_valid = false;
constinit int virge_inverse = 0;
constinit u32 virge_depth = 8;   // the depth of the loaded mode, for the colour registers

void sr(u8 i, u8 v) { virge_vga_out(0x3c4, i), virge_vga_out(0x3c5, v); }
void cr(u8 i, u8 v) { virge_vga_out(0x3d4, i), virge_vga_out(0x3d5, v); }
void gr(u8 i, u8 v) { virge_vga_out(0x3ce, i), virge_vga_out(0x3cf, v); }
// The attribute controller takes index and value through the same port and flips between them on
// each write. Reading 0x3da resets it to expect an index; without that read the two bytes could be
// taken the wrong way round.
void ar(u8 i, u8 v) {
    virge_vga_in(0x3da);
    virge_vga_out(0x3c0, i);
    virge_vga_out(0x3c0, v);
    udelay(10);
}

int bit(int v, int n) { return (v >> n) & 1; }

// Spins until the engine queue has room, with no time limit. The count is a five-bit field, so
// asking for more than 31 would never end. Callers ask for at least as many slots as the engine
// writes that follow.
void wait_fifo(unsigned slots) {
    while (((virge_engine_in(0x8504) >> 8) & 0x1f) < slots) {}
}

// Every CyberVision/3D is the large board: no smaller one exists to tell apart.
u32 virge_memory_probe() { return 0x400000; }

// Changes just the screen-off bit of the VGA clocking register and keeps the rest, so the mode's
// other settings survive a blank and unblank.
void virge_screen_blank(int on) { sr(0x01, u8((virge_rsr(0x01) & ~0x20) | (on ? 0x20 : 0))); }

// Wakes the board, and must precede all other register work. On Zorro II the configuration, VGA
// and register windows share one address, so the switch byte is changed before each group: 3 for
// the configuration writes, 1 for the wake-up, 2 for normal use afterwards.
void virge_enable() {
    if (virge_on_zorro2) virge_windows.switch_io[4] = 3;
    *reinterpret_cast<volatile u16*>(virge_windows.cfg_io + 0x10) = 0;
    // Keeps the store to offset 0x10 ahead of the one to offset 4; the second sync does the same
    // before the window is switched.
    __asm__ volatile("sync" ::: "memory");
    *reinterpret_cast<volatile u32*>(virge_windows.cfg_io + 4) = 0x02000003;
    __asm__ volatile("sync" ::: "memory");
    if (virge_on_zorro2) virge_windows.switch_io[4] = 1;
    virge_windows.vga_io[0xc3c0] = 1;
    io_barrier();
    if (virge_on_zorro2) virge_windows.switch_io[4] = 2;
}

// Programs clocks and CRT counters for a mode. It does no checking and divides by pixel_clock, so
// the mode must have passed virge_check_var. The colour fields of the argument are overwritten,
// which is why virge_set_video hands in a copy.
void virge_load_mode(fb_var_info* var) {
    int height = int(var->res_y), lower = int(var->margin_lower), vsync = int(var->vsync_length),
        upper = int(var->margin_upper);
    // The counters work on scan lines. A doubled 320x240 row with margins 45 and 26 and a sync of
    // 1 becomes 480 lines with 90, 52 and 2. Interlacing halves instead and rounds up, so a sync
    // of 1 stays 1 and does not vanish.
    bool doubled = var->vmode & FB_VMODE_DOUBLE, interlaced = var->vmode & FB_VMODE_INTERLACED;
    if (doubled) height *= 2, lower *= 2, vsync *= 2, upper *= 2;
    else if (interlaced) height = (height + 1) / 2, lower = (lower + 1) / 2, vsync = (vsync + 1) / 2,
                         upper = (upper + 1) / 2;
    int m, offset;
    u8 cr67;
    // The offset is the line length in units of 8 bytes: a virtual width of 800 gives 100 at 8
    // bits, 200 at 16 and 400 at 32. At 16 bits m doubles all the horizontal counts.
    switch (var->bits_per_pixel) {
    case 16:
        var->red = {11, 5, 0}, var->green = {5, 6, 0}, var->blue = {0, 5, 0}, var->transparency = {0, 0, 0};
        m = 2, offset = int(var->virtual_x / 4), cr67 = 0x50;
        break;
    case 32:
        var->red = {16, 8, 0}, var->green = {8, 8, 0}, var->blue = {0, 8, 0}, var->transparency = {24, 8, 0};
        m = 1, offset = int(var->virtual_x / 2), cr67 = 0xd0;
        break;
    default:
        var->red = var->green = var->blue = {0, 8, 0}, var->transparency = {0, 0, 0};
        m = 1, offset = int(var->virtual_x / 8), cr67 = 0x00;
        break;
    }
    int x = int(var->res_x), right = int(var->margin_right), hsync = int(var->hsync_length),
        left = int(var->margin_left);
    // Horizontal values count groups of 8 pixels, less the fixed amounts the registers expect. For
    // the 800x600-8 row: (800 + 104 + 48 + 168) / 8 - 5 = 135 for HT, 99 for HDE, 100 for HBS, 38
    // for HBL, 113 for HSS and 6 for HSL.
    int HT = m * ((x + right + hsync + left) / 8) - 5, HDE = m * (x / 8) - 1, HBS = m * (x / 8);
    int HBL = m * ((right + hsync + left) / 8) - 2, HSS = m * ((x + right) / 8), HSL = m * (hsync / 8);
    // The same row gives VT = 600 + 1 + 2 + 22 - 2 = 623, VDE = 599, VSS = 601 and VBL = 23.
    int VT = height + lower + vsync + upper - 2, VDE = height - 1, VSS = height + lower, VSL = vsync;
    int VBL = lower + vsync + upper - 2;

    // The screen stays off until all timing and pixel format registers agree, so half-programmed
    // modes are not shown.
    virge_screen_blank(1);
    // A set polarity bit means an active-low pulse. With sync 10, bit 0 is clear and bit 1 is set,
    // so 0x40 goes in and 0x80 stays out: horizontal low, vertical high. The register is read at
    // 0x3cc but written at 0x3c2.
    u8 misc = u8((virge_vga_in(0x3cc) & 0x2f) | ((var->sync & 1) ? 0 : 0x40) | ((var->sync & 2) ? 0 : 0x80) | 0x0c);
    virge_vga_out(0x3c2, misc);
    sr(0x0a, 0xc0);
    sr(0x15, 0x80);
    u16 mclk = virge_pll_value(50000000);
    // virge_pll_value packs two register bytes: the low one holds r and n, the high one holds m.
    sr(0x10, u8(mclk & 0x7f));
    sr(0x11, u8((mclk >> 8) & 0x7f));
    // The integer division yields kHz, so the fraction is lost: a period of 28571 gives 35000,
    // then 35000000 Hz.
    u16 pclk = virge_pll_value(long(1000000000 / var->pixel_clock) * 1000);
    sr(0x12, u8(pclk & 0x7f));
    sr(0x13, u8((pclk >> 8) & 0x7f));
    // Raising and dropping this bit comes after all four PLL bytes are in place, so the chip takes
    // up a complete set; the delay gives the clocks time to settle before the counters are
    // programmed.
    sr(0x15, 0xa0);
    sr(0x15, 0x80);
    udelay(100);

    // Counter registers hold 8 bits, so higher bits are gathered in 0x5d, 0x5e, 0x07 and 0x09. For
    // the 1280x1024-16 row HT is 2 * 240 - 5 = 475, or 0x1db: 0xdb goes to register 0 and the
    // ninth bit to bit 0 here.
    cr(0x5d, u8(bit(HT, 8) | bit(HDE, 8) << 1 | bit(HBS, 8) << 2 | bit(HSS, 8) << 4 | (HSL > 31 ? 0x20 : 0) |
                bit(HT - 5, 8) << 6));
    cr(0x5e, u8(0x40 | bit(VT, 10) | bit(VDE, 10) << 1 | bit(VDE, 10) << 2 | bit(VSS, 10) << 4));
    cr(0x10, u8(VSS));
    virge_rcr(0x11);
    // Bit 7 of this register write-protects registers 0 to 7 on a VGA. Writing it clear must come
    // before those registers are loaded below. The sync end keeps four bits: 601 + 2 = 603 leaves
    // 11.
    cr(0x11, u8(0x20 | ((VSS + VSL) & 0x0f)));
    cr(0x12, u8(VDE));
    cr(0x15, u8(VDE));
    cr(0x16, u8(VDE + VBL));
    cr(0x00, u8(HT));
    cr(0x3b, u8(HT - 5));
    cr(0x34, 0x10);
    cr(0x01, u8(HDE));
    cr(0x02, u8(HBS));
    // Blanking and sync ends are matched on their low bits alone. With HBS + HBL = 138, the five
    // bits here are 10, and bit 5, which is 0, goes into register 5.
    cr(0x03, u8((HBS + HBL) & 0x1f));
    cr(0x04, u8(HSS));
    cr(0x05, u8(bit(HBS + HBL, 5) << 7 | ((HSS + HSL) & 0x1f)));
    cr(0x06, u8(VT));
    cr(0x07, u8(0x10 | bit(VT, 8) | bit(VDE, 8) << 1 | bit(VDE, 8) << 3 | bit(VSS, 8) << 2 | bit(VT, 9) << 5 |
                bit(VDE, 9) << 6 | bit(VSS, 9) << 7));
    cr(0x09, u8(0x40 | (doubled ? 0x80 : 0) | bit(VDE, 9) << 5));
    // Together with the 0x10 in register 7 and the 0x40 in register 9, this puts the VGA line
    // compare beyond the picture, so the screen is not split.
    cr(0x18, 0xff);
    cr(0x3c, u8(HT / 2));
    cr(0x42, interlaced ? 0x20 : 0);
    // The offset can exceed 8 bits: 400 is 0x190, so 0x90 goes here and bit 8 lands in bit 4 of
    // register 0x51.
    cr(0x13, u8(offset));
    cr(0x51, u8((offset >> 4) & 0x30));

    // Waits for vertical retrace before the pixel format changes, but gives up after 10000 steps
    // of 10 microseconds, about a tenth of a second, so a missing retrace cannot hang the kernel.
    for (int i = 0; i < 10000 && !(virge_vga_in(0x3da) & 0x08); i++) udelay(10);
    virge_engine_out(0x8200, 0xc000);
    cr(0x67, cr67);
    // The read makes the next write an attribute index; the read after it leaves the port in that
    // state for later users.
    virge_vga_in(0x3da);
    virge_vga_out(0x3c0, var->bits_per_pixel == 8 ? 0x20 : 0);
    virge_vga_in(0x3da);
    virge_screen_blank(0);
    virge_windows.switch_io[0] = 0;
    // From here on the colour register routines use the new depth to choose between the palette
    // and the two console colour tables.
    virge_depth = var->bits_per_pixel;
}

u32 bytes_of(u32 depth) { return depth / 8; }

// Turns a request into what the chip can show, and never fails; refusing bad values is the work of
// virge_check_var. The depth is rounded up: 0 to 8 becomes 8, 9 to 16 becomes 16, and anything
// above, such as 24, becomes 32.
int virge_hw_decode_var(const fb_var_info* var, virge_par* par) {
    *par = virge_par{};
    par->var = *var;
    for (u32& r : par->var.reserved) r = 0;
    fb_var_info& v = par->var;
    // The horizontal counters advance in 8-pixel steps, so a width of 801 becomes 808.
    v.res_x = (v.res_x + 7) & ~7u;
    v.virtual_x = (v.virtual_x + 7) & ~7u;
    if (v.virtual_x < v.res_x) v.virtual_x = v.res_x;
    if (v.virtual_y < v.res_y) v.virtual_y = v.res_y;
    v.bits_per_pixel = v.bits_per_pixel <= 8 ? 8 : v.bits_per_pixel > 16 ? 32 : 16;
    v.accel_flags &= 1;
    // The colour fields a mode load writes back: the pixels the chip shows at that depth.
    if (v.bits_per_pixel == 8) v.red = v.green = v.blue = {0, 8, 0}, v.transparency = {0, 0, 0};
    else if (v.bits_per_pixel == 16) v.red = {11, 5, 0}, v.green = {5, 6, 0}, v.blue = {0, 5, 0}, v.transparency = {0, 0, 0};
    else v.red = {16, 8, 0}, v.green = {8, 8, 0}, v.blue = {0, 8, 0}, v.transparency = {24, 8, 0};
    return 0;
}

int virge_hw_encode_var(fb_var_info* var, const virge_par* par) {
    *var = par->var;
    return 0;
}

// Describes the memory layout of a mode. The address offsets must match screen_of, or programs
// mapping the device and the console would draw through different windows. On Zorro II the call
// also writes the board's switch, because one window serves every depth there.
int virge_hw_encode_fix(fb_fix_info* fix, const virge_par* par) {
    *fix = fb_fix_info{};
    strcpy(fix->id, "CyberVision/3D");
    u32 d = par->var.bits_per_pixel;
    u32 aperture = d == 8 ? 0x800000 : d == 16 ? 0x400000 : 0;
    if (virge_on_zorro2) {
        fix->mem_start = virge_windows.vram_phys;
        virge_windows.switch_io[8] = d == 8 ? 0x80 : d == 16 ? 0x40 : 0x00;
    } else {
        fix->mem_start = virge_windows.vram_phys + aperture;
    }
    fix->mem_length = virge_windows.vram_size;
    fix->mmio_start = virge_windows.regs_phys;
    fix->mmio_length = 0x8000;
    fix->type = FB_TYPE_PACKED_PIXELS;
    fix->visual = d == 8 ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
    // In bytes: a virtual width of 800 at 16 bits gives 1600.
    fix->line_length = par->var.virtual_x * d / 8;
    fix->accel = 5;
    return 0;
}

// Odd modes blank, even ones show.
void virge_hw_blank(int mode) { virge_screen_blank(mode & 1); }

// What the frame-buffer side asks of the chip.
struct virge_hw_operations {
    int (*init)();
    int (*encode_fix)(fb_fix_info* fix, const virge_par* par);
    int (*decode_var)(const fb_var_info* var, virge_par* par);
    int (*encode_var)(fb_var_info* var, const virge_par* par);
    int (*getcolreg)(unsigned index, unsigned* red, unsigned* green, unsigned* blue, unsigned* transp, fb_info* info);
    int (*setcolreg)(unsigned index, unsigned red, unsigned green, unsigned blue, unsigned transp, fb_info* info);
    void (*blank)(int mode);
};

constinit const virge_hw_operations virge_hw_ops = {
    .init = virge_hw_init,
    .encode_fix = virge_hw_encode_fix,
    .decode_var = virge_hw_decode_var,
    .encode_var = virge_hw_encode_var,
    .getcolreg = virge_hw_getcolreg,
    .setcolreg = virge_hw_setcolreg,
    .blank = virge_hw_blank,
};

void virge_read_par(virge_par* par) {
    if (virge_loaded_valid) *par = virge_loaded_par;
    else virge_hw_ops.decode_var(&virge_default_mode, par);
}

void virge_store_par(const virge_par* par) {
    virge_loaded_par = *par;
    virge_loaded_valid = true;
}

// A console number out of range stands for the board itself, which has its own display record.
display* display_of(int con) { return con < 0 || con >= FB_CONSOLES ? &virge_disp : &fb_display[con]; }

// The device file passes -1 when no console of this board is shown: the chip's own state.
bool is_shown(int con) { return con < 0 || con >= FB_CONSOLES || con == virge_console; }

u8* screen_of(u32 depth) {
    if (virge_on_zorro2) return virge_windows.vram;
    return virge_windows.vram + (depth == 8 ? 0x800000 : depth == 16 ? 0x400000 : 0);
}

// Picks the drawing routines by depth and acceleration bit. At 8 bits the colour index is already
// the pixel value, so no table is attached; deeper modes need one to turn an index into a pixel.
void set_switch(display* p, bool colour_tables) {
    bool accel = p->var.accel_flags & 1;
    p->dispsw_data = nullptr;
    switch (p->var.bits_per_pixel) {
    case 8: p->dispsw = accel ? &virge_switch_8 : &fbcon_cfb8; break;
    case 16:
        p->dispsw = accel ? &virge_switch_16 : &fbcon_cfb16;
        if (colour_tables) p->dispsw_data = virge_console_colours16;
        break;
    case 32:
        p->dispsw = accel ? &virge_switch_32 : &fbcon_cfb32;
        if (colour_tables) p->dispsw_data = virge_console_colours;
        break;
    default: p->dispsw = &fbcon_dummy; break;
    }
}

// Depth and width come from p->var, so the caller must have stored the mode there first.
void fill_disp(display* p, const fb_fix_info& fix) {
    p->screen_base = screen_of(p->var.bits_per_pixel);
    p->visual = int(fix.visual);
    p->type = int(fix.type);
    p->type_aux = int(fix.type_aux);
    p->ypan_step = fix.ypan_step;
    p->ywrap_step = fix.ywrap_step;
    p->line_length = p->var.virtual_x * bytes_of(p->var.bits_per_pixel);
    p->can_soft_blank = 1;
    p->inverse = u16(virge_inverse);
}

// For the board's own record, virge_disp.var must already be current; virge_start calls
// virge_get_var with -1 beforehand for this reason.
void virge_set_disp(int con) {
    display* p = display_of(con);
    virge_par par;
    if (con < 0) virge_read_par(&par);
    else virge_hw_ops.decode_var(&fb_display[con].var, &par);
    fb_fix_info fix;
    virge_hw_ops.encode_fix(&fix, &par);
    fill_disp(p, fix);
    // The 16- and 32-bit drawing reads its colours from the console colour table.
    set_switch(p, true);
}

// An empty map means the console has set no colours of its own, so it gets the default one of 256
// entries at 8 bits and 16 at the deeper modes.
const fb_cmap* map_or_default(const display* p) {
    return p->cmap.length ? &p->cmap : fb_default_cmap(p->var.bits_per_pixel == 8 ? 256 : 16);
}

// Other consoles are skipped, as the hardware colours belong to the one on screen; theirs are
// installed when virge_switch_con shows them.
void virge_install_cmap(int con) {
    if (con != virge_console) return;
    fb_set_cmap(const_cast<fb_cmap*>(map_or_default(&fb_display[con])), 1, virge_hw_ops.setcolreg, &virge_info);
}

int virge_get_fix(fb_fix_info* fix, int con, fb_info*) {
    virge_par par;
    if (con < 0 || con >= FB_CONSOLES) virge_read_par(&par);
    else virge_hw_ops.decode_var(&fb_display[con].var, &par);
    virge_hw_ops.encode_fix(fix, &par);
    return 0;
}

// Asking for the board's own state also refreshes virge_disp.var, which fill_disp depends on.
int virge_get_var(fb_var_info* var, int con, fb_info*) {
    if (con < 0 || con >= FB_CONSOLES) {
        virge_par par;
        virge_read_par(&par);
        virge_hw_ops.encode_var(var, &par);
        virge_disp.var = *var;
    } else {
        *var = fb_display[con].var;
    }
    return 0;
}

// Checks, rounds and, if asked to activate now, applies a mode. The caller's record receives the
// rounded values even when it is merely testing, and a test returns before the stored mode, the
// display or the chip is touched.
int virge_set_var(fb_var_info* var, int con, fb_info* info) {
    if (int r = virge_check_var(var)) return r;
    virge_par par;
    virge_hw_ops.decode_var(var, &par);
    bool now = (var->activate & FB_ACTIVATE_MASK) == FB_ACTIVATE_NOW;
    if (now) virge_store_par(&par);
    u32 activate = var->activate;
    virge_hw_ops.encode_var(var, &par);
    var->activate = activate;
    if (!now) return 0;
    display* p = display_of(con);
    fb_var_info old = p->var;
    p->var = *var;
    // A change of timings alone leaves the layout and drawing routines valid, so they are not
    // rebuilt.
    if (old.res_x != var->res_x || old.res_y != var->res_y || old.virtual_x != var->virtual_x ||
        old.virtual_y != var->virtual_y || old.bits_per_pixel != var->bits_per_pixel ||
        old.accel_flags != var->accel_flags) {
        fb_fix_info fix;
        virge_hw_ops.encode_fix(&fix, &par);
        fill_disp(p, fix);
        set_switch(p, true);
        // virge_start sets changevar to null, so the hook has to be tested before the call.
        if (info->changevar && con >= 0) info->changevar(con);
    }
    if (old.bits_per_pixel != var->bits_per_pixel) {
        // The old map has the wrong size for the new depth. Asking for length 0 drops it, and
        // map_or_default then supplies the default.
        if (int r = fb_alloc_cmap(&p->cmap, 0, 0)) return r;
        if (con >= 0) virge_install_cmap(con);
    }
    // A hidden console just keeps its mode in p->var; virge_switch_con loads it later.
    if (is_shown(con)) virge_set_video(&p->var);
    return 0;
}

int virge_get_cmap(fb_cmap* cmap, int kspc, int con, fb_info* info) {
    if (is_shown(con)) return fb_get_cmap(cmap, kspc, virge_hw_ops.getcolreg, info);
    fb_copy_cmap(map_or_default(&fb_display[con]), cmap, kspc ? CMAP_KERNEL_TO_KERNEL : CMAP_TO_USER);
    return 0;
}

int virge_set_cmap(fb_cmap* cmap, int kspc, int con, fb_info* info) {
    display* p = con < 0 || con >= FB_CONSOLES ? nullptr : &fb_display[con];
    // The map is allocated even for the shown console, whose colours go straight to the hardware:
    // a nonzero length is what makes virge_switch_con save them when it leaves that console.
    if (p && !p->cmap.length)
        if (int r = fb_alloc_cmap(&p->cmap, p->var.bits_per_pixel == 8 ? 256 : 16, 0)) return r;
    if (is_shown(con)) return fb_set_cmap(cmap, kspc, virge_hw_ops.setcolreg, info);
    fb_copy_cmap(cmap, &p->cmap, kspc ? CMAP_KERNEL_TO_KERNEL : CMAP_FROM_USER);
    return 0;
}

int virge_switch_con(int con, fb_info* info) {
    display* old = &fb_display[virge_console];
    // Must run while the old console's colours are still loaded. The fb comparison keeps this
    // board's colours out of a console that is shown on another board.
    if (old->cmap.length && old->fb == info) fb_get_cmap(&old->cmap, 1, virge_hw_ops.getcolreg, info);
    virge_console = con;
    // The mode goes first because virge_hw_setcolreg chooses its target by the loaded depth. A
    // mode that fails the check is not loaded, but the switch still completes.
    if (virge_check_var(&fb_display[con].var) == 0) virge_set_video(&fb_display[con].var);
    virge_install_cmap(con);
    return 0;
}

int virge_update_var(int, fb_info*) { return 0; }

constinit const fb_ops virge_ops = {
    .owner = nullptr,
    .open = nullptr,
    .release = nullptr,
    .get_fix = virge_get_fix,
    .get_var = virge_get_var,
    .set_var = virge_set_var,
    .get_cmap = virge_get_cmap,
    .set_cmap = virge_set_cmap,
};

// The background is a four-bit field of the erase character, so it ranges from 0 to 15 and fits
// the console colour tables. Without a console it is 0.
u32 background_index(virtual_console* vc, display* p) {
    return vc ? u32((vc->vc_video_erase_char >> p->bg_shift) & 0x0f) : 0;
}

// Converts character cells to pixels. A 32-bit pixel is moved as two 16-bit ones, so horizontal
// values double: with an 8-pixel font, column 10 starts at 160 instead of 80. Vertical values stay
// as they are.
void accel_bmove(display* p, int sy, int sx, int dy, int dx, int height, int width) {
    u32 d = p->var.bits_per_pixel, scale = d == 32 ? 2 : 1, fw = p->font_width * scale, fh = p->font_height;
    virge_blit_copy(u16(sx * fw), u16(sy * fh), u16(dx * fw), u16(dy * fh), u16(width * fw), u16(height * fh),
                    p->line_length, d == 32 ? 16 : d);
}

void accel_clear(virtual_console* vc, display* p, int sy, int sx, int height, int width) {
    u32 d = p->var.bits_per_pixel, fw = p->font_width, fh = p->font_height, index = background_index(vc, p);
    if (d == 32) {
        // The engine fills 32-bit pixels as pairs of 16-bit ones: a colour whose halves differ
        // is drawn by the processor.
        u32 colour = virge_console_colours[index];
        // Black, or 0x00aa00aa, has equal halves and goes to the engine. Grey 0x00aaaaaa splits
        // into 0x00aa and 0xaaaa, so the processor draws it, after waiting for the engine to leave
        // the memory alone.
        if ((colour >> 16) != (colour & 0xffff)) {
            virge_blit_idle();
            fbcon_cfb32_clear(vc, p, sy, sx, height, width);
            return;
        }
        virge_blit_fill(u16(sx * fw * 2), u16(sy * fh), u16(width * fw * 2), u16(height * fh), colour & 0xffff,
                        p->line_length, 16);
        return;
    }
    // The fill takes a pixel value: the palette index at 8 bits, the console colour at 16.
    u32 colour = d == 8 ? index : virge_console_colours16[index];
    virge_blit_fill(u16(sx * fw), u16(sy * fh), u16(width * fw), u16(height * fh), colour, p->line_length, d);
}

// Gives virge_blit_idle the signature the after-engine wrappers take as their template argument.
void blitter_idle(display*) { virge_blit_idle(); }

int virge_find_mode(const char* name) {
    for (int i = 0; i < VIRGE_MODES; i++)
        if (!strcmp(name, virge_modes[i].name)) return i;
    return -1;
}

}  // namespace

extern "C" {

// Moves and clears go to the engine; character, reverse and margin drawing is done by the
// processor through wrappers given blitter_idle, so it does not race a running blit.
#define VIRGE_SWITCH(D)                                                                                {                                                                                                      .setup = fbcon_cfb##D##_setup, .bmove = accel_bmove, .clear = accel_clear,                        .putc = fbcon_putc_after_engine<blitter_idle, fbcon_cfb##D##_putc>, .putcs = fbcon_putcs_after_engine<blitter_idle, fbcon_cfb##D##_putcs>,              .revc = fbcon_revc_after_engine<blitter_idle, fbcon_cfb##D##_revc>, .cursor = nullptr, .set_font = nullptr,                  .clear_margins = fbcon_clear_margins_after_engine<blitter_idle, fbcon_cfb##D##_clear_margins>, .fontwidth_mask = 0x8888,       }
constinit const display_switch virge_switch_8 = VIRGE_SWITCH(8);
constinit const display_switch virge_switch_16 = VIRGE_SWITCH(16);
constinit const display_switch virge_switch_32 = VIRGE_SWITCH(32);

// The exclusive-or with 3 reverses the byte position within each 32-bit word: port 0x3c4 is read
// at 0x83c7. The barrier keeps accesses in order, which index and data pairs rely on.
u8 virge_vga_in(u32 port) {
    u8 v = virge_windows.regs[0x8000 + (port ^ 3)];
    io_barrier();
    return v;
}

void virge_vga_out(u32 port, u8 v) {
    virge_windows.regs[0x8000 + (port ^ 3)] = v;
    io_barrier();
}

u32 virge_engine_in(u32 reg) {
    u32 v = *reinterpret_cast<volatile u32*>(virge_windows.regs + (virge_on_zorro2 ? 0x20000 : 0) + reg);
    io_barrier();
    return v;
}

void virge_engine_out(u32 reg, u32 v) {
    *reinterpret_cast<volatile u32*>(virge_windows.regs + (virge_on_zorro2 ? 0x20000 : 0) + reg) = v;
    io_barrier();
}

// Searches for the divider whose output, 14318000 * (m + 2) / ((n + 2) * 2^r), is nearest to f.
// For 50000000, r = 2, n = 7 and m = 123 win with 49715250 Hz, packed as 0x7b47. If nothing fits,
// it prints a message and returns 0.
u16 virge_pll_value(long f) {
    long best = -1;
    u16 value = 0;
    for (int r = 0; r <= 3; r++) {
        u64 scaled = u64(f) << r;
        // The undivided clock must lie between 135 and 270 MHz. The 320x240 rows ask for 16875000
        // Hz, which at r = 3 is exactly the lower limit and passes.
        if (scaled < 135000000 || scaled > 270000000) continue;
        for (int n = 1; n <= 31; n++) {
            u8 m = u8(u64(f) * u64(n + 2) * (1u << r) / 14318000 - 2);
            // m grows with n, so once it is too large the rest of the row is too. It rises by at
            // most 19 a step, so this stops the loop before the u8 could wrap.
            if (m == 0 || m > 127) break;
            long clock = long((14318000 / (n + 2)) * (m + 2) / (1 << r));
            long d = clock > f ? clock - f : f - clock;
            if (best < 0 || d < best) best = d, value = u16(m << 8 | r << 5 | n);
        }
    }
    if (best < 0) printk("Can't compute clock PLL values for %ld Hz clock\n", f);
    return value;
}

// Brings the chip to a known state and must run before any mode is checked or loaded, since it
// sets the video memory size.
int virge_hw_init() {
    virge_enable();
    virge_vga_out(0x3c2, 0x07);
    // This value, like those written to 0x38 and 0x39 below, unlocks S3's extended registers; the
    // writes to them further down depend on it.
    sr(0x08, 0x06);
    virge_vga_in(0x3cc);
    cr(0x38, 0x48);
    cr(0x32, 0x00);
    cr(0x39, 0xa5);
    cr(0x35, 0x00);
    cr(0x40, 0x01);
    virge_vga_out(0x3da, 0);
    cr(0x65, 0x00);
    cr(0x66, 0x82);
    virge_engine_out(0x850c, 0x11);
    cr(0x08, 0);
    for (u8 i = 0x0a; i <= 0x0f; i++) cr(i, 0);
    cr(0x43, 0);
    cr(0x45, 0);
    for (u8 i = 0x46; i <= 0x49; i++) cr(i, 0);
    // The read resets the position within the cursor colour registers, so the three writes to each
    // of them start at the first byte.
    virge_rcr(0x45);
    for (int i = 0; i < 3; i++) cr(0x4a, 0);
    for (int i = 0; i < 3; i++) cr(0x4b, 0);
    for (u8 i = 0x4c; i <= 0x4f; i++) cr(i, 0);
    cr(0x14, 0);
    cr(0x17, 0xe3);
    cr(0x33, 0x22);
    cr(0x56, 0);
    cr(0x69, 0);
    cr(0x31, 0x08);
    cr(0x53, 0x08);
    cr(0x54, 0x02);
    cr(0x61, 0x9f);
    cr(0x59, 0);
    cr(0x5a, 0);
    cr(0x66, 0x81);
    cr(0x3a, 0x90);
    cr(0x58, 0x13);
    virge_windows.vram_size = virge_memory_probe();
    cr(0x58, virge_windows.vram_size == 0x400000 ? 0x13 : 0x12);
    // In Zorro II mode the top 0x60000 bytes of the window hold the registers and the switch.
    if (virge_on_zorro2) virge_windows.vram_size -= 0x60000;
    cr(0x6a, 0);
    cr(0x55, 0);
    sr(0x01, 0x01);
    sr(0x02, 0xff);
    sr(0x03, 0x00);
    sr(0x04, 0x02);
    sr(0x18, 0);
    sr(0x1c, 0);
    sr(0x09, 0);
    sr(0x0b, 0);
    sr(0x14, 0);
    sr(0x0d, 0);
    for (u8 i = 0; i <= 4; i++) gr(i, 0);
    gr(0x05, 0x40);
    gr(0x06, 0x01);
    gr(0x07, 0x0f);
    gr(0x08, 0xff);
    // An identity mapping: attribute entry i selects colour i, so pixel values reach the palette
    // unchanged.
    for (u8 i = 0; i < 16; i++) ar(i, i);
    ar(0x10, 0x41);
    ar(0x11, 0xff);
    ar(0x12, 0x0f);
    ar(0x13, 0);
    ar(0x14, 0);
    virge_vga_out(0x3c6, 0xff);
    for (int i = 0; i < 256; i++) virge_palette[i][0] = virge_palette[i][1] = virge_palette[i][2] = u8(i);
    // On Zorro II the size is 0x400000 - 0x60000 = 0x3a0000, so the clearing stops exactly where
    // the switch window starts and does not run over the registers.
    memset(virge_windows.vram, 0, virge_windows.vram_size);
    return 0;
}

// Takes 16-bit components and returns 1 for an index the depth does not have. Red 0xffff, green
// 0x8000, blue 0 is stored as 63, 32, 0 in the palette; the console pixel is 0xfc00 at 16 bits and
// 0xff8000 at 32.
int virge_hw_setcolreg(unsigned index, unsigned red, unsigned green, unsigned blue, unsigned, fb_info*) {
    if (virge_depth == 8 ? index > 255 : index > 15) return 1;
    virge_palette[index][0] = u8(red >> 10);
    virge_palette[index][1] = u8(green >> 10);
    virge_palette[index][2] = u8(blue >> 10);
    if (virge_depth == 8) {
        // The palette port takes the index once and then red, green and blue in that order.
        virge_vga_out(0x3c8, u8(index));
        virge_vga_out(0x3c9, u8(red >> 10));
        virge_vga_out(0x3c9, u8(green >> 10));
        virge_vga_out(0x3c9, u8(blue >> 10));
    } else if (virge_depth == 16) {
        virge_console_colours16[index] = u16((red & 0xf800) | ((green >> 5) & 0x7e0) | ((blue >> 11) & 0x1f));
    } else {
        virge_console_colours[index] = ((red << 8) & 0xff0000) | (green & 0xff00) | ((blue >> 8) & 0xff);
    }
    return 0;
}

int virge_hw_getcolreg(unsigned index, unsigned* red, unsigned* green, unsigned* blue, unsigned* transp,
                       fb_info*) {
    if (index > 255 || (virge_depth != 8 && index > 15)) return 1;
    // Repeats the six bits to fill sixteen, so full scale stays full scale: 0x3f gives 0xffff,
    // while 0x20 gives 0x8208.
    auto widen = [](unsigned c) { return (c << 10) | (c << 4) | (c >> 2); };
    *red = widen(virge_palette[index][0]);
    *green = widen(virge_palette[index][1]);
    *blue = widen(virge_palette[index][2]);
    *transp = 0;
    return 0;
}

void virge_blank_hook(int mode, fb_info*) { virge_hw_ops.blank(mode); }

void virge_set_video(const fb_var_info* var) {
    fb_var_info v = *var;
    // Covers the four engine writes here and the one inside virge_load_mode.
    wait_fifo(6);
    virge_engine_out(0xa4dc, v.res_x - 1);
    virge_engine_out(0xa4e0, v.res_y - 1);
    virge_engine_out(0xa4d4, 0);
    virge_engine_out(0xa4d8, 0);
    virge_load_mode(&v);
}

// Modes the chip shows from its memory: a pixel period, sizes inside the video memory and the
// CRT counters, and the depths the decoding leaves (8, 16 and 32).
int virge_check_var(const fb_var_info* var) {
    // A zero period would be a division by zero in virge_load_mode.
    if (!var->pixel_clock || !var->res_x || !var->res_y) return -EINVAL;
    // Tested on the raw values, before rounding up to 8 could wrap a huge width round to a small
    // one.
    if (var->res_x > 2048 || var->res_y > 2048 || var->virtual_x > 2048 || var->virtual_y > 4096) return -EINVAL;
    if (var->bits_per_pixel > 32) return -EINVAL;
    virge_par par;
    virge_hw_decode_var(var, &par);
    const fb_var_info& v = par.var;
    // Widened to 64 bits before multiplying. 1600x1200 at 16 bits needs 3840000 bytes: it fits the
    // 4194304 of Zorro III but not the 3801088 left on Zorro II. At 32 bits it needs 7680000 and
    // is refused on both.
    if (u64(v.virtual_x) * v.virtual_y * bytes_of(v.bits_per_pixel) > virge_windows.vram_size) return -EINVAL;
    if (var->margin_left > 4096 || var->margin_right > 4096 || var->hsync_length > 4096 ||
        var->margin_upper > 4096 || var->margin_lower > 4096 || var->vsync_length > 4096)
        return -EINVAL;
    return 0;
}

void virge_blit_idle() {
    if (!virge_blit_busy) return;
    while (!(virge_engine_in(0x8504) & 0x2000)) {}
    virge_blit_busy = 0;
}

// Copies a rectangle that may overlap its target by choosing the direction. Moving 16 pixels from
// x 0 to x 8 starts at the right edges, 15 and 23, and runs leftwards, so source pixels are read
// before they are overwritten. Rows are handled the same way.
void virge_blit_copy(u16 x0, u16 y0, u16 x1, u16 y1, u16 width, u16 height, u32 stride, u32 depth) {
    u32 command = 0x01980020 | (depth == 16 || depth == 32 ? 4 : 0);
    if (x0 > x1) command |= 0x02000000;
    else x0 = u16(x0 + width - 1), x1 = u16(x1 + width - 1);
    if (y0 > y1) command |= 0x04000000;
    else y0 = u16(y0 + height - 1), y1 = u16(y1 + height - 1);
    wait_fifo(10);
    virge_blit_idle();
    // Set before the command goes out, so the next virge_blit_idle waits for this copy.
    virge_blit_busy = 1;
    virge_engine_out(0xa4f4, 1);
    virge_engine_out(0xa4e8, 0xffffffff);
    virge_engine_out(0xa4ec, 0xffffffff);
    virge_engine_out(0xa504, u32(width) << 16 | height);
    virge_engine_out(0xa508, u32(x0) << 16 | y0);
    virge_engine_out(0xa50c, u32(x1) << 16 | y1);
    // Source and target share the line length, one in each half of the word.
    virge_engine_out(0xa4e4, stride << 16 | stride);
    // Written last because it starts the operation; the coordinates must already be in place.
    virge_engine_out(0xa500, command);
}

void virge_blit_fill(u16 x, u16 y, u16 width, u16 height, u32 colour, u32 stride, u32 depth) {
    u32 command = 0x16000120 | (depth == 16 || depth == 32 ? 4 : 0);
    wait_fifo(7);
    virge_blit_idle();
    virge_blit_busy = 1;
    virge_engine_out(0xa4f4, depth == 8 ? colour & 0xff : colour & 0xffff);
    virge_engine_out(0xa504, u32(width) << 16 | height);
    virge_engine_out(0xa50c, u32(x) << 16 | y);
    virge_engine_out(0xa4e4, stride << 16 | stride);
    virge_engine_out(0xa500, command);
}

// Parses the comma-separated option text, cutting it up in place. It must run before virge_start,
// which reads the results. With several mode names the last one wins; whether the mode fits the
// memory is checked later, when the size is known.
int __init virge_options(char* text) {
    virge_info.font_name[0] = 0;
    if (!text || !*text) return 0;
    while (char* piece = strsep(&text, ",")) {
        if (!*piece) continue;
        if (!strcmp(piece, "inverse")) {
            virge_inverse = 1;
            fb_invert_cmaps();
        } else if (!strncmp(piece, "font:", 5)) {
            // Leaves room for the terminator, which strncpy does not add when the name is too
            // long.
            strncpy(virge_info.font_name, piece + 5, sizeof virge_info.font_name - 1);
            virge_info.font_name[sizeof virge_info.font_name - 1] = 0;
        } else {
            // The short names mean the 800x600 rows. A name not in the table gives -1 and so
            // selects the default row.
            int row = !strcmp(piece, "virge8") ? 2 : !strcmp(piece, "virge16") ? 9 : !strcmp(piece, "virge32") ? 16
                                                                                                                : virge_find_mode(piece);
            virge_default_mode = virge_modes[row < 0 ? VIRGE_DEFAULT_ROW : row].var;
        }
    }
    printk(KERN_INFO "mode : xres=%d, yres=%d, bpp=%d\n", int(virge_default_mode.res_x), int(virge_default_mode.res_y),
           int(virge_default_mode.bits_per_pixel));
    return 0;
}

// Finds the board, claims and maps it, then sets up the chip, the first mode and the registration.
// The windows must exist before virge_hw_ops.init touches a register, and init must run before a
// mode can be checked.
int __init virge_start() {
    zorro_device* z = zorro_find_device(VIRGE_ZORRO_ID, nullptr);
    if (!z) return -ENODEV;
    u32 board = z->resource.start;
    // An address within the first 16 MB means a Zorro II board, where 4 MB hold everything; above
    // that it is Zorro III with separate windows.
    if (board <= 0xffffff) {
        if (!__request_region(&iomem_resource, board, 0x400000, "S3 ViRGE")) return -ENOMEM;
        virge_on_zorro2 = 1;
        // This space is reached at a fixed offset from AMIGA_IO_BASE, so nothing is mapped here
        // and no mapping can fail.
        u8* fixed = reinterpret_cast<u8*>((unsigned long)(AMIGA_IO_BASE + board));
        virge_windows.vram = fixed;
        virge_windows.regs = virge_windows.vga_io = virge_windows.cfg_io = fixed + 0x3c0000;
        virge_windows.switch_io = fixed + 0x3a0000;
        virge_windows.vram_phys = board;
        virge_windows.regs_phys = board + 0x3c0000;
        printk(KERN_INFO "CV3D detected running in Z2 mode.\n");
    } else {
        if (!__request_region(&iomem_resource, board, 0x1000000, "S3 ViRGE")) return -ENOMEM;
        virge_on_zorro2 = 0;
        virge_windows.vram = static_cast<u8*>(ioremap(board + 0x4000000, 0x1000000));
        virge_windows.regs = static_cast<volatile u8*>(ioremap(board + 0x5000000, 0x10000));
        virge_windows.vga_io = static_cast<volatile u8*>(ioremap(board + 0xc000000, 0x10000));
        virge_windows.cfg_io = static_cast<volatile u8*>(ioremap(board + 0xc0e0000, 0x256));
        virge_windows.switch_io = static_cast<volatile u8*>(ioremap(board + 0x8000000, 0x1000));
        // Any failed mapping gives the claimed region back, so the address range is not left
        // reserved.
        if (!virge_windows.vram || !virge_windows.regs || !virge_windows.vga_io || !virge_windows.cfg_io || !virge_windows.switch_io) {
            __release_region(&iomem_resource, board, 0x1000000);
            return -ENOMEM;
        }
        virge_windows.vram_phys = board + 0x4000000;
        virge_windows.regs_phys = board + 0x5000000;
        printk(KERN_INFO "CV3D detected running in Z3 mode\n");
    }
    fb_info& info = virge_info;
    strcpy(info.mode_name, "CyberVision/3D");
    info.changevar = nullptr;
    info.device = u16(-1);
    info.flags = 0;
    info.ops = &virge_ops;
    info.disp = &virge_disp;
    info.switch_con = virge_switch_con;
    info.updatevar = virge_update_var;
    info.blank = virge_blank_hook;

    virge_hw_ops.init();
    // Without an option, or with a row the video memory cannot hold, the row an unknown name selects.
    if (!virge_default_mode.pixel_clock || virge_check_var(&virge_default_mode))
        virge_default_mode = virge_modes[VIRGE_DEFAULT_ROW].var;
    virge_par par;
    virge_hw_ops.decode_var(&virge_default_mode, &par);
    fb_var_info start;
    virge_hw_ops.encode_var(&start, &par);
    start.activate = FB_ACTIVATE_NOW;
    // Console -1 addresses the board itself and counts as shown, so this loads the chip at once
    // and records the mode.
    virge_set_var(&start, -1, &info);
    // Gives the first console the loaded mode and fills virge_disp.var, which virge_set_disp needs
    // next.
    virge_get_var(&fb_display[0].var, -1, &info);
    virge_set_disp(-1);
    // Takes effect because virge_console starts at 0; the mode is already loaded, so the colours
    // go to the table for its depth.
    virge_install_cmap(0);
    if (register_framebuffer(&info) < 0) {
        printk(KERN_ERR "virgefb: register_framebuffer failed\n");
        return -EINVAL;
    }
    printk(KERN_INFO "fb%d: %s frame buffer device, using %ldK of video memory\n", GET_FB_IDX(info.device),
           info.mode_name, long(virge_windows.vram_size / 1024));
    return 0;
}

}  // extern "C"
