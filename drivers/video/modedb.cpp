// The video-mode database: the 49 default modes and the search that turns a mode text into a
// mode the driver accepts.
#include <tavek/fb.h>
#include <tavek/string.h>
#include <tavek/export.h>

// Keeps a table of display timings and offers them to a driver until one is accepted.
// video_mode_find cuts the option text into a mode_request with parse_mode, picks rows with
// mode_matches and hands each to __fb_try_mode, which copies the row into var and calls the
// driver's set_var. A caller may bring its own table; the built-in one stands in when it passes
// none. Row order matters because the first accepted row wins: "1024x768" tries row 3 before row
// 11. The built-in rows have no names, so they match by resolution alone.
extern "C" constinit const video_mode video_mode_defaults[VIDEO_MODE_DEFAULTS] = {
    {nullptr, 70, 640, 400, 39721, 40, 24, 39, 9, 96, 2, 0, 0},  // 0
    {nullptr, 60, 640, 480, 39721, 40, 24, 32, 11, 96, 2, 0, 0},  // 1
    {nullptr, 56, 800, 600, 27777, 128, 24, 22, 1, 72, 2, 0, 0},  // 2
    {nullptr, 87, 1024, 768, 22271, 56, 24, 33, 8, 160, 8, 0, 1},  // 3
    {nullptr, 85, 640, 400, 31746, 96, 32, 41, 1, 64, 3, 2, 0},  // 4
    {nullptr, 72, 640, 480, 31746, 144, 40, 30, 8, 40, 3, 0, 0},  // 5
    {nullptr, 75, 640, 480, 31746, 120, 16, 16, 1, 64, 3, 0, 0},  // 6
    {nullptr, 60, 800, 600, 25000, 88, 40, 23, 1, 128, 4, 3, 0},  // 7
    {nullptr, 85, 640, 480, 27777, 80, 56, 25, 1, 56, 3, 0, 0},  // 8
    {nullptr, 69, 1152, 864, 15384, 96, 16, 110, 1, 216, 10, 0, 1},  // 9
    {nullptr, 72, 800, 600, 20000, 64, 56, 23, 37, 120, 6, 3, 0},  // 10
    {nullptr, 60, 1024, 768, 15384, 168, 8, 29, 3, 144, 6, 0, 0},  // 11
    {nullptr, 100, 640, 480, 21834, 96, 32, 36, 8, 96, 6, 0, 0},  // 12
    {nullptr, 60, 1152, 864, 11123, 208, 64, 16, 4, 256, 8, 0, 0},  // 13
    {nullptr, 85, 800, 600, 16460, 160, 64, 36, 16, 64, 5, 0, 0},  // 14
    {nullptr, 70, 1024, 768, 13333, 144, 24, 29, 3, 136, 6, 0, 0},  // 15
    {nullptr, 87, 1280, 1024, 12500, 56, 16, 128, 1, 216, 12, 0, 1},  // 16
    {nullptr, 100, 800, 600, 14357, 160, 64, 30, 4, 64, 6, 0, 0},  // 17
    {nullptr, 76, 1024, 768, 11764, 208, 8, 36, 16, 120, 3, 0, 0},  // 18
    {nullptr, 70, 1152, 864, 10869, 106, 56, 20, 1, 160, 10, 0, 0},  // 19
    {nullptr, 61, 1280, 1024, 9090, 200, 48, 26, 1, 184, 3, 0, 0},  // 20
    {nullptr, 85, 1024, 768, 10111, 192, 32, 34, 14, 160, 6, 0, 0},  // 21
    {nullptr, 78, 1152, 864, 9090, 228, 88, 32, 0, 84, 12, 0, 0},  // 22
    {nullptr, 70, 1280, 1024, 7905, 224, 32, 28, 8, 160, 8, 0, 0},  // 23
    {nullptr, 60, 1600, 1200, 6172, 304, 64, 46, 1, 192, 3, 3, 0},  // 24
    {nullptr, 84, 1152, 864, 7407, 184, 312, 32, 0, 128, 12, 0, 0},  // 25
    {nullptr, 74, 1280, 1024, 7407, 256, 32, 34, 3, 144, 3, 0, 0},  // 26
    {nullptr, 100, 1024, 768, 8658, 192, 32, 21, 3, 192, 10, 0, 0},  // 27
    {nullptr, 76, 1280, 1024, 7407, 248, 32, 34, 3, 104, 3, 0, 0},  // 28
    {nullptr, 70, 1600, 1200, 5291, 304, 64, 46, 1, 192, 3, 0, 0},  // 29
    {nullptr, 100, 1152, 864, 7264, 224, 32, 17, 2, 128, 19, 0, 0},  // 30
    {nullptr, 85, 1280, 1024, 6349, 224, 64, 44, 1, 160, 3, 3, 0},  // 31
    {nullptr, 75, 1600, 1200, 4938, 304, 64, 46, 1, 192, 3, 3, 0},  // 32
    {nullptr, 85, 1600, 1200, 4545, 272, 16, 37, 4, 192, 3, 3, 0},  // 33
    {nullptr, 100, 1280, 1024, 5502, 256, 32, 26, 7, 128, 15, 0, 0},  // 34
    {nullptr, 64, 1800, 1440, 4347, 304, 96, 46, 1, 192, 3, 3, 0},  // 35
    {nullptr, 70, 1800, 1440, 4000, 304, 96, 46, 1, 192, 3, 3, 0},  // 36
    {nullptr, 78, 512, 384, 49603, 48, 16, 16, 1, 64, 3, 0, 0},  // 37
    {nullptr, 85, 512, 384, 45454, 48, 16, 16, 1, 64, 3, 0, 0},  // 38
    {nullptr, 70, 320, 200, 79440, 16, 16, 20, 4, 48, 1, 0, 2},  // 39
    {nullptr, 60, 320, 240, 79440, 16, 16, 16, 5, 48, 1, 0, 2},  // 40
    {nullptr, 72, 320, 240, 63492, 16, 16, 16, 4, 48, 2, 0, 2},  // 41
    {nullptr, 56, 400, 300, 55555, 64, 16, 10, 1, 32, 1, 0, 2},  // 42
    {nullptr, 60, 400, 300, 50000, 48, 16, 11, 1, 64, 2, 0, 2},  // 43
    {nullptr, 72, 400, 300, 40000, 32, 24, 11, 19, 64, 3, 0, 2},  // 44
    {nullptr, 56, 480, 300, 46176, 80, 16, 10, 1, 40, 1, 0, 2},  // 45
    {nullptr, 60, 480, 300, 41858, 56, 16, 11, 1, 80, 2, 0, 2},  // 46
    {nullptr, 63, 480, 300, 40000, 56, 16, 11, 1, 80, 2, 0, 2},  // 47
    {nullptr, 72, 480, 300, 33386, 40, 24, 11, 19, 80, 3, 0, 2},  // 48
};

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits up to the first other character; saturates rather than wraps.
u32 read_number(const char* s) {
    u32 v = 0;
    // Above 0x0fffffff the value jumps to 0xffffffff and stays there for the remaining digits.
    // Below that limit the step cannot overflow: 268435455 * 10 + 9 still fits in 32 bits.
    for (; is_digit(*s); s++) v = v > 0x0fffffff ? 0xffffffffu : v * 10 + u32(*s - '0');
    return v;
}

