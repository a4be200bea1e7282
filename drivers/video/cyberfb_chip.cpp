// The Cybervision 64's S3 Trio64: the clock synthesiser table and choice, the board's control
// port, the sizing of the video memory, the chip's set-up at boot and the programming of a
// video mode.
#include "cyberfb.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/delay.h>

// Synthesiser settings (a, b): M = a + 2, N = (b & 0x1f) + 2, post-divider 2^((b >> 5) & 3), from
// about 12.5 MHz to 135 MHz in steps of about 0.5 MHz, rising.
extern "C" constinit const cyber_clock cyber_clock_table[CYBER_CLOCKS] = {
    {19, 97}, {107, 109}, {81, 105}, {127, 95}, {83, 83}, {65, 62}, {65, 61}, {65, 60}, {74, 63}, {126, 89}, {81, 79}, {81, 63}, {78, 61}, {104, 82}, {66, 55}, {104, 81}, {118, 83}, {121, 83}, {124, 83}, {90, 60}, {89, 59}, {91, 59}, {93, 59}, {85, 56}, {121, 80}, {113, 63}, {126, 80}, {114, 62}, {94, 56}, {126, 79}, {113, 60}, {119, 61}, {125, 62}, {95, 54}, {109, 57}, {90, 52}, {117, 58}, {106, 55}, {77, 48}, {105, 54}, {75, 47}, {113, 55}, {124, 57}, {88, 49}, {123, 56}, {115, 54}, {87, 48}, {81, 31}, {120, 54}, {65, 24}, {79, 29}, {88, 47}, {116, 52}, {123, 53}, {119, 52}, {115, 51}, {77, 26}, {118, 51}, {102, 48}, {115, 50}, {72, 23}, {124, 51}, {101, 47}, {93, 29}, {122, 50}, {92, 28}, {112, 48}, {107, 47}, {66, 19}, {106, 31}, {84, 24}, {125, 49}, {96, 27}, {114, 47}, {98, 27}, {92, 25}, {107, 29}, {101, 27}, {102, 27}, {103, 27}, {104, 27}, {105, 27}, {106, 27}, {92, 23}, {127, 47}, {109, 27}, {83, 20}, {115, 28}, {116, 28}, {125, 30}, {126, 30}, {103, 24}, {108, 25}, {113, 26}, {114, 26}, {69, 15}, {78, 17}, {117, 26}, {105, 23}, {80, 17}, {85, 18}, {112, 24}, {82, 17}, {96, 20}, {119, 25}, {93, 19}, {112, 23}, {122, 25}, {123, 25}, {124, 25}, {92, 18}, {69, 13}, {122, 24}, {118, 23}, {119, 23}, {115, 22}, {106, 20}, {82, 15}, {127, 24}, {123, 23}, {104, 19}, {125, 23}, {85, 15}, {101, 18}, {81, 14}, {92, 16}, {124, 22}, {125, 22}, {115, 20}, {73, 12}, {122, 21}, {112, 19}, {69, 11}, {119, 20}, {81, 13}, {126, 21}, {110, 18}, {122, 20}, {117, 19}, {95, 15}, {107, 17}, {102, 16}, {91, 14}, {74, 11}, {98, 15}, {69, 10}, {117, 18}, {124, 19}, {125, 19}, {107, 16}, {65, 9}, {96, 14}, {115, 17}, {122, 18}, {79, 11}, {117, 17}, {124, 18}, {112, 16}, {119, 17}, {126, 18}, {101, 14}, {121, 17}, {115, 16}, {70, 9}, {123, 17}, {117, 16}, {111, 15}, {125, 17}, {92, 12}, {106, 14}, {93, 12}, {73, 9}, {94, 12}, {122, 16}, {88, 11}, {123, 16}, {124, 16}, {125, 16}, {111, 14}, {69, 8}, {105, 13}, {127, 16}, {106, 13}, {121, 15}, {78, 9}, {93, 11}, {108, 13}, {116, 14}, {124, 15}, {65, 7}, {125, 15}, {126, 15}, {66, 7}, {89, 10}, {120, 14}, {113, 13}, {121, 14}, {83, 9}, {122, 14}, {115, 13}, {92, 10}, {116, 13}, {77, 8}, {117, 13}, {125, 14}, {126, 14}, {127, 14}, {111, 12}, {71, 7}, {112, 12}, {88, 9}, {113, 12}, {97, 10}, {114, 12}, {106, 11}, {115, 12}, {107, 11}, {99, 10}, {91, 9}, {117, 12}, {126, 13}, {75, 7}, {127, 13}, {67, 6}, {102, 10}, {85, 8}, {94, 9}, {112, 11}, {86, 8}, {104, 10}, {69, 6}, {96, 9}, {123, 12}, {124, 12}, {125, 12}, {116, 11}, {107, 10}, {80, 7}, {117, 11}, {99, 9}, {81, 7}, {109, 10}, {63, 5}, {110, 10}, {101, 9}, {92, 8}, {64, 5}
};

