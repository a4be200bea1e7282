// The four translation tables from bytes to code points, the user table's screen maps, and
// the built-in pairs of the default unicode map.
#include <tavek/console_struct.h>
#include <tavek/errno.h>
#include <tavek/vt.h>
#include <asm/uaccess.h>
#include "consolemap_internal.h"

namespace {

// Four rows of 256 code points are built at compile time, and each console records which row it
// uses. Rows 0 to 2 stay fixed, while row 3 is the user's and is rewritten by the two setters,
// which then have the inverse tables for it rebuilt. The getters read row 3 back, either as glyph
// bytes seen through the foreground console's map or as raw code points. The same code page
// entries also supply the main pairs of the default map, one for each of the 256 glyphs, with a
// sorted list adding further code points.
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
    // Only the listed bytes change: 0x71 becomes 0x2500, while 0x41 is not found and stays 0x41.
    for (auto c : changed)
        if (c.byte == b) return c.code;
    return u16(b);
}

constexpr u16 ibm_low[32] = {
    0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25d8, 0x25cb, 0x25d9,
    0x2642, 0x2640, 0x266a, 0x266b, 0x263c, 0x25b6, 0x25c0, 0x2195, 0x203c, 0x00b6, 0x00a7,
    0x25ac, 0x21a8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc,
};

// Code page 437, bytes 0x80 to 0xff.
constexpr u16 ibm_high[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8,
    0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2,
    0x00fb, 0x00f9, 0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1,
    0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd,
    0x00bc, 0x00a1, 0x00ab, 0x00bb, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
    0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534,
    0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,
    0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x03b1, 0x00df, 0x0393,
    0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6,
    0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248, 0x00b0,
    0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

// Takes 0 to 255. Byte 127 lies in neither array, so it has a case of its own; the other bytes
// from 32 to 126 stand for themselves, and 0x80 is the first entry of ibm_high.
constexpr u16 ibm_entry(int b) {
    if (b < 32) return ibm_low[b];
    if (b == 127) return 0x2302;
    if (b < 128) return u16(b);
    return ibm_high[b - 128];
}

struct translation_tables {
    u16 t[4][256];
};

constexpr translation_tables make_tables() {
    translation_tables tt = {};
    for (int b = 0; b < 256; b++) {
        tt.t[0][b] = u16(b);
        tt.t[1][b] = graphics_entry(b);
        tt.t[2][b] = ibm_entry(b);
        // The user row starts out naming glyphs directly: byte 0x41 becomes 0xf041, which
        // uni_to_glyph turns into glyph 0x41 without consulting a map.
        tt.t[3][b] = u16(0xf000 + b);
    }
    return tt;
}

// Initialised at compile time but not const, because row 3 changes at run time.
constinit translation_tables console_translations = make_tables();
// Zero at start, so a console uses row 0 until another is selected.
int console_table_number[MAX_NR_CONSOLES];

struct extra_pair {
    u8 glyph;
    u16 code;
};
// The glyphs that also show other code points, in glyph order.
constexpr extra_pair default_extras[] = {
    {4, 0x25c6},   {16, 0x25ba},  {17, 0x25c4},  {34, 0x00a8},  {44, 0x00b8},  {45, 0x00ad},
    {65, 0x00c0},  {65, 0x00c1},  {65, 0x00c2},  {65, 0x00c3},  {67, 0x00a9},  {69, 0x00c8},
    {69, 0x00ca},  {69, 0x00cb},  {73, 0x00cc},  {73, 0x00cd},  {73, 0x00ce},  {73, 0x00cf},
    {75, 0x212a},  {79, 0x00d2},  {79, 0x00d3},  {79, 0x00d4},  {79, 0x00d5},  {82, 0x00ae},
    {85, 0x00d9},  {85, 0x00da},  {85, 0x00db},  {89, 0x00dd},  {95, 0xf804},  {97, 0x00e3},
    {111, 0x00f5}, {120, 0x00d7}, {121, 0x00fd}, {124, 0x00a5}, {143, 0x212b}, {225, 0x03b2},
    {230, 0x03bc}, {232, 0x00d8}, {234, 0x2126}, {237, 0x00f8}, {254, 0xfffd},
};
// Ties the list's length to the total: 256 main pairs and 41 extras make 297. Adding or removing
// an extra means changing this number.
static_assert(256 + sizeof default_extras / sizeof default_extras[0] == 297);

}

