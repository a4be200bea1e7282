// The Amiga keyboard's own pieces: its layout, shared by the driver and its tables.
#pragma once
#include <tavek/keyboard.h>

// Maps 0, 1, 2, 4, 5, 8 and 12 in that order.
struct amikeyb_layout_maps {
    u16 maps[7][NR_KEYS];
    constexpr amikeyb_layout_maps();
};
extern const amikeyb_layout_maps amikeyb_layout;
