// The Amiga chip-set frame buffer: what its mode, display-list, colour and boot files share.
#pragma once
#include <tavek/fb.h>

struct ami_params {
    u32 xres, yres, vxres, vyres;
    s32 xoffset, yoffset;
    u16 bpp, clk_shift, line_shift, pad0;
    u32 vmode;
    u16 diwstrt_h, diwstop_h, diwstrt_v, diwstop_v;
    u32 next_line, next_plane;
    s16 crsr_x, crsr_y, crsr_spot_x, crsr_spot_y;
    u16 crsr_height, crsr_width;
    u16 crsr_fmode, pad1;
    u32 bplpt0, bplpt0wrap;
    u16 ddfstrt, ddfstop;
    u16 bpl1mod, bpl2mod;
    u16 bplcon0, bplcon1;
    u16 htotal, vtotal;
    u16 bplcon3, beamcon0;
    u16 hsstrt, hsstop, hbstrt, hbstop;
    u16 vsstrt, vsstop, vbstrt, vbstop;
    u16 hcenter, fmode;
};
static_assert(sizeof(ami_params) == 116);
static_assert(__builtin_offsetof(ami_params, next_line) == 44);
static_assert(__builtin_offsetof(ami_params, crsr_fmode) == 64);
static_assert(__builtin_offsetof(ami_params, bplpt0) == 68);
static_assert(__builtin_offsetof(ami_params, ddfstrt) == 76);
static_assert(__builtin_offsetof(ami_params, hcenter) == 112);

// vmode bits beyond those of fb_var_info.
enum : u32 { AMI_VMODE_YWRAP = 0x100, AMI_VMODE_SMOOTH_XPAN = 0x200 };
enum : u16 { AMI_CHIPSET_OCS = 0, AMI_CHIPSET_ECS = 1, AMI_CHIPSET_AGA = 2 };
enum : unsigned {
    FBIOGET_FCURSORINFO = 0x4607, FBIOGET_VCURSORINFO = 0x4608, FBIOPUT_VCURSORINFO = 0x4609,
    FBIOGET_CURSORSTATE = 0x460a, FBIOPUT_CURSORSTATE = 0x460b,
    AMIFB_IOCTL_GET_HWPARAMS = 0xdead0005, AMIFB_IOCTL_SET_HWPARAMS = 0xdead8005,
};

// Chip-set constants and options, set at boot.
struct amifb_chipset {
    u16 kind;
    u16 max_depth[3];
    u16 max_fmode;
    u32 pixclock[3];
    u32 min_fstrt;
    int round_down_bpp;
    int use_ilbm;
    int inverse;
    u32 videomemory_size;
    u32 videomemory_phys;
    u8* videomemory;
    char name[16];
};

// The deferred work of the vertical blank and the screen's state.
struct amifb_state {
    volatile int full_change, pan_pending, cursor_change;
    volatile s16 blank_request;
    s16 blank_level;
    u16 is_lace;
    u16 current_set;
    u32* cop_long_planes;
    u32* cop_short_planes;
    u32* cop_wait;
    u16 cursor_mode;
    s16 cursor_state;
    u16 flash_rate;
    u32 flash_countdown;
    int currcon;
};

// Chip RAM areas after the video memory.
struct amifb_chip_areas {
    u16* sprite;        // 1024 bytes
    u16* dummy_sprite;  // 8 bytes
    u32* init_list;     // 160 bytes
    u32* lists[2][2];   // [set][0 short, 1 long], 256 bytes each
};
constexpr unsigned AMIFB_SPRITE_BYTES = 1024, AMIFB_INIT_BYTES = 160, AMIFB_LIST_BYTES = 256;
constexpr unsigned AMIFB_LIST_WORDS = AMIFB_LIST_BYTES / 4;

extern "C" {
extern amifb_chipset amifb_cs;
extern amifb_state amifb_hw;
extern amifb_chip_areas amifb_areas;
extern ami_params amifb_live;
extern fb_info amifb_info;
extern display amifb_disp;
extern const fb_ops amifb_ops;

int ami_decode_var(const fb_var_info* var, ami_params* par);
void ami_encode_var(fb_var_info* var, const ami_params* par);
void ami_encode_fix(fb_fix_info* fix, const ami_params* par);
// The display record of a console, or the driver's own for -1.
display* amifb_display_of(int con);

// Display lists and the vertical blank.
void ami_init_copper();
void ami_make_live(const fb_var_info* var);
void ami_install_params(const ami_params* par);
void ami_pan_live(const fb_var_info* var);
void amifb_vblank_handler(int irq, void* dev_id, struct exception_frame* frame);
// Writes a colour register in the chip set's form (AGA halves, ECS super-hires packing, 0x0RGB).
void ami_write_hw_colour(unsigned index, u8 red, u8 green, u8 blue);
extern u8 amifb_palette[256][3];

// Colours, the console hooks and the ioctls.
int amifb_get_cmap(fb_cmap* cmap, int kspc, int con, fb_info* info);
int amifb_set_cmap(fb_cmap* cmap, int kspc, int con, fb_info* info);
int amifb_ioctl(struct inode* node, struct file* f, unsigned cmd, unsigned long arg, int con, fb_info* info);
void amifb_install_cmap(int con);
int amifb_switch_con(int con, fb_info* info);
int amifb_updatevar(int con, fb_info* info);
void amifb_blank(int level, fb_info* info);
// A raw parameter record a user offers: 0 when the list builder and the DMA can take it.
int ami_check_raw_params(const ami_params* par);
}
