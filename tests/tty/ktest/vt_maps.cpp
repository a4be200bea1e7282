// Console character maps: the translation tables, the built-in default map, loading and
// sharing maps, and the inverse lookup.
#include "tty_fixture.h"
#include <tavek/console_struct.h>
#include <tavek/consolemap.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>

KTEST(vt_maps, default_map_and_glyph_lookup) {
    ktty_setup();
    KT_EXPECT_EQ(vc_create(10), 0);
    KT_EXPECT_EQ(vc_create(11), 0);
    virtual_console* a = virtual_consoles[10];
    virtual_console* b = virtual_consoles[11];
    KT_EXPECT(*a->vc_uni_pagedir_loc != nullptr);
    KT_EXPECT(*a->vc_uni_pagedir_loc == *b->vc_uni_pagedir_loc);
    KT_EXPECT_EQ(uni_to_glyph(a, 0x10000), 254);
    KT_EXPECT_EQ(uni_to_glyph(a, 0x1b), -1);
    KT_EXPECT_EQ(uni_to_glyph(a, 0x200b), -2);
    KT_EXPECT_EQ(uni_to_glyph(a, 0xf041), 0x41);
    KT_EXPECT_EQ(uni_to_glyph(a, 0x41), 65);
    KT_EXPECT_EQ(uni_to_glyph(a, 0xc1), 65);
    KT_EXPECT_EQ(uni_to_glyph(a, 0xa5), 157);
    KT_EXPECT_EQ(uni_to_glyph(a, 0x2500), 196);
    KT_EXPECT_EQ(uni_to_glyph(a, 0x4e00), -4);
    // The inverse answers the first printable byte of the current table.
    vc_select_translation(a, 0);
    KT_EXPECT_EQ(glyph_to_char(a, 65), 0x41);
    // The graphics set's 'q' is the horizontal line.
    KT_EXPECT_EQ(vc_select_translation(a, 1)[0x71], 0x2500);
    KT_EXPECT_EQ(vc_select_translation(a, 2)[0xc4], 0x2500);
    vc_select_translation(a, 0);

    static unipair pairs[10];
    u16 count = 0;
    KT_EXPECT_EQ(unicode_map_get(10, 10, &count, pairs), -ENOMEM);
    KT_EXPECT_EQ(count, 296);

    // One console loads its own pair: it gets a private copy, the other stays on the default.
    unipair mine = {0x4e00, 300};
    KT_EXPECT_EQ(unicode_map_set(10, 1, &mine), 0);
    KT_EXPECT(*a->vc_uni_pagedir_loc != *b->vc_uni_pagedir_loc);
    KT_EXPECT_EQ(uni_to_glyph(a, 0x4e00), 300);
    KT_EXPECT_EQ(uni_to_glyph(b, 0x4e00), -4);
    KT_EXPECT_EQ(uni_to_glyph(a, 0x41), 65);
    // The same load into two cleared consoles makes them share one map.
    KT_EXPECT_EQ(unicode_map_clear(10), 0);
    KT_EXPECT_EQ(unicode_map_clear(11), 0);
    KT_EXPECT_EQ(unicode_map_set(10, 1, &mine), 0);
    KT_EXPECT_EQ(unicode_map_set(11, 1, &mine), 0);
    KT_EXPECT(*a->vc_uni_pagedir_loc == *b->vc_uni_pagedir_loc);
    // A read-only map refuses loading and clearing.
    unicode_map_protect(10, 1);
    KT_EXPECT_EQ(unicode_map_clear(10), -EIO);
    unicode_map_protect(10, 0);
    KT_EXPECT_EQ(unicode_map_set_default(10), 0);
    KT_EXPECT_EQ(uni_to_glyph(a, 0x4e00), -4);
    vc_destroy(10);
    vc_destroy(11);
}
