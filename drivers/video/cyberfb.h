// The Cybervision 64 frame buffer: an S3 Trio64 on a Zorro III board. The chip side (address
// map, control port, clock synthesiser, memory sizing, set-up and mode programming) and the
// frame-buffer side share this state.
#pragma once
#include <tavek/fb.h>
#include <amiga/amigahw.h>

constexpr u32 CYBER_ZORRO_ID = 0x21402200;
// The claim is 4 MB whatever is fitted, because it is made before cyber_size_memory can tell 2 MB
// from 4 MB.
constexpr u32 CYBER_VRAM_OFFSET = 0x1400000, CYBER_VRAM_CLAIM = 0x400000;
constexpr u32 CYBER_REGS_OFFSET = 0x2000000, CYBER_REGS_SIZE = 0x10000;
// Counted from cyber_board, not from cyber_regs: the control port lies outside the register
// window.
constexpr u32 CYBER_CONTROL_OFFSET = 0x40001;
// In Hz. It sets the memory synthesiser in cyber_board_init and enters the fetch calculation at
// the end of cyber_program_mode.
constexpr long CYBER_MEMORY_CLOCK = 50000000;
// Must equal the number of rows in cyber_clock_table; a larger figure would leave zero-filled
// entries for cyber_clock_choice to consider.
constexpr int CYBER_CLOCKS = 247;

// Control-port bits, and the request bit that sets rather than clears them.
enum : u16 {
    CYBER_CTL_INIT = 0x04, CYBER_CTL_SHOW = 0x10, CYBER_CTL_HICOLOR = 0x20, CYBER_CTL_TRUECOLOR = 0x40,
    CYBER_CTL_SET = 0x8000,
};

// Engine registers (16-bit).
enum : u32 {
    // Offsets from cyber_regs. S3_CMD has two faces: a write starts a drawing command, a read
    // returns the status bits below.
    S3_CUR_Y = 0x82e8, S3_CUR_X = 0x86e8, S3_DESTY_AXSTP = 0x8ae8, S3_DESTX_DIASTP = 0x8ee8,
    S3_MAJ_AXIS_PCNT = 0x96e8, S3_CMD = 0x9ae8, S3_BKGD_COLOR = 0xa2e8, S3_FRGD_COLOR = 0xa6e8,
    S3_WRT_MASK = 0xaae8, S3_RD_MASK = 0xaee8, S3_BKGD_MIX = 0xb6e8, S3_FRGD_MIX = 0xbae8, S3_MULTIFUNC = 0xbee8,
};
enum : u16 { S3_STATUS_BUSY = 0x200, S3_STATUS_FIFO_FULL = 0x8000 };

// decode fills var and leaves the remaining members zero; encode_fix works out the visual from the
// depth instead.
struct cyber_par {
    fb_var_info var;
    u32 type, type_aux, visual, line_length;
};
static_assert(sizeof(cyber_par) == 176);

struct cyber_rgb { u8 red, green, blue; };

// One synthesiser setting, in the form the registers take: a goes to SR11 or SR13, b to SR10 or
// SR12.
struct cyber_clock { u8 a, b; };

extern "C" {
extern const cyber_clock cyber_clock_table[CYBER_CLOCKS];
extern volatile u8* cyber_regs;
extern u8* cyber_vram;
extern volatile u8* cyber_board;
extern u32 cyber_vram_phys, cyber_regs_phys, cyber_board_phys, cyber_board_size;
// In bytes; zero until cyber_size_memory has run.
extern u32 cyber_vram_size;
// The control port's last written value. cyber_control changes bits here and writes the whole
// byte, without reading the port.
extern u8 cyber_control_shadow;
extern cyber_rgb cyber_colour_table[256];
extern fb_info cyber_info;
extern display cyber_disp;
extern int cyber_console;
extern const display_switch cyber_switch_8;
extern u16 cyber_console_colours16[16];

unsigned cyber_clock_khz(const cyber_clock& c);
u16 cyber_clock_choice(long hz);
long cyber_mode_clock_hz(const fb_var_info* var);
void cyber_control(u16 request);
void cyber_size_memory();
void cyber_board_init();
void cyber_chip_start();
void cyber_program_mode(const fb_var_info* var);
int cyber_check_var(const fb_var_info* var);
int cyber_setcolreg(unsigned index, unsigned red, unsigned green, unsigned blue, unsigned transp, fb_info* info);
int cyber_getcolreg(unsigned index, unsigned* red, unsigned* green, unsigned* blue, unsigned* transp,
                    fb_info* info);
void cyber_wait_idle();
void cyber_fill(int x, int y, int w, int h, int mix, u32 colour);
void cyber_copy(int sx, int sy, int dx, int dy, int w, int h, int mix);
bool cyber_engine_width(u32 width);
// The start-up mode the option words chose so far.
fb_var_info cyber_default_mode();
}

// The barrier keeps register writes in order, which the index and data pairs below rely on: data
// arriving before its index would land in the wrong register.
inline void cyber_out(u32 port, u8 v) {
    cyber_regs[port] = v;
    io_barrier();
}
inline u8 cyber_in(u32 port) {
    u8 v = cyber_regs[port];
    io_barrier();
    return v;
}
inline void cyber_out16(u32 reg, u16 v) {
    *reinterpret_cast<volatile u16*>(cyber_regs + reg) = v;
    io_barrier();
}
inline u16 cyber_in16(u32 reg) {
    u16 v = *reinterpret_cast<volatile u16*>(cyber_regs + reg);
    io_barrier();
    return v;
}
inline void cyber_out32(u32 reg, u32 v) {
    *reinterpret_cast<volatile u32*>(cyber_regs + reg) = v;
    io_barrier();
}
inline void cyber_sr(u8 i, u8 v) { cyber_out(0x3c4, i), cyber_out(0x3c5, v); }
inline void cyber_cr(u8 i, u8 v) { cyber_out(0x3d4, i), cyber_out(0x3d5, v); }
inline void cyber_gr(u8 i, u8 v) { cyber_out(0x3ce, i), cyber_out(0x3cf, v); }
// Selects the register first, then reads it; the selection stays behind for the next access.
inline u8 cyber_rsr(u8 i) { return cyber_out(0x3c4, i), cyber_in(0x3c5); }
inline u8 cyber_rcr(u8 i) { return cyber_out(0x3d4, i), cyber_in(0x3d5); }
// Index and data share port 0x3c0, and a hidden toggle decides which is meant. Reading 0x3da
// resets it, so the first write is taken as the index.
inline void cyber_ar(u8 i, u8 v) {
    cyber_in(0x3da);
    cyber_out(0x3c0, i);
    cyber_out(0x3c0, v);
}
