// The four translation tables from bytes to code points, and the glyph of a code point.
#include <tavek/console_struct.h>

namespace {

struct translation_tables {
    u16 t[4][256];
};

constexpr u16 graphics_entry(int b) {
    constexpr struct {
        u8 byte;
        u16 code;
    } changed[] = {
        {0x2b, 0x2192}, {0x2c, 0x2190}, {0x2d, 0x2191}, {0x2e, 0x2193}, {0x30, 0x2588},
        {0x5f, 0x00a0}, {0x60, 0x25c6}, {0x61, 0x2592}, {0x62, 0x2409}, {0x63, 0x240c},
        {0x64, 0x240d}, {0x65, 0x240a}, {0x66, 0x00b0}, {0x67, 0x00b1}, {0x68, 0x2591},
        {0x69, 0x240b}, {0x6a, 0x2518}, {0x6b, 0x2510}, {0x6c, 0x250c}, {0x6d, 0x2514},
        {0x6e, 0x253c}, {0x6f, 0xf800}, {0x70, 0xf801}, {0x71, 0x2500}, {0x72, 0xf803},
        {0x73, 0xf804}, {0x74, 0x251c}, {0x75, 0x2524}, {0x76, 0x2534}, {0x77, 0x252c},
        {0x78, 0x2502}, {0x79, 0x2264}, {0x7a, 0x2265}, {0x7b, 0x03c0}, {0x7c, 0x2260},
        {0x7d, 0x00a3}, {0x7e, 0x00b7},
    };
    for (auto c : changed)
        if (c.byte == b) return c.code;
    return u16(b);
}

constexpr u16 ibm_control[32] = {
    0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25d8, 0x25cb, 0x25d9,
    0x2642, 0x2640, 0x266a, 0x266b, 0x263c, 0x25b6, 0x25c0, 0x2195, 0x203c, 0x00b6, 0x00a7,
    0x25ac, 0x21a8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc,
};

constexpr translation_tables make_tables() {
    translation_tables tt = {};
    for (int b = 0; b < 256; b++) {
        tt.t[0][b] = u16(b);
        tt.t[1][b] = graphics_entry(b);
        // The upper half of the IBM PC set needs the font's own map; until one is loaded its
        // bytes go straight to the glyph of the same number.
        tt.t[2][b] = b < 32 ? ibm_control[b] : b == 127 ? 0x2302 : b < 128 ? u16(b) : u16(0xf000 + b);
        tt.t[3][b] = u16(0xf000 + b);
    }
    return tt;
}

constinit translation_tables console_translations = make_tables();
int console_table_number[MAX_NR_CONSOLES];

}

extern "C" const u16* vc_select_translation(virtual_console* vc, int table) {
    if (table < 0 || table > 3) table = 0;
    if (vc && vc->vc_num < MAX_NR_CONSOLES) console_table_number[vc->vc_num] = table;
    return console_translations.t[table];
}

// No font map is loaded yet, so every printable code point answers "no map".
extern "C" int uni_to_glyph(virtual_console* vc, unsigned c) {
    if (c > 0xffff) c = 0xfffd;
    else if (c < 0x20 || c == 0xfffe || c == 0xffff) return -1;
    else if (c == 0xfeff || (c >= 0x200a && c <= 0x200f)) return -2;
    else if (c >= 0xf000 && c <= 0xf1ff) return int(c & 0x1ff);
    if (!*vc->vc_uni_pagedir_loc) return -3;
    return -4;
}
