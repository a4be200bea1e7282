// The one code page built into the kernel: bytes stand for the first 256 Unicode characters.
#include <tavek/nls.h>
#include <tavek/module.h>
#include <tavek/errno.h>

namespace {

struct identity_maps {
    u8 page0[256];
    u16 to_unicode[256];
    u8 lower[256];
    u8 upper[256];
    constexpr identity_maps() : page0(), to_unicode(), lower(), upper() {
        for (int c = 0; c < 256; ++c) {
            page0[c] = u8(c);
            to_unicode[c] = u16(c);
            lower[c] = u8(c >= 'A' && c <= 'Z' ? c + 32 : c);
            upper[c] = u8(c >= 'a' && c <= 'z' ? c - 32 : c);
        }
    }
};

constinit const identity_maps maps;

// Only the page of the characters below 0x100 exists.
const u8* const page_map[256] = {maps.page0};

int default_uni2char(u16 uni, u8* out, int boundlen) {
    if (boundlen <= 0) return -ENAMETOOLONG;
    const u8* page = page_map[uni >> 8];
    if (!page || !page[uni & 0xff]) return -EINVAL;
    *out = page[uni & 0xff];
    return 1;
}

int default_char2uni(const u8* raw, int, u16* uni) {
    *uni = maps.to_unicode[*raw];
    return *uni ? 1 : -EINVAL;
}

}  // namespace

extern "C" constinit nls_table default_nls_table = {
    "default", default_uni2char, default_char2uni, maps.lower, maps.upper, nullptr, nullptr,
};
