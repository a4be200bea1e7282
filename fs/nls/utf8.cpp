// UTF-8 to and from 16-bit characters, one sequence length a row.
#include <tavek/nls.h>
#include <tavek/module.h>

namespace {

struct utf8_row {
    u32 lead_mask, lead_value;
    int shift;
    u32 value_mask, minimum;
};

constexpr utf8_row rows[] = {
    {0x80, 0x00, 0, 0x7f, 0},
    {0xe0, 0xc0, 6, 0x7ff, 0x80},
    {0xf0, 0xe0, 12, 0xffff, 0x800},
    {0xf8, 0xf0, 18, 0x1fffff, 0x10000},
    {0xfc, 0xf8, 24, 0x3ffffff, 0x200000},
    {0xfe, 0xfc, 30, 0x7fffffff, 0x4000000},
};
constexpr int row_count = int(sizeof rows / sizeof rows[0]);

}  // namespace

extern "C" int utf8_mbtowc(u16* out, const u8* in, int n) {
    u32 b = in[0], value = b;
    for (int k = 1; k <= row_count; ++k) {
        const utf8_row& r = rows[k - 1];
        if ((b & r.lead_mask) == r.lead_value) {
            value &= r.value_mask;
            if (value < r.minimum) return -1;
            *out = u16(value);
            return k;
        }
        if (n <= k) return -1;
        u32 c = in[k];
        if (c < 0x80 || c > 0xbf) return -1;
        value = (value << 6) | (c & 0x3f);
    }
    return -1;
}

extern "C" int utf8_mbstowcs(u16* out, const u8* in, int n) {
    int count = 0;
    while (*in && n > 0) {
        if (*in < 0x80) {
            *out++ = *in++;
            --n;
            ++count;
            continue;
        }
        int used = utf8_mbtowc(out, in, n);
        if (used == -1) {
            ++in;
            --n;
            continue;
        }
        in += used;
        n -= used;
        ++out;
        ++count;
    }
    return count;
}

extern "C" int utf8_wctomb(u8* out, u16 character, int maxlen) {
    if (!out) return 0;
    if (maxlen == 0) return -1;
    u32 c = character;
    for (int k = 1; k <= row_count; ++k) {
        const utf8_row& r = rows[k - 1];
        if (maxlen > 0 && maxlen < k) return -1;
        if (c > r.value_mask) continue;
        int shift = r.shift;
        *out++ = u8(r.lead_value | (c >> shift));
        for (int j = 1; j < k; ++j) {
            shift -= 6;
            *out++ = u8(0x80 | ((c >> shift) & 0x3f));
        }
        return k;
    }
    return -1;
}

extern "C" int utf8_wcstombs(u8* out, const u16* in, int maxlen) {
    u8* start = out;
    while (*in && maxlen > 0) {
        if (*in < 0x80) {
            *out++ = u8(*in++);
            --maxlen;
            continue;
        }
        int size = utf8_wctomb(out, *in, maxlen);
        if (size == -1) {
            --maxlen;
        } else {
            out += size;
            maxlen -= size;
        }
        ++in;
    }
    return int(out - start);
}

EXPORT_SYMBOL(utf8_mbtowc);
EXPORT_SYMBOL(utf8_mbstowcs);
EXPORT_SYMBOL(utf8_wctomb);
EXPORT_SYMBOL(utf8_wcstombs);
