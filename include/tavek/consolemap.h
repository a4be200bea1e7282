// Console character maps: the translation tables from bytes to code points, the unicode maps
// from code points to font glyphs shared between consoles, and their boot step.
#pragma once
#include <tavek/types.h>

struct virtual_console;

struct unipair {
    u16 unicode;
    u16 fontpos;
};

struct unicode_map {
    u16** directory[32];
    int refcount;
    u32 checksum;
    u8* inverse[4];
    int readonly;
};

extern "C" {
extern unicode_map* default_unicode_map;
int console_map_boot_init();
const u16* vc_select_translation(virtual_console* vc, int table);
int uni_to_glyph(virtual_console* vc, unsigned c);
int glyph_to_char(virtual_console* vc, int glyph);
int unicode_map_clear(unsigned n);
int unicode_map_set(unsigned n, unsigned count, const unipair* user_pairs);
int unicode_map_set_default(unsigned n);
int unicode_map_get(unsigned n, unsigned room, u16* user_count, unipair* user_pairs);
int vc_share_unicode_map(virtual_console* dst, virtual_console* src);
void unicode_map_drop(unsigned n);
void unicode_map_protect(unsigned n, int flag);
int console_get_byte_map(u8* user);
int console_set_byte_map(const u8* user);
int console_get_unicode_screen_map(u16* user);
int console_set_unicode_screen_map(const u16* user);
}
