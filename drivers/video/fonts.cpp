// The built-in console fonts: the table in search order, lookup by name and the choice of a
// default by screen height.
#include <tavek/fbcon.h>
#include <tavek/string.h>

extern "C" {
// Each font has 256 glyphs with rows padded to whole bytes: 8x8 takes 256 * 8 = 2048 bytes, and
// 12x22 needs two bytes a row, 256 * 22 * 2 = 11264.
extern const u8 font_vga8x8_data[2048];
extern const u8 font_vga8x16_data[4096];
extern const u8 font_profont6x11_data[2816];
extern const u8 font_sun8x16_data[4096];
extern const u8 font_sun12x22_data[11264];
extern const u8 font_acorn8x8_data[2048];
extern const u8 font_pearl8x8_data[2048];
}

namespace {
constexpr int PEARL_INDEX = 2;
constinit const font_descriptor vga8x8 = {0, "VGA8x8", 8, 8, font_vga8x8_data, 0};
constinit const font_descriptor vga8x16 = {1, "VGA8x16", 8, 16, font_vga8x16_data, 0};
// At -2000 even the height bonus of 1000 leaves this font below the others.
constinit const font_descriptor profont6x11 = {3, "ProFont6x11", 6, 11, font_profont6x11_data, -2000};
constinit const font_descriptor sun8x16 = {4, "SUN8x16", 8, 16, font_sun8x16_data, -1};
constinit const font_descriptor sun12x22 = {5, "SUN12x22", 12, 22, font_sun12x22_data, -1};
constinit const font_descriptor acorn8x8 = {6, "Acorn8x8", 8, 8, font_acorn8x8_data, 0};
constinit const font_descriptor pearl8x8 = {PEARL_INDEX, "PEARL8x8", 8, 8, font_pearl8x8_data, 2};
}

// Positions differ from the index fields: PEARL8x8 has index 2 but stands last. Both loops
// dereference each slot, so FONT_COUNT must match the number of entries.
extern "C" constinit const font_descriptor* const font_table[FONT_COUNT] = {
    &vga8x8, &vga8x16, &profont6x11, &sun8x16, &sun12x22, &acorn8x8, &pearl8x8,
};

extern "C" const font_descriptor* font_find_by_name(const char* name) {
    for (const font_descriptor* f : font_table)
        if (!strcmp(f->name, name)) return f;
    return nullptr;
}

extern "C" const font_descriptor* font_choose_default(int, int res_y) {
    const font_descriptor* best = nullptr;
    int best_score = 0;
    for (const font_descriptor* f : font_table) {
        int score = f->index == PEARL_INDEX ? 100 : f->preference;
        // The bonus goes to small fonts below 400 lines and to taller ones from there up. At 200
        // lines PEARL8x8 wins with 1100; at 480 VGA8x16 wins with 1000 against 999 for SUN8x16.
        if ((res_y < 400) == (f->height <= 8)) score += 1000;
        // Only a higher score replaces the choice, so the earlier font wins a tie.
        if (!best || score > best_score) {
            best = f;
            best_score = score;
        }
    }
    return best;
}
