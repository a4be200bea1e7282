// Colour maps: the four default maps, allocation, copies between kernel and user maps, and
// moving a map into or out of a driver's palette one register at a time.
#include <tavek/fb.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/uaccess.h>

namespace {

// Colours are held as parallel arrays of 16-bit intensities, one entry per palette register, with
// an optional transparency array. fb_alloc_cmap sizes a map and fills it through fb_copy_cmap from
// the map that fb_default_cmap picks. fb_get_cmap and fb_set_cmap walk a map through a driver
// callback, with store and fetch reaching either kernel or user arrays. The default maps are
// shared, writable data, so fb_invert_cmaps changes what later lookups and allocations give.
constexpr u16 O = 0x0000, L = 0x5555, H = 0xaaaa, F = 0xffff;

u16 red2[] = {O, H};
u16 green2[] = {O, H};
u16 blue2[] = {O, H};
u16 red4[] = {O, H, L, F};
u16 green4[] = {O, H, L, F};
u16 blue4[] = {O, H, L, F};
u16 red8[] = {O, O, O, O, H, H, H, H};
u16 green8[] = {O, O, H, H, O, O, L, H};
u16 blue8[] = {O, H, O, H, O, H, O, H};
u16 red16[] = {O, O, O, O, H, H, H, H, L, L, L, L, F, F, F, F};
u16 green16[] = {O, O, H, H, O, O, L, H, L, L, F, F, L, L, F, F};
u16 blue16[] = {O, H, O, H, O, H, O, H, L, F, L, F, L, F, L, F};

fb_cmap default_2 = {0, 2, red2, green2, blue2, nullptr};
fb_cmap default_4 = {0, 4, red4, green4, blue4, nullptr};
fb_cmap default_8 = {0, 8, red8, green8, blue8, nullptr};
fb_cmap default_16 = {0, 16, red16, green16, blue16, nullptr};

// Pointers and length are cleared together, so a map whose reallocation fails is not left pointing
// at freed arrays.
void free_arrays(fb_cmap* cmap) {
    kfree(cmap->red);
    kfree(cmap->green);
    kfree(cmap->blue);
    kfree(cmap->transparency);
    cmap->red = cmap->green = cmap->blue = cmap->transparency = nullptr;
    cmap->length = 0;
}

// One entry between a kernel array and a kernel or user one; faults are dropped.
void copy_entry(u16* to, const u16* from, int direction) {
    if (direction == CMAP_KERNEL_TO_KERNEL) {
        *to = *from;
    } else if (direction == CMAP_FROM_USER) {
        // Starting from 0 gives the destination a defined value should a faulting read store
        // nothing.
        u16 v = 0;
        (void)user_read_value(v, from);
        *to = v;
    } else {
        (void)user_write_value(*from, to);
    }
}

// A missing array reads as 0, which lets fb_set_cmap take maps without transparency.
u16 fetch(const u16* array, int i, int kspc) {
    if (!array) return 0;
    if (kspc) return array[i];
    u16 v = 0;
    (void)user_read_value(v, array + i);  // faults are dropped, as in copy_entry
    return v;
}

void store(u16* array, int i, unsigned value, int kspc) {
    if (!array) return;
    if (kspc) array[i] = u16(value);
    else (void)user_write_value(u16(value), array + i);  // faults are dropped, as in copy_entry
}

}

// Returns 0 or -1. A map that already has the requested length keeps its arrays, whatever transp
// says, and only its start and colours are set again.
extern "C" int fb_alloc_cmap(fb_cmap* cmap, int length, int transp) {
    if (length < 0) return -1;
    if (int(cmap->length) != length) {
        free_arrays(cmap);
        // Length 0 is a request to free the map.
        if (!length) return 0;
        // The entries past what the default maps give start black.
        unsigned size = unsigned(length) * 2;
        if (size / 2 != unsigned(length)) return -1;
        u16** arrays[4] = {&cmap->red, &cmap->green, &cmap->blue, &cmap->transparency};
        for (int k = 0; k < (transp ? 4 : 3); k++) {
            *arrays[k] = static_cast<u16*>(kmalloc(size, gfp_atomic));
            // The length is still 0 here, and arrays obtained so far stay attached; a later call
            // for a nonzero length frees them first.
            if (!*arrays[k]) return -1;
            memset(*arrays[k], 0, size);
        }
    }
    cmap->start = 0;
    cmap->length = u32(length);
    fb_copy_cmap(fb_default_cmap(length), cmap, CMAP_KERNEL_TO_KERNEL);
    return 0;
}

