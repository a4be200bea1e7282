// The Retina Z3 frame buffer: one record for each board, the mode rows, and the routines its
// in-kernel checks reach.
#pragma once
#include <tavek/fb.h>

constexpr u32 RETZ3_ZORRO_ID = 0x47541000;
constexpr u32 RETZ3_CLAIM = 0xc00000, RETZ3_VRAM_OFFSET = 0xc00000, RETZ3_VRAM_SIZE = 0x400000;
constexpr u32 RETZ3_PATTERN_OFFSET = 0x3fffd0, RETZ3_PATTERN_BYTES = 48;
constexpr int RETZ3_MODES = 8, RETZ3_MAX_BOARDS = 4;

struct retz3_mode { const char* name; fb_var_info var; };

// The mode record: the fields of an fb_var_info the driver keeps, acceleration in bit 0.
struct retz3_par { fb_var_info var; };

struct retz3_info {
    fb_info info;   // first: the frame-buffer layer hands back its address
    volatile u8* base;
    u8* fbmem;
    u32 fbsize;
    volatile u8* regs;
    u32 fbmem_phys, regs_phys;
    int retz3_console;
    bool loaded_valid;
    u8 retz3_blit_busy;
    display disp;
    retz3_par retz3_loaded_par;
    u8 palette[256][3];
    u16 console_colours16[16];
};

extern "C" {
extern const retz3_mode retz3_modes[RETZ3_MODES];
extern fb_var_info retz3_default_mode;
extern int retz3_mode_index;
extern int retz3_inverse;
extern char retz3_font_name[40];
extern retz3_info* retz3_boards[RETZ3_MAX_BOARDS];
extern int retz3_board_count;
extern const display_switch retz3_switch_8;
int retz3_check_var(retz3_info* z, const fb_var_info* var);
u16 retz3_pll_value(u32 f);
void retz3_blit_idle(retz3_info* z);
void retz3_blit(retz3_info* z, display* p, u32 sx, u32 sy, u32 dx, u32 dy, u32 width, u32 height, u32 op, u32 mask);
int retz3_setcolreg(unsigned index, unsigned red, unsigned green, unsigned blue, unsigned transp, fb_info* info);
int retz3_getcolreg(unsigned index, unsigned* red, unsigned* green, unsigned* blue, unsigned* transp,
                    fb_info* info);
}
