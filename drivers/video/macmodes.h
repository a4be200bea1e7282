// Mac video modes: the video-mode and colour-mode numbers of displays made for Macintosh
// computers, the monitor sense codes, and a mode search over the Mac mode database.
#pragma once
#include <tavek/fb.h>

constexpr int MAC_MODE_COUNT = 16;

extern "C" {
extern const video_mode mac_modedb[MAC_MODE_COUNT];
int mac_mode_to_var(int video_mode, int colour_mode, fb_var_info* var);
int mac_var_to_mode(const fb_var_info* var, int* video_mode, int* colour_mode);
int mac_monitor_to_mode(int sense);
int mac_mode_find(fb_var_info* var, fb_info* info, const char* mode_option, unsigned default_bpp);
}