extern "C" void fb_copy_cmap(const fb_cmap* from, fb_cmap* to, int direction) {
    // In 64 bits: a start difference of 2^31 or more would turn negative in an int and
    // index before the destination's arrays.
    s64 from_offset = 0, to_offset = 0;
    // Entries are matched by register number, not by array index. Copying a map of start 0, length
    // 16 into one of start 4, length 8 gives from_offset 4, n = 12 and room 8, so entries 4 to 11
    // land in 0 to 7.
    if (to->start > from->start) from_offset = s64(to->start) - s64(from->start);
    else to_offset = s64(from->start) - s64(to->start);
    s64 n = s64(from->length) - from_offset;
    s64 room = s64(to->length) - to_offset;
    if (room < n) n = room;
    // Zero or less means that the two register ranges do not overlap.
    if (n <= 0) return;
    for (s64 i = 0; i < n; i++) {
        copy_entry(to->red + to_offset + i, from->red + from_offset + i, direction);
        copy_entry(to->green + to_offset + i, from->green + from_offset + i, direction);
        copy_entry(to->blue + to_offset + i, from->blue + from_offset + i, direction);
        if (from->transparency && to->transparency)
            copy_entry(to->transparency + to_offset + i, from->transparency + from_offset + i,
                       direction);
    }
}

extern "C" int fb_get_cmap(fb_cmap* cmap, int kspc, fb_getcolreg_fn getcolreg, fb_info* info) {
    // The cast makes this reject starts of 2^31 and above.
    if (int(cmap->start) < 0) return -EINVAL;
    for (u32 i = 0; i < cmap->length; i++) {
        unsigned r, g, b, t = 0;
        // A register the driver refuses ends the walk, yet the call returns 0; entries from there
        // on keep their old contents.
        if (getcolreg(cmap->start + i, &r, &g, &b, &t, info)) break;
        store(cmap->red, int(i), r & 0xffff, kspc);
        store(cmap->green, int(i), g & 0xffff, kspc);
        store(cmap->blue, int(i), b & 0xffff, kspc);
        store(cmap->transparency, int(i), t & 0xffff, kspc);
    }
    return 0;
}

extern "C" int fb_set_cmap(fb_cmap* cmap, int kspc, fb_setcolreg_fn setcolreg, fb_info* info) {
    if (int(cmap->start) < 0) return -EINVAL;
    for (u32 i = 0; i < cmap->length; i++) {
        unsigned r = fetch(cmap->red, int(i), kspc), g = fetch(cmap->green, int(i), kspc),
                 b = fetch(cmap->blue, int(i), kspc),
                 t = fetch(cmap->transparency, int(i), kspc);
        // As in fb_get_cmap, a refusal stops the loop without an error, so a map longer than the
        // palette loads as far as it goes.
        if (setcolreg(cmap->start + i, r, g, b, t, info)) break;
    }
    return 0;
}

// In-between lengths take the next larger map, so 5 gives the 8-entry one; anything above 16 gives
// the 16-entry one. The result points at shared data and must not be freed.
extern "C" const fb_cmap* fb_default_cmap(int length) {
    if (length <= 2) return &default_2;
    if (length <= 4) return &default_4;
    if (length <= 8) return &default_8;
    return &default_16;
}

// Complements each colour in place, 0xaaaa becoming 0x5555, so a second call restores the maps.
extern "C" void fb_invert_cmaps() {
    fb_cmap* maps[] = {&default_2, &default_4, &default_8, &default_16};
    for (fb_cmap* m : maps) {
        for (u32 i = 0; i < m->length; i++) {
            m->red[i] = u16(~m->red[i]);
            m->green[i] = u16(~m->green[i]);
            m->blue[i] = u16(~m->blue[i]);
        }
    }
}

EXPORT_SYMBOL(fb_alloc_cmap);
EXPORT_SYMBOL(fb_copy_cmap);
EXPORT_SYMBOL(fb_get_cmap);
EXPORT_SYMBOL(fb_set_cmap);
EXPORT_SYMBOL(fb_default_cmap);
EXPORT_SYMBOL(fb_invert_cmaps);
