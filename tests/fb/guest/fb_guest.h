/* The frame-buffer records and requests as a program sees them through /dev/fb, for the test
   programs and the benchmark. */
#ifndef FB_GUEST_H
#define FB_GUEST_H
#include <stdint.h>

struct fb_bitfield { uint32_t offset, length, msb_right; };

struct fb_var {
    uint32_t res_x, res_y, virtual_x, virtual_y, offset_x, offset_y, bits_per_pixel, grayscale;
    struct fb_bitfield red, green, blue, transp;
    uint32_t nonstd, activate, height_mm, width_mm, accel_flags, pixclock;
    uint32_t left_margin, right_margin, upper_margin, lower_margin, hsync_len, vsync_len;
    uint32_t sync, vmode, reserved[6];
};

struct fb_fix {
    char id[16];
    uint32_t mem_start, mem_len, type, type_aux, visual;
    /* The three 16-bit steps end at byte 42, so pad brings line_length to byte 44 with no hidden
       gap. */
    uint16_t xpan, ypan, ywrap, pad;
    uint32_t line_length, mmio_start, mmio_len, accel;
    uint16_t reserved[3], pad2;
};

struct fb_cmap_req {
    uint32_t start, len;
    uint16_t *red, *green, *blue, *transp;
};

/* Consoles count from 1 and frame buffers from 0, so {2, 1} puts /dev/tty2 on /dev/fb1. */
struct fb_con2fb { uint32_t console, framebuffer; };

/* A wrong size gives an array length of -1, which stops the build; here 32 + 48 + 24 + 24 + 32
   bytes make 160. */
typedef char fb_var_is_160[sizeof(struct fb_var) == 160 ? 1 : -1];
typedef char fb_fix_is_68[sizeof(struct fb_fix) == 68 ? 1 : -1];
/* Two words and four pointers make 24 only with four-byte pointers, so a 64-bit build stops here. */
typedef char fb_cmap_is_24[sizeof(struct fb_cmap_req) == 24 ? 1 : -1];

#define FB_GET_VAR 0x4600
#define FB_PUT_VAR 0x4601
#define FB_GET_FIX 0x4602
#define FB_GET_CMAP 0x4604
#define FB_PUT_CMAP 0x4605
#define FB_PAN 0x4606
#define FB_GET_CON2FB 0x460F
#define FB_PUT_CON2FB 0x4610
#define FB_BLANK 0x4611

#endif
