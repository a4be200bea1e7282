// Unicode maps: sparse two-level tables from code points to font glyphs, shared between
// consoles by reference count, with the inverse tables back to bytes and the default map.
#include <tavek/console_struct.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/init.h>
#include <asm/uaccess.h>
#include "consolemap_internal.h"

// Each console reaches its map through a slot; a count in the map says how many slots hold it.
// Changing a shared map first gives the console its own copy, and once the new pairs are in, merge
// looks for an equal map on another console and shares that instead. Inverse tables are derived
// from a map and a translation table, so they are rebuilt after either changes. Drawing code goes
// forward through uni_to_glyph, and glyph_to_char goes back through the inverse table the console
// has selected.
extern "C" constinit unicode_map* default_unicode_map = nullptr;

namespace {

// Returns a reference, so callers can swap the console's map in place. Console n must be
// allocated, as nothing here checks it.
unicode_map*& slot_of(unsigned n) { return *virtual_consoles[n]->vc_uni_pagedir_loc; }

unicode_map* new_map() {
    auto* m = static_cast<unicode_map*>(kmalloc(sizeof(unicode_map), gfp_kernel));
    if (m) {
        memset(m, 0, sizeof *m);
        m->refcount = 1;
    }
    return m;
}

// Splits c into 5, 5 and 6 bits: 0x2592 gives directory 4, block entry 22, glyph entry 18. c must
// not exceed 0xffff. A missing level gives -1, but an unset entry in a present block gives 0xffff,
// so callers must test for both.
int lookup(const unicode_map* m, unsigned c) {
    u16** block = m->directory[c >> 11];
    if (!block) return -1;
    u16* entries = block[(c >> 6) & 31];
    if (!entries) return -1;
    return entries[c & 63];
}

// Frees what the map points to, not the map itself, and nulls the pointers so unicode_map_clear
// can go on using it. The default pointer is dropped too, since an emptied map can't serve as the
// default.
void release(unicode_map* m) {
    if (m == default_unicode_map) default_unicode_map = nullptr;
    for (auto& block : m->directory) {
        if (!block) continue;
        for (int j = 0; j < 32; j++) kfree(block[j]);
        kfree(block);
        block = nullptr;
    }
    for (auto& inv : m->inverse) {
        kfree(inv);
        inv = nullptr;
    }
}

void build_inverse(virtual_console* vc, unicode_map* m, int t) {
    if (!m) return;
    // An existing table is reused. If allocation fails the pointer stays null and glyph_to_char
    // falls back to the low byte of the glyph.
    if (!m->inverse[t]) {
        m->inverse[t] = static_cast<u8*>(kmalloc(512, gfp_kernel));
        if (!m->inverse[t]) return;
    }
    u8* inv = m->inverse[t];
    memset(inv, 0, 512);
    const u16* table = translation_table(t);
    for (int b = 0; b < 256; b++) {
        int g = uni_to_glyph(vc, table[b]);
        // Several bytes may show the same glyph. The first byte of 32 or above keeps the entry,
        // while a control byte or the initial 0 gives way to a later one.
        if (g >= 0 && g < 512 && inv[g] < 32) inv[g] = u8(b);
    }
}

void build_all_inverse(unsigned n) {
    for (int t = 0; t < 4; t++) build_inverse(virtual_consoles[n], slot_of(n), t);
}

bool maps_equal(const unicode_map* a, const unicode_map* b) {
    for (int i = 0; i < 32; i++) {
        if (!a->directory[i] != !b->directory[i]) return false;
        if (!a->directory[i]) continue;
        for (int j = 0; j < 32; j++) {
            u16* x = a->directory[i][j];
            u16* y = b->directory[i][j];
            if (!x != !y) return false;
            if (x && memcmp(x, y, 64 * sizeof(u16))) return false;
        }
    }
    return true;
}

// m must belong to console n alone, because it is freed when an equal map turns up. After a return
// of 1 the caller's m is dangling and the map must be read again from the slot.
int merge(unsigned n, unicode_map* m) {
    for (unsigned i = 0; i < MAX_NR_CONSOLES; i++) {
        if (!vc_is_allocated(i)) continue;
        unicode_map* q = slot_of(i);
        // The checksum spares most full comparisons; maps_equal still decides, since different
        // pairs can add up to the same sum.
        if (!q || q == m || q->checksum != m->checksum || !maps_equal(q, m)) continue;
        q->refcount++;
        slot_of(n) = q;
        release(m);
        kfree(m);
        return 1;
    }
    return 0;
}

}

