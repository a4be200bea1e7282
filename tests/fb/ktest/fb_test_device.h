// A memory-backed frame buffer for the test image: packed pixels at 8 bits (pseudo colour) or
// 16, 24 and 32 bits (true colour), or 1 to 8 bit planes, separate or interleaved (pseudo
// colour), registered like a driver's, that records the calls of its operations for the checks.
#pragma once
#include <tavek/fb.h>

struct fb_test_record {
    int blanks, last_blank;
    int set_cmaps, last_cmap_start, last_cmap_length;
    int pans;
    u32 last_pan_x, last_pan_y;
    int opens, releases;
    int updatevars;
};

struct fb_test_device {
    fb_info info;
    display disp;
    u32 palette[256];  // 0x00rrggbb of each register
    u32 colours[16];   // the console's 16 colours as pixel values, at 24 and 32 bits
    u16 colours16[16]; // and at 16 bits
    unsigned memory_order;
    unsigned palette_size;
    u32 type;           // FB_TYPE_PACKED_PIXELS, FB_TYPE_PLANES or FB_TYPE_INTERLEAVED_PLANES
    fb_test_record rec;
};

// Makes a device of that size and depth (screen memory of at least virtual_y rows) in that
// layout and registers it; null when the memory cannot be had or the registry refuses it.
fb_test_device* fb_test_device_create(unsigned width, unsigned height, unsigned depth,
                                      unsigned virtual_y, bool do_register = true,
                                      u32 type = FB_TYPE_PACKED_PIXELS);
void fb_test_device_destroy(fb_test_device* d);
// Registers the device the "ktest.fb=WIDTHxHEIGHT-DEPTH[,FLAG...]" word asks for, if any
// (flags: pan, wrap, redraw; afb or ilbm for separate or interleaved planes).
void fb_test_device_boot();