struct mode_request {
    // Length of the text before any "-bpp" or "@refresh" suffix, the part compared with a row's
    // name.
    unsigned name_length = 0;
    u32 res_x = 0, res_y = 0, bpp = 0, refresh = 0;
    bool res_given = false, bpp_given = false, refresh_given = false, height_given = false;
};

// Scans from the end, so each number is read when the mark in front of it is reached.
// "1024x768-16@60" gives refresh 60 at '@', bpp 16 and name_length 8 at '-', res_y 768 at 'x', and
// res_x 1024 once the scan passes the first character. Without a "-bpp" part, bpp stays at
// default_bpp.
mode_request parse_mode(const char* name, u32 default_bpp) {
    mode_request r;
    unsigned length = unsigned(strlen(name));
    r.name_length = length;
    r.bpp = default_bpp;
    int i = int(length) - 1;
    for (; i >= 0; i--) {
        char c = name[i];
        if (c == '@') {
            r.name_length = unsigned(i);
            // The marks must stand in the order x, -, @ from left to right. One out of order ends
            // the scan with i still at 0 or above, so no resolution is taken from the text.
            if (r.refresh_given || r.bpp_given || r.height_given) break;
            r.refresh = read_number(name + i + 1);
            r.refresh_given = true;
        } else if (c == '-') {
            r.name_length = unsigned(i);
            if (r.bpp_given || r.height_given) break;
            r.bpp = read_number(name + i + 1);
            r.bpp_given = true;
        } else if (c == 'x') {
            if (r.height_given) break;
            r.res_y = read_number(name + i + 1);
            r.height_given = true;
        } else if (!is_digit(c)) {
            // A letter means that the rest is a name. Suffixes already read are kept, so "abc@75"
            // is the name "abc" with refresh 75.
            break;
        }
    }
    // i is below 0 when every character was a digit or an accepted mark; with an 'x' among them
    // the text starts with the width.
    if (i < 0 && r.height_given) {
        r.res_x = read_number(name);
        r.res_given = true;
    }
    return r;
}

