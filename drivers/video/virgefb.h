// The CyberVision/3D frame buffer: an S3 ViRGE on a Zorro II or Zorro III board. The windows,
// the register access, the chip routines and the driver state its in-kernel checks reach.
#pragma once
#include <tavek/fb.h>
#include <amiga/amigahw.h>

constexpr u32 VIRGE_ZORRO_ID = 0x21404300;
constexpr int VIRGE_MODES = 33, VIRGE_DEFAULT_ROW = 9;

struct virge_mode { const char* name; fb_var_info var; };
struct virge_par { fb_var_info var; u32 type, type_aux, visual, line_length; };

// The board's windows as the kernel reaches them, with the physical addresses it reports.
struct virge_board_windows {
    u8* vram;
    volatile u8* regs;
    volatile u8* vga_io;
    volatile u8* cfg_io;
    volatile u8* switch_io;
    u32 vram_phys, regs_phys;
    u32 vram_size;
};

extern "C" {
extern const virge_mode virge_modes[VIRGE_MODES];
extern virge_board_windows virge_windows;
extern u8 virge_on_zorro2;
extern u8 virge_blit_busy;
extern u8 virge_palette[256][3];
extern u32 virge_console_colours[16];
extern u16 virge_console_colours16[16];
extern fb_info virge_info;
extern display virge_disp;
extern fb_var_info virge_default_mode;
extern int virge_console;
extern const display_switch virge_switch_8, virge_switch_16, virge_switch_32;

u8 virge_vga_in(u32 port);
void virge_vga_out(u32 port, u8 v);
u32 virge_engine_in(u32 reg);
void virge_engine_out(u32 reg, u32 v);
u16 virge_pll_value(long f);
int virge_hw_init();
int virge_hw_setcolreg(unsigned index, unsigned red, unsigned green, unsigned blue, unsigned transp, fb_info* info);
int virge_hw_getcolreg(unsigned index, unsigned* red, unsigned* green, unsigned* blue, unsigned* transp,
                       fb_info* info);
void virge_blank_hook(int mode, fb_info* info);
void virge_set_video(const fb_var_info* var);
int virge_check_var(const fb_var_info* var);
void virge_blit_idle();
void virge_blit_copy(u16 x0, u16 y0, u16 x1, u16 y1, u16 width, u16 height, u32 stride, u32 depth);
void virge_blit_fill(u16 x, u16 y, u16 width, u16 height, u32 colour, u32 stride, u32 depth);
}

inline u8 virge_rcr(u8 i) { return virge_vga_out(0x3d4, i), virge_vga_in(0x3d5); }
inline u8 virge_rsr(u8 i) { return virge_vga_out(0x3c4, i), virge_vga_in(0x3c5); }
