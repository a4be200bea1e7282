// The boot-time driver table and the order "video=" gives it, for the boot set-up and its tests.
#pragma once

struct fb_driver_entry {
    const char* name;
    int (*init)();
    int (*setup)(char* options);
};
constexpr int FB_BUILTIN_DRIVERS = 7;
constexpr int FB_PREFERRED_MAX = 32;

extern "C" {
extern fb_driver_entry fb_builtin_drivers[FB_BUILTIN_DRIVERS];
extern int (*fb_preferred[FB_PREFERRED_MAX])();
extern int fb_preferred_count;
}