bool mode_matches(const video_mode& m, const char* name, const mode_request& r) {
    // The lengths must agree, so a name that merely begins like the request does not match. The
    // comparison needs its bound because a suffix may follow the name in the option text.
    if (m.name && strlen(m.name) == r.name_length && !strncmp(m.name, name, r.name_length))
        return true;
    return r.res_given && m.res_x == r.res_x && m.res_y == r.res_y;
}

}

// Returns 1 when the driver accepts the mode and 0 when it refuses. var is overwritten before the
// driver is asked, so after a refusal it still holds the rejected timings.
extern "C" int __fb_try_mode(fb_var_info* var, fb_info* info, const video_mode* mode, unsigned bpp) {
    var->res_x = var->virtual_x = mode->res_x;
    var->res_y = var->virtual_y = mode->res_y;
    var->offset_x = var->offset_y = 0;
    var->bits_per_pixel = bpp;
    var->pixel_clock = mode->pixel_clock;
    var->margin_left = mode->margin_left;
    var->margin_right = mode->margin_right;
    var->margin_upper = mode->margin_upper;
    var->margin_lower = mode->margin_lower;
    var->hsync_length = mode->hsync_length;
    var->vsync_length = mode->vsync_length;
    var->sync = mode->sync;
    var->vmode = mode->vmode;
    // The test flag is set just for this call; the caller's other activate bits are kept.
    var->activate |= FB_ACTIVATE_TEST;
    int err = info->ops->set_var(var, fb_current_console(info), info);
    var->activate &= ~u32(FB_ACTIVATE_TEST);
    return !err;
}

// Returns 1 for a match with the requested refresh, 2 for a match by name or resolution, 3 for the
// default mode, 4 for the first row that works and 0 when the driver refuses everything.
extern "C" int video_mode_find(fb_var_info* var, fb_info* info, const char* mode_option,
                               const video_mode* db, unsigned db_size,
                               const video_mode* default_mode, unsigned default_bpp) {
    if (!db) {
        db = video_mode_defaults;
        db_size = VIDEO_MODE_DEFAULTS;
    }
    // This default comes from the built-in table even when the caller passed a table of its own.
    if (!default_mode) default_mode = &video_mode_defaults[0];
    if (!default_bpp) default_bpp = 8;
    // Just a null option falls back to the global text; an empty one skips the search by request
    // and goes on to the default mode.
    const char* name = mode_option ? mode_option : global_mode_option;
    if (name && *name) {
        mode_request r = parse_mode(name, default_bpp);
        // Pass 0 wants the exact refresh and is skipped when none was given. Pass 1 drops that
        // condition, so "640x480@61" can still end in a 60 Hz row with result 2.
        for (int pass = r.refresh_given ? 0 : 1; pass < 2; pass++) {
            for (unsigned i = 0; i < db_size; i++) {
                if (!mode_matches(db[i], name, r)) continue;
                if (pass == 0 && db[i].refresh != r.refresh) continue;
                if (__fb_try_mode(var, info, &db[i], r.bpp)) return pass + 1;
            }
        }
    }
    // The fallbacks use default_bpp, not the depth written in the option text.
    if (__fb_try_mode(var, info, default_mode, default_bpp)) return 3;
    for (unsigned i = 0; i < db_size; i++)
        if (__fb_try_mode(var, info, &db[i], default_bpp)) return 4;
    return 0;
}

EXPORT_SYMBOL(video_mode_find);
EXPORT_SYMBOL(__fb_try_mode);
