// Mac video modes: conversions between the Mac video-mode and colour-mode numbers and a
// mode record, the monitor sense map, and a search that knows the Mac mode names.
#include "macmodes.h"
#include <tavek/string.h>
#include <tavek/errno.h>

// After the name come refresh rate, size, pixel period in picoseconds, margins, sync lengths, sync
// and vmode. For mac5, 800 periods by 525 lines at 39722 ps take about 16.7 ms, or 60 Hz.
// mac_mode_numbers refers to rows by position, so a row added in the middle shifts those
// references.
extern "C" constinit const video_mode mac_modedb[MAC_MODE_COUNT] = {
    {"mac5", 60, 640, 480, 39722, 32, 32, 33, 10, 96, 2, 0, 0},
    {"mac6", 67, 640, 480, 33334, 80, 80, 39, 3, 64, 3, 0, 0},
    {"mac9", 56, 800, 600, 27778, 112, 40, 22, 1, 72, 2, 3, 0},
    {"mac10", 60, 800, 600, 25000, 72, 56, 23, 1, 128, 4, 3, 0},
    {"mac11", 72, 800, 600, 20000, 48, 72, 23, 37, 120, 6, 3, 0},
    {"mac12", 75, 800, 600, 20203, 144, 32, 21, 1, 80, 3, 3, 0},
    {"mac13", 75, 832, 624, 17362, 208, 48, 39, 1, 64, 3, 0, 0},
    {"mac14", 60, 1024, 768, 15385, 144, 40, 29, 3, 136, 6, 0, 0},
    {"mac15", 72, 1024, 768, 13334, 128, 40, 29, 3, 136, 6, 0, 0},
    {"mac16", 75, 1024, 768, 12699, 176, 16, 28, 1, 96, 3, 3, 0},
    {"mac17", 75, 1024, 768, 12699, 160, 32, 28, 1, 96, 3, 3, 0},
    {"mac18", 75, 1152, 870, 10000, 128, 48, 39, 3, 128, 3, 3, 0},
    {"mac19", 75, 1280, 960, 7937, 224, 32, 36, 1, 144, 3, 0, 0},
    {"mac20", 75, 1280, 1024, 7408, 232, 64, 38, 1, 112, 3, 3, 0},
    {"mac21", 60, 1152, 768, 15386, 158, 26, 29, 3, 136, 6, 3, 0},
    {"mac22", 60, 1600, 1024, 8908, 88, 104, 1, 10, 16, 1, 3, 0},
};

namespace {

struct mode_number { int number; const video_mode* mode; };

// Searched in this order: within a size the longer pixel periods come first.
constexpr mode_number mac_mode_numbers[MAC_MODE_COUNT] = {
    {6, &mac_modedb[1]},   {5, &mac_modedb[0]},   {12, &mac_modedb[5]},  {11, &mac_modedb[4]},
    {10, &mac_modedb[3]},  {9, &mac_modedb[2]},   {13, &mac_modedb[6]},  {17, &mac_modedb[10]},
    {16, &mac_modedb[9]},  {15, &mac_modedb[8]},  {14, &mac_modedb[7]},  {21, &mac_modedb[14]},
    {18, &mac_modedb[11]}, {19, &mac_modedb[12]}, {20, &mac_modedb[13]}, {22, &mac_modedb[15]},
};

struct sense_entry { int sense; int mode; };

// The second value is a mode number, not a row of mac_modedb, and need not have a record: 0x114
// gives 7, which mac_mode_to_var answers with -EINVAL.
constexpr sense_entry mac_sense_map[] = {
    {0x000, 20}, {0x114, 7},  {0x221, 2},  {0x331, 20}, {0x334, 20}, {0x335, 20}, {0x40a, 4},
    {0x51e, 7},  {0x603, 13}, {0x60b, 15}, {0x623, 18}, {0x62b, 6},  {0x700, 3},  {0x714, 4},
    {0x717, 12}, {0x72d, 13}, {0x730, 8},  {0x73a, 18}, {0x73f, 6},  {0xbeef, 22},
};

constexpr int MAC_DEFAULT_MODE = 5;

}  // namespace

