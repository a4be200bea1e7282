// What the files of the console character maps share.
#pragma once
#include <tavek/consolemap.h>

int unicode_map_insert(unicode_map* map, u16 c, u16 glyph);
void unicode_maps_refresh_user_inverse();
const u16* translation_table(int t);
int console_table_of(unsigned n);
int insert_default_pairs(unicode_map* map);