int unicode_map_insert(unicode_map* m, u16 c, u16 glyph) {
    u16**& block = m->directory[c >> 11];
    if (!block) {
        block = static_cast<u16**>(kmalloc(32 * sizeof(u16*), gfp_kernel));
        if (!block) return -ENOMEM;
        memset(block, 0, 32 * sizeof(u16*));
    }
    u16*& entries = block[(c >> 6) & 31];
    if (!entries) {
        entries = static_cast<u16*>(kmalloc(64 * sizeof(u16), gfp_kernel));
        if (!entries) return -ENOMEM;
        // All ones marks an entry as unset: 0xffff lies above the 512 glyphs, so uni_to_glyph
        // reports it as not found.
        memset(entries, 0xff, 64 * sizeof(u16));
    }
    entries[c & 63] = glyph;
    // A plain sum, so the order of insertion doesn't matter: glyph 1 for 0x41 adds 0x100041.
    m->checksum += (u32(glyph) << 20) + c;
    return 0;
}

void unicode_maps_refresh_user_inverse() {
    unicode_map* last = nullptr;
    for (unsigned n = 0; n < MAX_NR_CONSOLES; n++) {
        if (!vc_is_allocated(n)) continue;
        unicode_map* m = slot_of(n);
        // Skips a map just handled for the previous allocated console; meeting a shared map again
        // later merely rebuilds the same table.
        if (m && m != last) build_inverse(virtual_consoles[n], m, 3);
        last = m;
    }
}

// Negative results tell the cases apart: -1 for control codes and noncharacters, -2 for zero-width
// ones, -3 for no map, -4 for no glyph.
extern "C" int uni_to_glyph(virtual_console* vc, unsigned c) {
    if (c > 0xffff) {
        c = 0xfffd;
    } else {
        if (c < 0x20 || c == 0xfffe || c == 0xffff) return -1;
        if (c == 0xfeff || (c >= 0x200a && c <= 0x200f)) return -2;
        // This range names glyphs directly and needs no map: 0xf141 gives glyph 0x141.
        if (c >= 0xf000 && c <= 0xf1ff) return int(c & 0x1ff);
    }
    unicode_map* m = *vc->vc_uni_pagedir_loc;
    if (!m) return -3;
    int g = lookup(m, c);
    return g >= 0 && g < 512 ? g : -4;
}

extern "C" int glyph_to_char(virtual_console* vc, int glyph) {
    if (glyph < 0 || glyph > 511) return 0;
    unicode_map* m = *vc->vc_uni_pagedir_loc;
    u8* inv = m ? m->inverse[console_table_of(vc->vc_num)] : nullptr;
    if (!inv) return glyph & 0xff;
    return inv[glyph];
}

extern "C" void unicode_map_drop(unsigned n) {
    unicode_map*& slot = slot_of(n);
    unicode_map* m = slot;
    if (!m) return;
    slot = nullptr;
    if (--m->refcount == 0) {
        release(m);
        kfree(m);
    }
}

extern "C" int unicode_map_clear(unsigned n) {
    unicode_map*& slot = slot_of(n);
    unicode_map* m = slot;
    if (m && m->readonly) return -EIO;
    // A sole owner empties its map in place; a sharer leaves the old one to the others and gets a
    // fresh one.
    if (m && m->refcount == 1) {
        release(m);
        m->checksum = 0;
        return 0;
    }
    if (m) m->refcount--;
    unicode_map* fresh = new_map();
    if (!fresh) {
        if (m) m->refcount++;
        return -ENOMEM;
    }
    slot = fresh;
    return 0;
}

