// What the separate-plane and interleaved-plane drawing share: the colour bit of a plane and
// the byte a glyph row becomes in it. Both draw 8-pixel-wide cells only, one byte per plane row.
#pragma once
#include <tavek/fb.h>
#include <tavek/console_struct.h>

namespace fbcon_planes {

inline unsigned fg_bits(const display* p, unsigned cell) { return (cell >> p->fg_shift) & 0xf; }
inline unsigned bg_bits(const display* p, unsigned cell) { return (cell >> p->bg_shift) & 0xf; }

// The background nibble of cleared cells: the console's erase character, 0 without one.
inline unsigned erase_bits(const virtual_console* vc, const display* p) {
    return vc ? bg_bits(p, unsigned(vc->vc_video_erase_char)) : 0;
}

inline const u8* glyph(const display* p, unsigned c) {
    return p->font_data + (c & p->char_mask) * p->font_height;
}

// Plane byte of a glyph row by (background bit, foreground bit).
inline u8 plane_byte(u8 glyph_row, unsigned bg, unsigned fg) {
    return bg ? (fg ? 0xff : u8(~glyph_row)) : (fg ? glyph_row : 0x00);
}

// Four cells' plane bytes as one big-endian word, leftmost cell in the top byte.
inline void put4(u8* dst, u32 v) {
    if (!(reinterpret_cast<unsigned long>(dst) & 3)) {
        *reinterpret_cast<u32*>(dst) = v;
        return;
    }
    dst[0] = u8(v >> 24);
    dst[1] = u8(v >> 16);
    dst[2] = u8(v >> 8);
    dst[3] = u8(v);
}

}
