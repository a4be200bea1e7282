// The Amiga keyboard's layout: seven key maps by keycode, built once at compile time.
#include "amikeyb_internal.h"

namespace {

constexpr u16 latin(u8 c) { return key_symbol(KT_LATIN, c); }
constexpr u16 letter(u8 c) { return key_symbol(KT_LETTER, c); }
constexpr u16 meta(u8 c) { return key_symbol(KT_META, c); }
constexpr u16 pad(u8 v) { return key_symbol(KT_PAD, v); }
constexpr u16 spec(u8 v) { return key_symbol(KT_SPEC, v); }
constexpr u16 fn(u8 v) { return key_symbol(KT_FN, v); }
constexpr u16 cons(u8 v) { return key_symbol(KT_CONS, v); }

// The keys that type characters, with their plain and shifted characters.
struct CharKey {
    u8 code;
    char plain, shifted;
};
constexpr CharKey char_keys[] = {
    {0x00, '`', '~'},  {0x01, '1', '!'}, {0x02, '2', '@'},  {0x03, '3', '#'}, {0x04, '4', '$'},
    {0x05, '5', '%'},  {0x06, '6', '^'}, {0x07, '7', '&'},  {0x08, '8', '*'}, {0x09, '9', '('},
    {0x0a, '0', ')'},  {0x0b, '-', '_'}, {0x0c, '=', '+'},  {0x0d, '\\', '|'},
    {0x1a, '[', '{'},  {0x1b, ']', '}'}, {0x29, ';', ':'},  {0x2a, '\'', '"'},
    {0x38, ',', '<'},  {0x39, '.', '>'}, {0x3a, '/', '?'},
};
constexpr char letter_rows[][11] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
constexpr u8 letter_row_start[] = {0x10, 0x20, 0x31};
constexpr u8 keypad_digit_codes[10] = {0x0f, 0x1d, 0x1e, 0x1f, 0x2d, 0x2e, 0x2f, 0x3d, 0x3e, 0x3f};

enum Map { PLAIN, SHIFT, ALTGR, CTRL, SHIFT_CTRL, ALT, CTRL_ALT };

template <typename F> constexpr void each_letter(F f) {
    for (int r = 0; r < 3; r++)
        for (int i = 0; letter_rows[r][i]; i++) f(u8(letter_row_start[r] + i), letter_rows[r][i]);
}

constexpr void common_keys(u16* m, Map which) {
    for (int i = 0; i < 10; i++) m[keypad_digit_codes[i]] = pad(u8(i));
    m[0x3c] = pad(16);
    m[0x41] = latin(0x7f);
    m[0x42] = latin('\t');
    m[0x43] = pad(14);
    m[0x44] = spec(1);
    m[0x45] = latin(0x1b);
    m[0x46] = latin(0x7f);
    m[0x4a] = pad(11);
    m[0x4c] = key_symbol(KT_CUR, 3);
    m[0x4d] = key_symbol(KT_CUR, 0);
    m[0x4e] = key_symbol(KT_CUR, 2);
    m[0x4f] = key_symbol(KT_CUR, 1);
    for (int i = 0; i < 10; i++) m[0x50 + i] = fn(u8(i));
    m[0x5a] = which == PLAIN ? pad(18) : spec(8);
    m[0x5b] = which == PLAIN ? pad(19) : spec(9);
    m[0x5c] = pad(13);
    m[0x5d] = pad(12);
    m[0x5e] = pad(10);
    m[0x5f] = fn(27);
    m[0x60] = m[0x61] = key_symbol(KT_SHIFT, 0);
    m[0x62] = spec(7);
    m[0x63] = key_symbol(KT_SHIFT, 2);
    m[0x64] = key_symbol(KT_SHIFT, 3);
    m[0x65] = key_symbol(KT_SHIFT, 1);
}

constexpr void plain_chars(u16* m) {
    for (const CharKey& k : char_keys) m[k.code] = latin(u8(k.plain));
    each_letter([&](u8 code, char c) { m[code] = letter(u8(c)); });
    m[0x40] = latin(' ');
}

constexpr void character_holes(u16* m) {
    for (const CharKey& k : char_keys) m[k.code] = K_HOLE;
    each_letter([&](u8 code, char) { m[code] = K_HOLE; });
    m[0x40] = K_HOLE;
}

}

constexpr amikeyb_layout_maps::amikeyb_layout_maps() : maps() {
    for (auto& map : maps)
        for (u16& k : map) k = K_HOLE;
    for (int w = PLAIN; w <= CTRL_ALT; w++) {
        common_keys(maps[w], Map(w));
        plain_chars(maps[w]);
    }

    u16* s = maps[SHIFT];
    for (const CharKey& k : char_keys) s[k.code] = latin(u8(k.shifted));
    each_letter([&](u8 code, char c) { s[code] = letter(u8(c - 'a' + 'A')); });
    for (int i = 0; i < 10; i++) s[0x50 + i] = fn(u8(10 + i));
    s[0x5f] = spec(3);

    u16* g = maps[ALTGR];
    character_holes(g);
    g[0x02] = latin('@');
    g[0x04] = latin('$');
    g[0x07] = latin('{');
    g[0x08] = latin('[');
    g[0x09] = latin(']');
    g[0x0a] = latin('}');
    g[0x0b] = latin('\\');
    g[0x1b] = latin('~');
    for (int i = 0; i < 10; i++) g[0x50 + i] = cons(u8(12 + i));
    g[0x5f] = spec(4);
    g[0x42] = g[0x45] = g[0x46] = K_HOLE;

    u16* c = maps[CTRL];
    character_holes(c);
    each_letter([&](u8 code, char ch) { c[code] = latin(u8(ch - 'a' + 1)); });
    c[0x00] = c[0x02] = c[0x40] = latin(0);
    for (int i = 0; i < 5; i++) c[0x03 + i] = latin(u8(0x1b + i));
    c[0x08] = latin(0x7f);
    c[0x0b] = latin(0x1f);
    c[0x0d] = latin(0x1c);
    c[0x1a] = latin(0x1b);
    c[0x1b] = latin(0x1d);
    c[0x2a] = latin(0x07);
    c[0x3a] = latin(0x7f);
    c[0x5f] = spec(2);
    c[0x42] = c[0x45] = c[0x46] = K_HOLE;

    u16* sc = maps[SHIFT_CTRL];
    character_holes(sc);
    for (int i = 0; i < 10; i++) sc[0x50 + i] = K_HOLE;
    sc[0x5f] = K_HOLE;

    u16* a = maps[ALT];
    for (const CharKey& k : char_keys) a[k.code] = meta(u8(k.plain));
    each_letter([&](u8 code, char ch) { a[code] = meta(u8(ch)); });
    a[0x40] = meta(' ');
    a[0x41] = meta(0x7f);
    a[0x42] = meta('\t');
    a[0x45] = meta(0x1b);
    a[0x46] = meta(0x7f);
    a[0x44] = meta('\r');
    for (int i = 0; i < 10; i++) a[keypad_digit_codes[i]] = key_symbol(KT_ASCII, u8(i));
    for (int i = 0; i < 10; i++) a[0x50 + i] = cons(u8(i));
    a[0x5f] = spec(4);

    u16* ca = maps[CTRL_ALT];
    character_holes(ca);
    for (int i = 0; i < 10; i++) ca[0x50 + i] = K_HOLE;
    ca[0x5f] = K_HOLE;
    ca[0x3c] = spec(12);
}
constinit const amikeyb_layout_maps amikeyb_layout;