// An unknown table number falls back to row 0. A null vc just fetches the row without recording a
// choice. The pointer leads into the live table, so a caller holding row 3 sees later changes to
// it.
extern "C" const u16* vc_select_translation(virtual_console* vc, int table) {
    if (table < 0 || table > 3) table = 0;
    if (vc && vc->vc_num < MAX_NR_CONSOLES) console_table_number[vc->vc_num] = table;
    return console_translations.t[table];
}

// No range check: t must be 0 to 3.
const u16* translation_table(int t) { return console_translations.t[t]; }
int console_table_of(unsigned n) { return console_table_number[n]; }

int insert_default_pairs(unicode_map* map) {
    int err = 0;
    // e moves through the extras in step with g, which is why they must be sorted by glyph. An
    // entry placed after a higher glyph would never match, and e would stop there, leaving out the
    // rest.
    unsigned e = 0;
    for (int g = 0; g < 256; g++) {
        // Glyph 225's extra code point comes before its own entry.
        bool extra_first = g == 225;
        if (extra_first)
            for (; e < sizeof default_extras / sizeof default_extras[0] && default_extras[e].glyph == g; e++)
                if (int r = unicode_map_insert(map, default_extras[e].code, u16(g))) err = r;
        // A failed insertion doesn't end the loop; the remaining pairs are still tried and the
        // last error is returned.
        if (int r = unicode_map_insert(map, ibm_entry(g), u16(g))) err = r;
        for (; e < sizeof default_extras / sizeof default_extras[0] && default_extras[e].glyph == g; e++)
            if (int r = unicode_map_insert(map, default_extras[e].code, u16(g))) err = r;
    }
    return err;
}

extern "C" int console_set_byte_map(const u8* user) {
    if (!user_range_ok(user, 256)) return -EFAULT;
    u8 bytes[256];
    // The whole map is read into a local array first, so a failed read leaves row 3 as it was.
    if (user_read_block(bytes, user, 256)) return -EFAULT;
    // Each byte names a glyph from 0 to 255: a 5 is stored as 0xf005 and so leads straight to
    // glyph 5.
    for (int b = 0; b < 256; b++) console_translations.t[3][b] = u16(0xf000 | bytes[b]);
    // Must follow the update, since the inverse tables are computed from the new row.
    unicode_maps_refresh_user_inverse();
    return 0;
}

extern "C" int console_get_byte_map(u8* user) {
    if (!user_range_ok(user, 256)) return -EFAULT;
    u8 bytes[256];
    virtual_console* fg = virtual_consoles[fg_console];
    for (int b = 0; b < 256; b++) {
        // The answer depends on the foreground console's map when row 3 holds ordinary code
        // points. Entries with no glyph, or with one above 255 that doesn't fit a byte, read as 0.
        int g = fg ? uni_to_glyph(fg, console_translations.t[3][b]) : -1;
        bytes[b] = g >= 0 && g <= 255 ? u8(g) : 0;
    }
    return user_write_block(user, bytes, 256) ? -EFAULT : 0;
}

// Takes 256 entries of two bytes, hence 512. Unlike the byte map, these are stored unchanged and
// may be ordinary code points, which then go through each console's own map.
extern "C" int console_set_unicode_screen_map(const u16* user) {
    if (!user_range_ok(user, 512)) return -EFAULT;
    u16 entries[256];
    if (user_read_block(entries, user, 512)) return -EFAULT;
    for (int b = 0; b < 256; b++) console_translations.t[3][b] = entries[b];
    unicode_maps_refresh_user_inverse();
    return 0;
}

extern "C" int console_get_unicode_screen_map(u16* user) {
    if (!user_range_ok(user, 512)) return -EFAULT;
    // Copies the row itself, so it returns what a set call stored, whichever console is in front.
    return user_write_block(user, console_translations.t[3], 512) ? -EFAULT : 0;
}
