// Macintosh names: the case-insensitive order, equality and hash of catalog names, lower
// casing for listings, and the seven rules that turn catalog names into host names and back.
#include "hfs.h"
#include <tavek/string.h>

namespace {

constexpr u8 caseorder[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x22, 0x23, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46,
    0x47, 0x48, 0x57, 0x59, 0x5D, 0x5F, 0x66, 0x68, 0x6A, 0x6C, 0x72, 0x74, 0x76, 0x78, 0x7A, 0x7E,
    0x8C, 0x8E, 0x90, 0x92, 0x95, 0x97, 0x9E, 0xA0, 0xA2, 0xA4, 0xA7, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD,
    0x4E, 0x48, 0x57, 0x59, 0x5D, 0x5F, 0x66, 0x68, 0x6A, 0x6C, 0x72, 0x74, 0x76, 0x78, 0x7A, 0x7E,
    0x8C, 0x8E, 0x90, 0x92, 0x95, 0x97, 0x9E, 0xA0, 0xA2, 0xA4, 0xA7, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3,
    0x4A, 0x4C, 0x5A, 0x60, 0x7B, 0x7F, 0x98, 0x4F, 0x49, 0x51, 0x4A, 0x4B, 0x4C, 0x5A, 0x60, 0x63,
    0x64, 0x65, 0x6E, 0x6F, 0x70, 0x71, 0x7B, 0x84, 0x85, 0x86, 0x7F, 0x80, 0x9A, 0x9B, 0x9C, 0x98,
    0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0x94, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0x4D, 0x81,
    0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0x55, 0x8A, 0xCC, 0x4D, 0x81,
    0xCD, 0xCE, 0xCF, 0xD0, 0xD1, 0xD2, 0xD3, 0x26, 0x27, 0xD4, 0x20, 0x49, 0x4B, 0x80, 0x82, 0x82,
    0xD5, 0xD6, 0x24, 0x25, 0x2D, 0x2E, 0xD7, 0xD8, 0xA6, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
};

constexpr u8 mac2latin[128] = {
    0xC4, 0xC5, 0xC7, 0xC9, 0xD1, 0xD6, 0xDC, 0xE1, 0xE0, 0xE2, 0xE4, 0xE3, 0xE5, 0xE7, 0xE9, 0xE8,
    0xEA, 0xEB, 0xED, 0xEC, 0xEE, 0xEF, 0xF1, 0xF3, 0xF2, 0xF4, 0xF6, 0xF5, 0xFA, 0xF9, 0xFB, 0xFC,
    0x00, 0xB0, 0xA2, 0xA3, 0xA7, 0xB7, 0xB6, 0xDF, 0xAE, 0xA9, 0x00, 0xB4, 0xA8, 0x00, 0xC6, 0xD8,
    0x00, 0xB1, 0x00, 0x00, 0xA5, 0xB5, 0xF0, 0x00, 0x00, 0x00, 0x00, 0xAA, 0xBA, 0x00, 0xE6, 0xF8,
    0xBF, 0xA1, 0xAC, 0x00, 0x00, 0x00, 0x00, 0xAB, 0xBB, 0x00, 0xA0, 0xC0, 0xC3, 0xD5, 0x00, 0x00,
    0xAD, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF7, 0x00, 0xFF, 0x00, 0x00, 0xA4, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0xB8, 0x00, 0x00, 0xC2, 0xCA, 0xC1, 0xCB, 0xC8, 0xCD, 0xCE, 0xCF, 0xCC, 0xD3, 0xD4,
    0x00, 0xD2, 0xDA, 0xDB, 0xD9, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

struct lower_pair {
    u8 from, to;
};
constexpr lower_pair lower_changes[] = {
    {0x60, 0x41}, {0x80, 0x8A}, {0x81, 0x8C}, {0x82, 0x8D}, {0x83, 0x8E}, {0x84, 0x96}, {0x85, 0x9A},
    {0x86, 0x9F}, {0xAE, 0xBE}, {0xAF, 0xBF}, {0xCB, 0x88}, {0xCC, 0x8B}, {0xCD, 0x9B}, {0xCE, 0xCF},
};

u8 lower_of(u8 c) {
    if (c >= 0x41 && c <= 0x5A) return u8(c + 0x20);
    for (const lower_pair& p : lower_changes)
        if (p.from == c) return p.to;
    return c;
}

constinit u8 latin2mac[256] = {};
constinit bool latin2mac_built = false;

constexpr char hex[] = "0123456789abcdef";

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int escape(char* out, char esc, u8 c) {
    out[0] = esc;
    out[1] = hex[c >> 4];
    out[2] = hex[c & 15];
    return 3;
}

// The byte an escape at in[0] stands for, or -1: two hexadecimal digits after it, giving
// neither 0 nor a colon.
int escaped_byte(const char* in, int left) {
    if (left < 3) return -1;
    int hi = hexval(in[1]), lo = hexval(in[2]);
    if (hi < 0 || lo < 0) return -1;
    int v = hi << 4 | lo;
    return v == 0 || v == ':' ? -1 : v;
}

void colon_in(hfs_name* out, const char* in, int len) {
    int n = 0;
    for (int k = 0; k < len && n < HFS_NAMELEN; k++) {
        char c = in[k];
        if (c == ':') {
            int v = escaped_byte(in + k, len - k);
            if (v >= 0) {
                out->Name[n++] = u8(v);
                k += 2;
            } else {
                out->Name[n++] = '|';
            }
        } else {
            out->Name[n++] = u8(c);
        }
    }
    out->Len = u8(n);
}

void percent_in_latin(hfs_name* out, const char* in, int len, bool latin) {
    int n = 0;
    for (int k = 0; k < len && n < HFS_NAMELEN; k++) {
        u8 c = u8(in[k]);
        if (c == ':') {
            out->Name[n++] = '|';
        } else if (c == '%' && escaped_byte(in + k, len - k) >= 0) {
            out->Name[n++] = u8(escaped_byte(in + k, len - k));
            k += 2;
        } else if (latin && c > 0x7f && latin2mac[c]) {
            out->Name[n++] = latin2mac[c];
        } else {
            out->Name[n++] = c;
        }
    }
    out->Len = u8(n);
}

void percent_in(hfs_name* out, const char* in, int len) { percent_in_latin(out, in, len, false); }

void latin_in(hfs_name* out, const char* in, int len) {
    if (!latin2mac_built) {
        for (int i = 0; i < 128; i++)
            if (mac2latin[i]) latin2mac[mac2latin[i]] = u8(0x80 + i);
        latin2mac_built = true;
    }
    percent_in_latin(out, in, len, true);
}

void trivial_in(hfs_name* out, const char* in, int len) {
    int n = 0;
    for (int k = 0; k < len && n < HFS_NAMELEN; k++) out->Name[n++] = in[k] == ':' ? '/' : u8(in[k]);
    out->Len = u8(n);
}

// Names read from a volume are clamped: a length byte past 31 would read beyond the name.
int name_len(const hfs_name* in) { return in->Len > HFS_NAMELEN ? HFS_NAMELEN : in->Len; }

int cap_out(char* out, const hfs_name* in) {
    int n = 0;
    for (int k = 0; k < name_len(in); k++) {
        u8 c = in->Name[k];
        if (c < 0x20 || c > 0x7e || c == '/') n += escape(out + n, ':', c);
        else out[n++] = char(c);
    }
    return n;
}

int netatalk_out(char* out, const hfs_name* in) {
    int len = name_len(in);
    if (len == 13 && !memcmp(in->Name, ".AppleDesktop", 13)) {
        memcpy(out, in->Name, 13);
        return 13;
    }
    int n = 0;
    for (int k = 0; k < len; k++) {
        u8 c = in->Name[k];
        if (c < 0x20 || c > 0x7e || c == '/' || (k == 0 && c == '.')) n += escape(out + n, ':', c);
        else out[n++] = char(c);
    }
    return n;
}

int eightbit_out(char* out, const hfs_name* in) {
    int n = 0;
    for (int k = 0; k < name_len(in); k++) {
        u8 c = in->Name[k];
        if (c == 0 || c == '/' || c == '%') n += escape(out + n, '%', c);
        else out[n++] = char(c);
    }
    return n;
}

int sevenbit_out(char* out, const hfs_name* in) {
    int n = 0;
    for (int k = 0; k < name_len(in); k++) {
        u8 c = in->Name[k];
        if (c == 0 || c == '/' || c == '%' || c > 0x7f) n += escape(out + n, '%', c);
        else out[n++] = char(c);
    }
    return n;
}

int alpha_out(char* out, const hfs_name* in) {
    int len = name_len(in), last_dot = -1, n = 0;
    for (int k = 0; k < len; k++)
        if (in->Name[k] == '.') last_dot = k;
    for (int k = 0; k < len; k++) {
        u8 c = in->Name[k];
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    k == last_dot;
        if (keep) out[n++] = char(c);
        else n += escape(out + n, '%', c);
    }
    return n;
}

int trivial_out(char* out, const hfs_name* in) {
    int n = 0;
    for (int k = 0; k < name_len(in); k++) out[n++] = in->Name[k] == '/' ? ':' : char(in->Name[k]);
    return n;
}

int latin_out(char* out, const hfs_name* in) {
    int n = 0;
    for (int k = 0; k < name_len(in); k++) {
        u8 c = in->Name[k];
        if (c > 0x7f && mac2latin[c - 0x80]) out[n++] = char(mac2latin[c - 0x80]);
        else if (c < 0x20 || c > 0x7e || c == '/' || c == '%') n += escape(out + n, '%', c);
        else out[n++] = char(c);
    }
    return n;
}

}  // namespace

extern "C" u32 hfs_strhash(const u8* name, u32 len) {
    u32 h = 0;
    for (u32 k = 0; k < len; k++) {
        u32 c = caseorder[name[k]];
        h = (h + (c << 4) + (c >> 4)) * 11;
    }
    return h;
}

extern "C" int hfs_strcmp(const u8* s1, u32 len1, const u8* s2, u32 len2) {
    u32 n = len1 < len2 ? len1 : len2;
    for (u32 k = 0; k < n; k++) {
        int d = int(caseorder[s1[k]]) - int(caseorder[s2[k]]);
        if (d) return d;
    }
    return int(len1) - int(len2);
}

extern "C" int hfs_streq(const u8* s1, u32 len1, const u8* s2, u32 len2) {
    if (len1 != len2) return 0;
    for (u32 k = 0; k < len1; k++)
        if (caseorder[s1[k]] != caseorder[s2[k]]) return 0;
    return 1;
}

extern "C" void hfs_tolower(u8* name, int len) {
    for (int k = 0; k < len; k++) name[k] = lower_of(name[k]);
}

extern "C" hfs_nameout_fn hfs_nameout_rule(char letter) {
    switch (letter) {
    case 'c': return cap_out;
    case 't': return trivial_out;
    case '7': return sevenbit_out;
    case '8': return eightbit_out;
    case 'l': return latin_out;
    case 'a': case 'd': case 's': return alpha_out;
    default: return netatalk_out;
    }
}

extern "C" hfs_namein_fn hfs_namein_rule(char letter) {
    switch (letter) {
    case 'c': case 'n': return colon_in;
    case 't': return trivial_in;
    case 'l': return latin_in;
    case '7': case '8': case 'a': case 'd': case 's': return percent_in;
    default: return colon_in;
    }
}
