// The Cirrus Logic frame buffer: the board table, the parameter record, the one driver record
// and the byte-wide VGA register access shared by the chip and board code.
#pragma once
#include <tavek/fbgen.h>
#include <amiga/amigahw.h>
#include <asm/delay.h>

// The values index clgen_board_info, whose nine rows must stay in this order.
enum clgen_board_type : int {
    BT_NONE = 0, BT_SD64, BT_PICCOLO, BT_PICASSO, BT_SPECTRUM, BT_PICASSO4, BT_ALPINE, BT_GD5480, BT_LAGUNA,
};

// A register default such as sr07 or sr1f is written by init_vgachip only when its init_ flag is
// set.
struct clgen_board_row {
    int btype;
    const char* name;
    long maxclock;
    bool init_sr07, init_sr1f, scrn_start_bit19;
    u8 sr07, sr07_1bpp, sr07_1bpp_mux, sr07_8bpp, sr07_8bpp_mux, sr1f;
};

struct clgen_par {
    fb_var_info var;
    s32 line_length, visual, type;
    s32 clock_khz, nom, den, div, clock_mux, mclk, div_mclk;
    s32 h_res, h_total, h_disp_end, h_blank_start, h_blank_end, h_sync_start, h_sync_end;
    s32 v_res, v_total, v_disp_end, v_sync_start, v_sync_end, v_blank_start, v_blank_end;
};

static_assert(sizeof(clgen_par) <= FBGEN_PAR_MAX);

struct clgen_palette_entry { u8 red, green, blue, pad; };

// The gen member must stay first: clgen_open and clgen_release get an fb_info pointer and cast it
// straight back to this type.
struct clgen_info {
    fbgen_info gen;
    u8* screen_mem;
    u8* regs;
    u32 size;
    int btype;
    // Last value written to the board's control latch; the monitor switch changes single bits of
    // it on some boards.
    u8 sfr_shadow;
    u32 screen_mem_phys, regs_phys;
    clgen_par loaded_par;
    clgen_palette_entry palette_copy[256];
    u32 console_colours[16];
    u16 console_colours16[16];  // the 16-bit drawing reads 16-bit entries
    // A zorro_length of 0 means the claim is not held, and clgen_zorro_release relies on that.
    u32 zorro_start, zorro_length;
    u32 registers_length;  // the claimed register part; 0 when the board has none
};

enum : u32 {
    VGA_ATT_W = 0x3c0, VGA_ATT_R = 0x3c1, VGA_MIS_W = 0x3c2, VGA_VSE = 0x3c3, VGA_SEQ_I = 0x3c4,
    VGA_SEQ_D = 0x3c5, VGA_PEL_MSK = 0x3c6, VGA_PEL_IR = 0x3c7, VGA_PEL_IW = 0x3c8, VGA_PEL_D = 0x3c9,
    VGA_GFX_I = 0x3ce, VGA_GFX_D = 0x3cf, VGA_CRT_IC = 0x3d4, VGA_CRT_DC = 0x3d5, VGA_SLEEP = 0x46e8,
    VGA_OPTION = 0x102,
};

extern "C" {
extern clgen_info clgen_device;
extern const clgen_board_row clgen_board_info[9];
extern const fbgen_hw_switch clgen_hw;
extern display_switch clgen_switch_8, clgen_switch_16, clgen_switch_32;
extern display clgen_disp;
void clgen_write_port(clgen_info* c, u32 port, u8 v);
u8 clgen_read_port(clgen_info* c, u32 port);
void clgen_write_dac(clgen_info* c, unsigned index, u8 r, u8 g, u8 b);
void clgen_write_hidden_dac(clgen_info* c, u8 v);
void clgen_bestclock(long freq, long* best, long* nom, long* den, long* div, long maxfreq);
long clgen_get_mclk(long freq, int bpp, long* div);
}

// The index must go out first, because the data port, always one above, reaches whichever register
// was selected last. Sequencer register 7, for example, is 7 to 0x3c4 and then the value to 0x3c5.
inline void clgen_index(clgen_info* c, u32 port, u8 index, u8 v) {
    clgen_write_port(c, port, index);
    clgen_write_port(c, port + 1, v);
}
inline u8 clgen_indexed(clgen_info* c, u32 port, u8 index) {
    clgen_write_port(c, port, index);
    return clgen_read_port(c, port + 1);
}
inline void vga_sr(clgen_info* c, u8 i, u8 v) { clgen_index(c, VGA_SEQ_I, i, v); }
inline void vga_cr(clgen_info* c, u8 i, u8 v) { clgen_index(c, VGA_CRT_IC, i, v); }
inline void vga_gr(clgen_info* c, u8 i, u8 v) { clgen_index(c, VGA_GFX_I, i, v); }
// Index and data share one port that takes them alternately, so the two writes must stay paired
// and the controller must be expecting an index.
inline void vga_ar(clgen_info* c, u8 i, u8 v) {
    clgen_write_port(c, VGA_ATT_W, i);
    clgen_write_port(c, VGA_ATT_W, v);
}
inline u8 vga_rsr(clgen_info* c, u8 i) { return clgen_indexed(c, VGA_SEQ_I, i); }
inline u8 vga_rcr(clgen_info* c, u8 i) { return clgen_indexed(c, VGA_CRT_IC, i); }
inline u8 vga_rgr(clgen_info* c, u8 i) { return clgen_indexed(c, VGA_GFX_I, i); }
