// The Permedia2 frame buffer: its parameter record, its one driver record and the register
// access shared by the chip, engine and board code.
#pragma once
#include <tavek/fbgen.h>
#include <amiga/amigahw.h>

struct pm2_params {
    u32 pixclock;   // kHz
    u32 width, height;
    u32 hsstart, hsend, hbend, htotal;
    u32 vsstart, vsend, vbend, vtotal;
    u32 stride, base, depth, video;
    u32 mode_word;  // 1 in every built-in mode; only copied and compared
};
static_assert(sizeof(pm2_params) == 64 && sizeof(pm2_params) <= FBGEN_PAR_MAX);

struct pm2_mode { const char* name; pm2_params par; };
constexpr unsigned PM2FB_MODES = 30;

struct pm2_palette_entry { u8 transp, red, green, blue; };

struct pm2_device {
    fbgen_info gen;
    int board;
    int chip_type;  // 0 Permedia2; 1 the variant with the other RAMDAC
    u32 fb_phys, fb_size, regs_phys;
    u8* fb_virt;
    u8* regs_virt;
    volatile u32* pci_config;
    volatile u32* bridge;
    pm2_params current;
    bool current_valid;
    u32 memclock;   // kHz, 0 = leave
    display disp;
    pm2_palette_entry palette[256];
    u32 colours[16];
    u16 colours16[16];  // the 16-bit drawing reads 16-bit entries
};

enum : u32 {
    PM2_OPTION_OLDMEM = 0x1,
    PM2_OPTION_YPAN = 0x2,
    PM2_OPTION_VIRTUAL = 0x4,
    PM2_OPTION_MODE = 0x8,
};

struct pm2_options {
    u32 flags;
    char font[40];
    pm2_params user_mode;
};

enum : u32 {
    PM2R_RESET_STATUS = 0x0000, PM2R_IN_FIFO_SPACE = 0x0018, PM2R_OUT_FIFO_WORDS = 0x0020,
    PM2R_APERTURE_ONE = 0x0050, PM2R_APERTURE_TWO = 0x0058, PM2R_CHIP_CONFIG = 0x0070,
    PM2R_MEM_CONTROL = 0x1040, PM2R_BOOT_ADDRESS = 0x1080, PM2R_MEM_CONFIG = 0x10c0,
    PM2R_BYPASS_WRITE_MASK = 0x1100, PM2R_FB_WRITE_MASK = 0x1140, PM2R_OUT_FIFO = 0x2000,
    PM2R_SCREEN_BASE = 0x3000, PM2R_SCREEN_STRIDE = 0x3008, PM2R_H_TOTAL = 0x3010,
    PM2R_HG_END = 0x3018, PM2R_HB_END = 0x3020, PM2R_HS_START = 0x3028, PM2R_HS_END = 0x3030,
    PM2R_V_TOTAL = 0x3038, PM2R_VB_END = 0x3040, PM2R_VS_START = 0x3048, PM2R_VS_END = 0x3050,
    PM2R_VIDEO_CONTROL = 0x3058, PM2R_FIFO_CONTROL = 0x3078,
    PM2R_RD_PALETTE_WRITE_ADDRESS = 0x4000, PM2R_RD_PALETTE_DATA = 0x4008,
    PM2R_RD_INDEXED_DATA = 0x4050,
    PM2VR_RD_INDEX_LOW = 0x4020, PM2VR_RD_INDEX_HIGH = 0x4028, PM2VR_RD_INDEXED_DATA = 0x4030,
    PM2R_RENDER = 0x8038, PM2R_RECTANGLE_ORIGIN = 0x80d0, PM2R_RECTANGLE_SIZE = 0x80d8,
    PM2R_PACKED_DATA_LIMITS = 0x8150, PM2R_SCISSOR_MODE = 0x8180, PM2R_SCREEN_SIZE = 0x8198,
    PM2R_TEXTURE_MAP_FORMAT = 0x8588, PM2R_LB_READ_MODE = 0x8880, PM2R_FB_READ_MODE = 0x8a80,
    PM2R_FB_PIXEL_OFFSET = 0x8a90, PM2R_FB_WRITE_MODE = 0x8ab8, PM2R_FB_BLOCK_COLOUR = 0x8ac8,
    PM2R_FB_READ_PIXEL = 0x8ad0, PM2R_FILTER_MODE = 0x8c00, PM2R_SYNC = 0x8c40,
    PM2R_FB_SOURCE_DELTA = 0x8d88, PM2R_CONFIG = 0x8d90,
};

enum : u32 {
    PM2F_VIDEO_ENABLE = 0x1, PM2F_LINE_DOUBLE = 0x4, PM2F_HSYNC_MASK = 0x18, PM2F_HSYNC_HIGH = 0x08,
    PM2F_HSYNC_LOW = 0x18, PM2F_VSYNC_MASK = 0x60, PM2F_VSYNC_HIGH = 0x20, PM2F_VSYNC_LOW = 0x60,
    PM2F_DATA_64 = 0x10000,
};

extern "C" {
extern const pm2_mode pm2fb_modes[PM2FB_MODES];
extern pm2_device pm2fb_device;
extern pm2_options pm2fb_opts;
extern const fbgen_hw_switch pm2fb_hw;
extern const display_switch pm2_cfb8, pm2_cfb16, pm2_cfb24, pm2_cfb32;
// The PLL search for a Permedia2 clock (reference 14318 kHz): the first best (m, n, p).
void pm2_mnp(u32 clk, u8* m, u8* n, u8* p);
void pm2v_mnp(u32 clk, u8* m, u8* n, u8* p);
u32 pm2_partial_products(u32 width);
u32 pm2_to_path_units(u32 value, u32 depth, bool wide);
void pm2fb_reset(pm2_device* d);
// The board's part of the chip reset.
void pm2fb_board_init(pm2_device* d);
void pm2_wait_engine(pm2_device* d);
}

inline void pm2_out(pm2_device* d, u32 off, u32 v) {
    *reinterpret_cast<volatile u32*>(d->regs_virt + off) = v;
    io_barrier();
}
inline u32 pm2_in(pm2_device* d, u32 off) {
    io_barrier();
    return *reinterpret_cast<volatile u32*>(d->regs_virt + off);
}
// Waits for room for n writes in the input FIFO.
inline void pm2_wait_fifo(pm2_device* d, u32 n) {
    while (pm2_in(d, PM2R_IN_FIFO_SPACE) < n) {}
}
inline void pm2_ramdac(pm2_device* d, u32 index, u32 v) {
    if (d->chip_type == 1) {
        pm2_out(d, PM2VR_RD_INDEX_LOW, index);
        pm2_out(d, PM2VR_RD_INDEXED_DATA, v);
    } else {
        pm2_out(d, PM2R_RD_PALETTE_WRITE_ADDRESS, index);
        pm2_out(d, PM2R_RD_INDEXED_DATA, v);
    }
}
