// Code pages: tables between the bytes of an 8-bit character set and 16-bit Unicode, found by
// name and loaded as modules on demand, and the UTF-8 conversions.
#pragma once
#include <tavek/types.h>

struct loaded_module;

struct nls_table {
    const char* charset;
    int (*unicode_to_char)(u16 uni, u8* out, int boundlen);
    int (*char_to_unicode)(const u8* raw, int boundlen, u16* uni);
    const u8* lower_map;
    const u8* upper_map;
    loaded_module* owner;
    nls_table* next;
};

extern "C" {
extern nls_table default_nls_table;
int register_nls(nls_table* table);
int unregister_nls(nls_table* table);
nls_table* load_nls(const char* name);
void unload_nls(nls_table* table);
nls_table* load_nls_default();

int utf8_mbtowc(u16* out, const u8* in, int n);
int utf8_mbstowcs(u16* out, const u8* in, int n);
int utf8_wctomb(u8* out, u16 character, int maxlen);
int utf8_wcstombs(u8* out, const u16* in, int maxlen);
}
