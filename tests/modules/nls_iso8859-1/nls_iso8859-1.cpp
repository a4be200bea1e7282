// Test fixture: the Latin-1 code page, whose bytes are the first 256 Unicode characters.
#include <tavek/nls.h>
#include <tavek/module.h>
#include <tavek/errno.h>

namespace {

// Builds both case tables at compile time and registers them with two converters as a code page.
// Case pairs lie 0x20 apart, so 0xc9 lowers to 0xe9, while the signs 0xd7 and 0xf7 inside the
// letter ranges map to themselves.
struct latin1_maps {
    u8 lower[256];
    u8 upper[256];
    constexpr latin1_maps() : lower(), upper() {
        for (int c = 0; c < 256; ++c) {
            bool big = (c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7);
            bool small = (c >= 'a' && c <= 'z') || (c >= 0xe0 && c <= 0xfe && c != 0xf7);
            lower[c] = u8(big ? c + 0x20 : c);
            upper[c] = u8(small ? c - 0x20 : c);
        }
    }
};

constinit const latin1_maps maps;

int uni2char(u16 uni, u8* out, int boundlen) {
    if (boundlen <= 0) return -ENAMETOOLONG;
    // Zero is refused as well as characters above 0xff, matching char2uni, which rejects a zero
    // byte.
    if (uni >= 0x100 || !uni) return -EINVAL;
    *out = u8(uni);
    return 1;
}

int char2uni(const u8* raw, int boundlen, u16* uni) {
    if (boundlen <= 0) return -EINVAL;
    *uni = *raw;
    return *uni ? 1 : -EINVAL;
}

nls_table table = {"iso8859-1", uni2char, char2uni, maps.lower, maps.upper, nullptr, nullptr};

}  // namespace

extern "C" int init_module() {
    // Must be set before registration makes the table visible to users.
    table.owner = &__this_module;
    return register_nls(&table);
}

extern "C" void cleanup_module() { unregister_nls(&table); }