extern "C" int unicode_map_set(unsigned n, unsigned count, const unipair* user_pairs) {
    unicode_map* m = slot_of(n);
    if (m && m->readonly) return -EIO;
    if (!count) return 0;
    // clear has given up this console's reference, but others still hold m, so it can be read for
    // the copy. On failure the reference and slot are put back and the partial copy is freed.
    if (m && m->refcount > 1) {
        int r = unicode_map_clear(n);
        if (r) return r;
        unicode_map* fresh = slot_of(n);
        for (unsigned c = 0; c < 0x10000; c++) {
            int g = lookup(m, c);
            if (g < 0 || g == 0xffff) continue;
            if (int e = unicode_map_insert(fresh, u16(c), u16(g))) {
                m->refcount++;
                slot_of(n) = m;
                release(fresh);
                kfree(fresh);
                return e;
            }
        }
    } else if (!m) {
        int r = unicode_map_clear(n);
        if (r) return r;
    } else if (m == default_unicode_map) {
        // The map is about to differ from the built-in pairs, so it stops being the default.
        default_unicode_map = nullptr;
    }
    m = slot_of(n);
    int err = 0;
    for (unsigned i = 0; i < count; i++) {
        unipair p;
        if (user_read_block(&p, user_pairs + i, sizeof p)) return -EFAULT;
        if (int e = unicode_map_insert(m, p.unicode, p.fontpos)) err = e;
    }
    if (merge(n, m)) return err;
    build_all_inverse(n);
    return err;
}

extern "C" int unicode_map_set_default(unsigned n) {
    unicode_map*& slot = slot_of(n);
    if (default_unicode_map) {
        if (slot == default_unicode_map) return 0;
        default_unicode_map->refcount++;
        unicode_map* old = slot;
        slot = default_unicode_map;
        if (old && --old->refcount == 0) {
            release(old);
            kfree(old);
        }
        return 0;
    }
    int err = unicode_map_clear(n);
    if (err) return err;
    err = insert_default_pairs(slot);
    // If another console already holds an equal map, that one becomes the default.
    if (merge(n, slot)) {
        default_unicode_map = slot_of(n);
        return err;
    }
    build_all_inverse(n);
    default_unicode_map = slot;
    return err;
}

extern "C" int vc_share_unicode_map(virtual_console* dst, virtual_console* src) {
    if (!src || !*src->vc_uni_pagedir_loc) return -EINVAL;
    unicode_map* m = *src->vc_uni_pagedir_loc;
    if (*dst->vc_uni_pagedir_loc == m) return 0;
    unicode_map_drop(dst->vc_num);
    m->refcount++;
    *dst->vc_uni_pagedir_loc = m;
    return 0;
}

extern "C" int unicode_map_get(unsigned n, unsigned room, u16* user_count, unipair* user_pairs) {
    unicode_map* m = slot_of(n);
    unsigned total = 0;
    int error = 0;
    if (m) {
        for (unsigned c = 0; c < 0x10000; c++) {
            int g = lookup(m, c);
            if (g < 0 || g >= 512) continue;
            if (total < room) {
                unipair p = {u16(c), u16(g)};
                if (user_write_block(user_pairs + total, &p, sizeof p)) error = -EFAULT;
            }
            // Counting goes on past room, so a caller that gets -ENOMEM also learns how many pairs
            // there are.
            total++;
        }
    }
    u16 count = u16(total);
    if (user_write_value(count, user_count)) return -EFAULT;
    if (error) return error;
    return total > room ? -ENOMEM : 0;
}

extern "C" void unicode_map_protect(unsigned n, int flag) {
    // The flag lives in the map, so it holds for every console sharing it.
    if (unicode_map* m = slot_of(n)) m->readonly = flag;
}

extern "C" int __init console_map_boot_init() {
    // The first console without a map builds the default; later ones normally just take a
    // reference to it.
    for (unsigned n = 0; n < MAX_NR_CONSOLES; n++)
        if (vc_is_allocated(n) && !slot_of(n)) unicode_map_set_default(n);
    return 0;
}