extern "C" {

// The parameter hides the type of the same name, hence ::video_mode below. An unknown mode number
// returns before the record is touched, whereas an unknown colour mode is noticed only after it
// has been cleared.
int mac_mode_to_var(int video_mode, int colour_mode, fb_var_info* var) {
    const ::video_mode* mode = nullptr;
    for (const mode_number& m : mac_mode_numbers)
        if (m.number == video_mode) mode = m.mode;
    if (!mode) return -EINVAL;
    *var = fb_var_info{};
    switch (colour_mode) {
    case 0:
        var->bits_per_pixel = 8;
        // With 8 bits the pixel is a palette index, so all three colours share the same field.
        var->red = var->green = var->blue = {0, 8, 0};
        break;
    case 1:
        var->bits_per_pixel = 16;
        // Five bits each, so red covers 0x7c00 and the top bit stays unused.
        var->red = {10, 5, 0};
        var->green = {5, 5, 0};
        var->blue = {0, 5, 0};
        break;
    case 2:
        var->bits_per_pixel = 32;
        var->red = {16, 8, 0};
        var->green = {8, 8, 0};
        var->blue = {0, 8, 0};
        var->transparency = {24, 8, 0};
        break;
    default:
        return -EINVAL;
    }
    var->res_x = var->virtual_x = mode->res_x;
    var->res_y = var->virtual_y = mode->res_y;
    var->height_mm = var->width_mm = u32(-1);
    var->pixel_clock = mode->pixel_clock;
    var->margin_left = mode->margin_left;
    var->margin_right = mode->margin_right;
    var->margin_upper = mode->margin_upper;
    var->margin_lower = mode->margin_lower;
    var->hsync_length = mode->hsync_length;
    var->vsync_length = mode->vsync_length;
    var->sync = mode->sync;
    var->vmode = mode->vmode;
    return 0;
}

// Returns the first listed mode that covers the request, so the result depends on the order of
// mac_mode_numbers. The two outputs are written only on success.
int mac_var_to_mode(const fb_var_info* var, int* video_mode, int* colour_mode) {
    int colour;
    // Depths are rounded up to the next class: 12 bits count as 16, and 33 is refused.
    if (var->bits_per_pixel <= 8) colour = 0;
    else if (var->bits_per_pixel <= 16) colour = 1;
    else if (var->bits_per_pixel <= 32) colour = 2;
    else return -EINVAL;
    for (const mode_number& m : mac_mode_numbers) {
        const ::video_mode* mode = m.mode;
        if (var->res_x > mode->res_x || var->res_y > mode->res_y) continue;
        // The virtual size is also held against the visible size of the mode, so a request for a
        // larger virtual screen moves on to a bigger mode or fails.
        if (var->virtual_x > mode->res_x || var->virtual_y > mode->res_y) continue;
        // A mode may not run faster than asked. For 800 by 600 at 25000, modes 12 (20203) and 11
        // (20000) are skipped and 10 is taken; 9 (27778) would also pass but stands later.
        if (var->pixel_clock > mode->pixel_clock) continue;
        // Every table row has vmode 0, so a request with any bit of the mask set finds no mode.
        if ((var->vmode & FB_VMODE_MASK) != mode->vmode) continue;
        *video_mode = m.number;
        *colour_mode = colour;
        return 0;
    }
    return -EINVAL;
}

// The code must match exactly; anything else gets mode 5, 640 by 480 at 60 Hz.
int mac_monitor_to_mode(int sense) {
    for (const sense_entry& e : mac_sense_map)
        if (e.sense == sense) return e.mode;
    return MAC_DEFAULT_MODE;
}

int mac_mode_find(fb_var_info* var, fb_info* info, const char* mode_option, unsigned default_bpp) {
    const video_mode* db = nullptr;
    unsigned size = 0;
    // The Mac table is handed over only for names that start with "mac" in lower case. For other
    // options, or none, the search gets a null table of size 0, but mac5 remains the default mode
    // in both cases.
    if (mode_option && !strncmp(mode_option, "mac", 3)) {
        db = mac_modedb;
        size = MAC_MODE_COUNT;
    }
    return video_mode_find(var, info, mode_option, db, size, &mac_modedb[0], default_bpp);
}

}  // extern "C"