extern "C" {

constinit volatile u8* cyber_regs = nullptr;
constinit u8* cyber_vram = nullptr;
constinit volatile u8* cyber_board = nullptr;
constinit u32 cyber_vram_phys = 0, cyber_regs_phys = 0, cyber_board_phys = 0, cyber_board_size = 0;
constinit u32 cyber_vram_size = 0;
constinit u8 cyber_control_shadow = 0;

// For {19, 97}: m = 21, n = 3 and r = 3, so 14318 * 21 / 3 = 100226, shifted right by 3 gives
// 12528 kHz.
unsigned cyber_clock_khz(const cyber_clock& c) {
    unsigned m = c.a + 2u, n = (c.b & 0x1fu) + 2u, r = (c.b >> 5) & 3u;
    return (14318u * m / n) >> r;
}

// Scans the whole table for the entry nearest to the wanted frequency and packs it with a in the
// high byte and b in the low one. Out-of-range requests, including the 0 from cyber_mode_clock_hz,
// are reported and replaced by 25 MHz.
u16 cyber_clock_choice(long hz) {
    if (hz < 12500000 || hz > 135000000) {
        printk("CV64 driver: Illegal clock frequency %ld, using 25MHz\n", hz);
        hz = 25000000;
    }
    // Negative means no entry has been compared yet, so the first one is taken whatever its
    // distance.
    long best = -1;
    int chosen = 0;
    for (int i = 0; i < CYBER_CLOCKS; i++) {
        long d = hz - long(cyber_clock_khz(cyber_clock_table[i])) * 1000;
        if (d < 0) d = -d;
        if (best < 0 || d <= best) best = d, chosen = i;   // a later entry wins a tie
    }
    return u16(cyber_clock_table[chosen].a << 8 | cyber_clock_table[chosen].b);
}

// The pixel clock a mode asks for, in Hz; 0 for a period the chip cannot be given.
long cyber_mode_clock_hz(const fb_var_info* var) {
    if (!var->pixel_clock) return 0;
    // Whole kilohertz: a period of 39722 ps yields 25174000 Hz. Periods above 1000000000 ps also
    // come out as 0.
    return long(1000000000u / var->pixel_clock) * 1000;
}

void cyber_control(u16 request) {
    // The cast to eight bits drops CYBER_CTL_SET itself, so the request flag does not reach the
    // port. Bits not named in the request keep their value from the shadow.
    if (request & CYBER_CTL_SET) cyber_control_shadow |= u8(request);
    else cyber_control_shadow &= u8(~request);
    cyber_board[CYBER_CONTROL_OFFSET] = cyber_control_shadow;
    io_barrier();
}

// Writes test words at the start and at 2 MB, and looks for them 32 MB higher, where both must
// reappear for the board to count as 4 MB. The contents of the two words are lost, so this runs
// before cyber_chip_start clears the memory.
void cyber_size_memory() {
    static const u32 patterns[3] = {0x87654321, 0xaaaaaaaa, 0x55555555};
    volatile u32* low = reinterpret_cast<volatile u32*>(cyber_vram);
    volatile u32* high = reinterpret_cast<volatile u32*>(cyber_vram + 0x200000);
    volatile u32* low_mirror = reinterpret_cast<volatile u32*>(cyber_vram + 0x2000000);
    volatile u32* high_mirror = reinterpret_cast<volatile u32*>(cyber_vram + 0x2200000);
    // One mismatch in any of the three patterns settles the answer at 2 MB; several patterns keep
    // a leftover value from passing by chance.
    bool four = true;
    for (u32 p : patterns) {
        *low = p;
        io_barrier();
        four = four && *low_mirror == p;
        *high = p;
        io_barrier();
        four = four && *high_mirror == p;
    }
    cyber_vram_size = four ? 0x400000 : 0x200000;
    cyber_cr(0x58, four ? 0x13 : 0x12);
}

// Needed before the processor draws where the engine may still be working, and between the set-up
// steps in cyber_board_init.
void cyber_wait_idle() {
    while (cyber_in16(S3_CMD) & S3_STATUS_BUSY) {}
}

// Brings the chip from reset to a state in which cyber_program_mode can work. The order is
// binding: control port, wake-up, unlocking of the extended registers, clocks, then the standard
// registers, memory sizing and the engine.
void cyber_board_init() {
    for (int i = 0; i < 6; i++) {
        cyber_control_shadow = 0;
        cyber_board[CYBER_CONTROL_OFFSET] = 0;
        io_barrier();
    }
    cyber_control(CYBER_CTL_SET | CYBER_CTL_INIT);

    cyber_out(0x46e8, 0x10);
    cyber_out(0x102, 0x01);
    cyber_out(0x46e8, 0x08);
    cyber_out(0x3c2, 0x03);
    // CR38 and CR39 unlock the S3's extended CRT registers; the writes to CR40 and above depend on
    // them.
    cyber_cr(0x38, 0x48);
    cyber_cr(0x39, 0xa5);
    cyber_cr(0x40, u8((cyber_rcr(0x40) & 0xee) | 0x01));
    cyber_out(0x4ae8, 0x31);
    cyber_out(0x3c2, 0x23);
    cyber_cr(0x6a, 0);

    cyber_sr(0x01, 0x01);
    cyber_sr(0x02, 0x0f);
    cyber_sr(0x03, 0);
    cyber_sr(0x04, 0x02);
    // Unlocks the extended sequencer registers, which the writes from SR0A onwards need.
    cyber_sr(0x08, 0x06);
    cyber_sr(0x0a, u8(cyber_rsr(0x0a) | 0x40));
    cyber_sr(0x18, 0xc0);
    // Decided by the constant: at 50 MHz the first branch applies and clears bit 0x20 of SR15.
    if (CYBER_MEMORY_CLOCK < 55000000) cyber_sr(0x15, u8(cyber_rsr(0x15) & 0xdf));
    else cyber_sr(0x15, u8((cyber_rsr(0x15) & 0x5f) | 0x80));

    u16 c = cyber_clock_choice(CYBER_MEMORY_CLOCK);
    cyber_sr(0x11, u8(c >> 8));
    cyber_sr(0x10, u8(c));
    if (cyber_rcr(0x2f) == 0x10) cyber_sr(0x1a, u8(c));
    // A first pixel clock: a = 19 and b = 65 give 14318 * 21 / 3, shifted right by 2, or 25056
    // kHz. cyber_program_mode replaces it.
    cyber_sr(0x13, 0x13);
    cyber_sr(0x12, 0x41);
    cyber_sr(0x15, u8(cyber_rsr(0x15) | 0x22));
    // Bits 0x0c select the programmable synthesiser as pixel clock. The register is read at 0x3cc
    // but written at 0x3c2.
    cyber_out(0x3c2, u8(cyber_in(0x3cc) | 0x0c));
    cyber_sr(0x15, 0x02);

    // Starting values as register and value pairs. cyber_program_mode rewrites the timing entries,
    // but some, such as CR08, CR14 and CR34, keep what is set here.
    static const u8 crtc[][2] = {
        {0x00, 0x5f}, {0x01, 0x4f}, {0x02, 0x50}, {0x03, 0x82}, {0x04, 0x54}, {0x05, 0x80}, {0x06, 0xbf},
        {0x07, 0x1f}, {0x08, 0x00}, {0x09, 0x40}, {0x0a, 0x00}, {0x0b, 0x00}, {0x0c, 0x00}, {0x0d, 0x00},
        {0x0e, 0x00}, {0x0f, 0x00}, {0x10, 0x9c}, {0x11, 0x0e}, {0x12, 0x8f}, {0x13, 0x50}, {0x14, 0x00},
        {0x15, 0x96}, {0x16, 0xb9}, {0x17, 0xe3}, {0x18, 0xff}, {0x34, 0x10}, {0x3a, 0x35}, {0x3b, 0x5a},
        {0x54, 0x70}, {0x5a, 0x40}, {0x60, 0xff},
    };
    for (auto& r : crtc) cyber_cr(r[0], r[1]);

    for (u8 i = 0; i <= 4; i++) cyber_gr(i, 0);
    cyber_gr(0x05, 0x40);
    cyber_gr(0x06, 0x01);
    cyber_gr(0x07, 0x0f);
    cyber_gr(0x08, 0xff);

    for (u8 i = 0; i < 15; i++) cyber_ar(i, i);
    cyber_ar(0x10, 0x41);
    cyber_ar(0x11, 0x01);
    cyber_ar(0x12, 0x0f);
    cyber_ar(0x13, 0);
    cyber_ar(0x14, 0);

    cyber_out(0x3c6, 0xff);
    cyber_out32(S3_BKGD_COLOR, 0);
    cyber_out32(S3_FRGD_COLOR, 0xff);
    cyber_out(0x3c8, 0);
    for (int i = 0; i < 256; i++)
        for (int k = 0; k < 3; k++) cyber_out(0x3c9, u8(255 - i));

    cyber_cr(0x45, 0);
    // The same window setting that cyber_size_memory uses for 4 MB, so the test can reach the
    // upper half; the sizing then writes the final value.
    cyber_cr(0x58, 0x13);
    cyber_size_memory();

    cyber_wait_idle();
    // The top four bits of a value written to S3_MULTIFUNC choose an inner register. Numbers 1 to
    // 4 are the clip edges top, left, bottom and right, opened here to 0 and 4095 so that drawing
    // is not cut off.
    cyber_out16(S3_MULTIFUNC, 0x1000);
    cyber_out16(S3_FRGD_MIX, 0x27);
    cyber_out16(S3_BKGD_MIX, 0x07);
    udelay(200);
    cyber_out16(S3_MULTIFUNC, 0x2000);
    cyber_wait_idle();
    cyber_out16(S3_MULTIFUNC, 0x3fff);
    cyber_wait_idle();
    udelay(200);
    cyber_out16(S3_MULTIFUNC, 0x4fff);
    cyber_wait_idle();
    cyber_out16(S3_WRT_MASK, 0xffff);
    cyber_wait_idle();
    cyber_out16(S3_MULTIFUNC, 0xa000);
    cyber_out16(0x82ea, 0);
    cyber_out16(0x86ea, 0);
    cyber_out16(S3_DESTY_AXSTP, 0);
    cyber_out16(0x8aea, 0);
    cyber_out16(S3_DESTX_DIASTP, 0);
    cyber_out16(0x8eea, 0);
    cyber_out16(0x9ee8, 0);
    cyber_out16(S3_CMD, 1);
    cyber_wait_idle();
    cyber_out16(S3_MULTIFUNC, 0x4fff);
    cyber_out16(S3_BKGD_COLOR, 1);
    cyber_out16(S3_FRGD_COLOR, 0);

    // Index 0x13 with bit 0x20 added. That bit hands the palette back to the display; the
    // attribute writes above lack it and keep the picture off.
    cyber_ar(0x33, 0);
    cyber_sr(0x01, u8(cyber_rsr(0x01) & 0xdf));
    cyber_control(CYBER_CTL_SET | CYBER_CTL_SHOW);
}

// cyber_board_init must come first, since clearing the memory and placing the cursor image both
// use the size it finds.
void cyber_chip_start() {
    for (int i = 0; i < 256; i++) cyber_colour_table[i] = {u8(i), u8(i), u8(i)};
    cyber_board_init();
    memset(cyber_vram, 0, cyber_vram_size);
    cyber_cr(0x39, 0xa0);
    cyber_cr(0x45, 0);
    cyber_cr(0x4e, 0);
    cyber_cr(0x4f, 0);
    // The hardware cursor's image in the last 1024 bytes (the cursor itself stays off).
    u32* cursor = reinterpret_cast<u32*>(cyber_vram + cyber_vram_size - 1024);
    // A row is four 32-bit words, 16 bytes, so 64 rows fill the 1024 bytes exactly.
    for (int row = 0; row < 64; row++) {
        cursor[row * 4] = row < 8 ? 0xffffff00 : 0xffff0000;
        for (int k = 1; k < 4; k++) cursor[row * 4 + k] = 0xffff0000;
    }
    // Entry 255 becomes 14, 25, 40 in the palette's six-bit scale, and entry 254 black.
    cyber_setcolreg(255, 0x3800, 0x6400, 0xa000, 0, &cyber_info);
    cyber_setcolreg(254, 0, 0, 0, 0, &cyber_info);
}

// Widths the engine knows as a line pitch (CR50); others are drawn without it.
bool cyber_engine_width(u32 width) {
    // Keep this list in step with width_bits, which supplies the pitch code for the same six
    // widths.
    return width == 640 || width == 800 || width == 1024 || width == 1152 || width == 1280 || width == 1600;
}

namespace {

u8 width_bits(u32 width) {
    switch (width) {
    case 640: return 0x40;
    case 800: return 0x80;
    case 1024: return 0x00;
    case 1152: return 0x01;
    case 1280: return 0xc0;
    case 1600: return 0x81;
    // The same code as for 1024. Widths that land here fail cyber_engine_width, so set_disp gives
    // their 8-bit consoles no engine drawing.
    default: return 0;
    }
}

inline int bit(int v, int n) { return (v >> n) & 1; }

}  // namespace

void cyber_program_mode(const fb_var_info* var) {
    // Turns the screen off while the timing is inconsistent; the matching clear of bit 0x20 is
    // near the end.
    cyber_sr(0x01, u8(cyber_rsr(0x01) | 0x20));

    int depth = int(var->bits_per_pixel);
    // Depths 15 and 16 need two horizontal clock units for each 8 pixels, so all horizontal counts
    // double.
    int h = depth == 15 || depth == 16 ? 2 : 1;
    bool doubled = var->vmode & FB_VMODE_DOUBLE, interlaced = var->vmode & FB_VMODE_INTERLACED;
    int height = int(var->res_y), lower = int(var->margin_lower), vsync = int(var->vsync_length),
        upper = int(var->margin_upper);
    // The vertical figures are converted to lines per field. The interlaced 1280x1024 entry
    // becomes 512 lines with margins 25 and 6 and a sync of 2, rounding halves up.
    if (doubled) height *= 2, lower *= 2, vsync *= 2, upper *= 2;
    else if (interlaced) height = (height + 1) / 2, lower = (lower + 1) / 2, vsync = (vsync + 1) / 2,
                         upper = (upper + 1) / 2;
    int x = int(var->res_x) / 8, r = int(var->margin_right) / 8, s = int(var->hsync_length) / 8,
        l = int(var->margin_left) / 8;

    // Horizontal figures are in units of 8 pixels. For 640x480-8, x, r, s and l are 80, 3, 12 and
    // 5, so HT = 100, HBE = 98, HSE = 96, HSS = 85, HBS = 80 and HDE = 79. Vertically VT = 523,
    // VSS = 490, VSE = 492, VBS = 480 and VDE = 479.
    int HT = h * (x + r + s + l), HBE = h * (x + r + s + l - 2), HSE = h * (x + r + s + 1), HSS = h * (x + r + 2);
    int HBS = h * x, HDE = (int(var->res_x) + 3) * h / 8 - 1;
    int VT = height + lower + vsync + upper - 2, VSS = height + lower - 1, VSE = height + lower + vsync - 1;
    int VBS = height, VDE = int(var->res_y) - 1;

    cyber_out(0x4ae8, 0x31);
    cyber_cr(0x45, 0);
    cyber_cr(0x55, 0);
    cyber_sr(0x04, depth == 1 ? 0x06 : 0x0e);
    cyber_gr(0x04, 0);
    cyber_sr(0x02, depth == 1 ? 0x01 : 0xff);
    cyber_sr(0x03, 0);

    long hz = cyber_mode_clock_hz(var);
    if (hz < 12500000 || hz > 135000000) hz = 25000000;   // what the clock choice puts in its place
    // The unadjusted frequency is passed, so that cyber_clock_choice can report an illegal one;
    // its 25 MHz replacement matches hz above.
    u16 c = cyber_clock_choice(cyber_mode_clock_hz(var));
    cyber_sr(0x13, u8(c >> 8));
    cyber_sr(0x12, u8(c));

    // Gathers the ninth bits that do not fit the 8-bit registers. 1024 pixels at depth 16 with the
    // built-in 1024x768 margins gives HT = 372 = 0x174: CR00 gets 0x74 and bit 0 here the rest.
    cyber_cr(0x5d, u8(bit(HT, 8) | bit(HDE, 8) << 1 | bit(HBS, 8) << 2 | bit(HSS, 8) << 4 | bit(HT - 5, 8) << 6));
    cyber_cr(0x5e, u8(0x40 | bit(VT, 10) | bit(VDE, 10) << 1 | bit(VBS, 10) << 2 | bit(VSS, 10) << 4));

    cyber_cr(0x00, u8(HT));
    cyber_cr(0x3b, u8(HT - 5));
    // Keeps the displayed part short of the blanking start when the width is no multiple of 8: for
    // 806 pixels at depth 8, HDE and HBS are both 100, so 99 is written.
    cyber_cr(0x01, u8(HDE < HBS ? HDE : HBS - 1));
    cyber_cr(0x02, u8(HBS));
    cyber_cr(0x03, u8((HBE & 0x1f) | 0x80));
    cyber_cr(0x04, u8(HSS));
    // Bit 5 of the blanking end goes into bit 7 here, while CR03 holds the lower five. HBE = 98
    // splits into 2 there and 0x80 here.
    cyber_cr(0x05, u8(((HBE << 2) & 0x80) | (HSE & 0x1f)));
    cyber_cr(0x06, u8(VT));
    cyber_cr(0x07, u8(0x10 | bit(VT, 8) | bit(VDE, 8) << 1 | bit(VSS, 8) << 2 | bit(VBS, 8) << 3 | bit(VT, 9) << 5 |
                      bit(VDE, 9) << 6 | bit(VSS, 9) << 7));
    cyber_cr(0x09, u8(0x40 | (doubled ? 0x80 : 0) | bit(VBS, 9) << 5));
    cyber_cr(0x17, 0xe3);
    cyber_cr(0x0c, 0);
    cyber_cr(0x0d, 0);
    cyber_cr(0x10, u8(VSS));
    // The mask also leaves bit 7 clear; on VGA hardware that bit write-protects CR00 to CR07,
    // which the next mode change has to rewrite.
    cyber_cr(0x11, u8(VSE & 0x0f));
    cyber_cr(0x12, u8(VDE));
    cyber_cr(0x15, u8(VBS));
    cyber_cr(0x16, u8(VT));
    // CR18 below completes the split-screen line, whose upper bits are the fixed ones in CR07,
    // CR09 and CR5E. All set, it lies at 2047 and keeps the split out of the way.
    cyber_cr(0x18, 0xff);
    cyber_cr(0x3c, u8(HT / 2));
    cyber_cr(0x42, interlaced ? 0x20 : 0);

    cyber_gr(0x05, depth == 1 ? 0 : 0x40);
    cyber_gr(0x06, 0x01);
    cyber_sr(0x04, depth == 1 ? 0x06 : 0x02);
    cyber_out(0x3c6, 0xff);
    cyber_cr(0x33, u8(cyber_rcr(0x33) | 0x20));

    // Read with the mode-dependent bits masked off, so a fast or deep mode leaves nothing behind
    // for the next one. The switch below adds what is needed before they are written back.
    u8 sr15 = u8(cyber_rsr(0x15) & 0xef), sr18 = u8(cyber_rsr(0x18) & 0x7f), cr67 = u8(cyber_rcr(0x67) & 0x0d);
    cyber_control(CYBER_CTL_HICOLOR | CYBER_CTL_TRUECOLOR);
    // The row offset counts 8-byte units of the virtual line, which the console draws in.
    u32 width = var->virtual_x;
    u8 mode = 0, depth_bits = 0;
    int offset;
    switch (depth) {
    case 1:
    case 4: offset = int(width >> 4); break;
    case 8:
        offset = int(width >> 3);
        // Above 80 MHz the 8-bit path changes in three registers together; CR67, SR15 and SR18
        // must agree.
        if (hz > 80000000) mode = 0x12, sr15 |= 0x10, sr18 |= 0x80;
        break;
    case 15:
    case 16:
        cyber_control(CYBER_CTL_SET | CYBER_CTL_HICOLOR);
        mode = depth == 15 ? 0x30 : 0x50;
        depth_bits = 0x10;
        // Two bytes a pixel in units of 8 bytes: 640 pixels give 160.
        offset = int(width >> 2);
        break;
    case 24:
    case 32:
        cyber_control(CYBER_CTL_SET | CYBER_CTL_TRUECOLOR);
        mode = 0xd0;
        depth_bits = 0x30;
        offset = int(width >> 1);
        break;
    default: offset = HDE; break;
    }
    cyber_cr(0x67, u8(mode | cr67));
    cyber_sr(0x15, sr15);
    cyber_sr(0x18, sr18);
    cyber_cr(0x13, u8(offset));
    cyber_cr(0x3a, 0x35);
    // Carries bits 8 and 9 of the row offset. 640 pixels at depth 32 give 320 = 0x140: CR13
    // receives 0x40 and this register 0x10.
    cyber_cr(0x51, u8((cyber_rcr(0x51) & 0xcf) | ((offset >> 4) & 0x30)));
    // Tells the engine the pixel size and the line pitch, which is the virtual width, not the
    // visible one.
    cyber_cr(0x50, u8(depth_bits | width_bits(width)));

    udelay(100);
    cyber_ar(0x10, 0x41);
    udelay(100);
    cyber_ar(0x12, depth == 1 ? 0x01 : 0x0f);
    udelay(100);

    // Deeper pixels use up memory bandwidth faster, so k shrinks as the depth grows. At depth 32
    // and 25174 kHz: 50000 * 24 / 25174 = 47, less 20 and 9 is 18, halved 9, so CR54 gets 72 =
    // 0x48.
    int k = depth == 4 ? 192 : depth == 15 || depth == 16 ? 48 : depth == 24 || depth == 32 ? 24 : 96;
    long v = ((CYBER_MEMORY_CLOCK / 1000 * k) / (hz / 1000) - CYBER_MEMORY_CLOCK / 2500000 - 9) / 2;
    // Fast clocks at high depths make the result negative; it is held at 0, and values below 3 end
    // up as 0x18.
    if (v < 0) v = 0;
    cyber_cr(0x54, v * 8 > 23 ? u8((v * 8) & 0xf8) : 0x18);
    cyber_cr(0x60, 0xff);
    udelay(10);

    // Bit 0x20 in the index returns the palette to the display after the attribute writes above;
    // the screen is switched on once this is done.
    cyber_ar(0x33, 0);
    cyber_sr(0x01, u8(cyber_rsr(0x01) & ~0x20));
    cyber_control(CYBER_CTL_SET | CYBER_CTL_SHOW);
}

}  // extern "C"
