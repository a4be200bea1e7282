// Console drawing for the boards whose drawing engine shares the frame buffer with the processor:
// each routine lets Wait(p) see the engine's last operation through, then draws as usual.
#pragma once
#include <tavek/fbcon.h>

template <void (*Wait)(display*), void (*Putc)(virtual_console*, display*, int, int, int)>
void fbcon_putc_after_engine(virtual_console* vc, display* p, int c, int yy, int xx) {
    Wait(p);
    Putc(vc, p, c, yy, xx);
}

template <void (*Wait)(display*), void (*Putcs)(virtual_console*, display*, const u16*, int, int, int)>
void fbcon_putcs_after_engine(virtual_console* vc, display* p, const u16* s, int count, int yy, int xx) {
    Wait(p);
    Putcs(vc, p, s, count, yy, xx);
}

template <void (*Wait)(display*), void (*Revc)(display*, int, int)>
void fbcon_revc_after_engine(display* p, int xx, int yy) {
    Wait(p);
    Revc(p, xx, yy);
}

template <void (*Wait)(display*), void (*Margins)(virtual_console*, display*, int)>
void fbcon_clear_margins_after_engine(virtual_console* vc, display* p, int bottom_only) {
    Wait(p);
    Margins(vc, p, bottom_only);
}
