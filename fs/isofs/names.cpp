// ISO 9660 names: plain identifiers in lower case, Acorn extensions, Joliet Unicode names,
// and the hash and compare rules of the dentries on each kind of volume.
#include <tavek/iso_fs.h>
#include <tavek/nls.h>
#include <tavek/dcache.h>
#include <tavek/ctype.h>
#include <tavek/kernel.h>
#include <tavek/string.h>

// Joliet names are at most 127 characters: 762 bytes at six a character, inside the room.
constexpr int joliet_out_limit = 1000;

// Returns the length written and adds no ending zero. A version suffix of ;1 is dropped together
// with a dot right before it: README.;1 becomes readme and FOO.TXT;1 becomes foo.txt. Any other
// version stays with its semicolon turned into a dot, so A.B;2 gives a.b.2.
extern "C" int isofs_name_translate(const u8* de, char* out, inode*) {
    int len = de[ISO_DR_NAME_LEN];
    const u8* name = de + ISO_DR_NAME;
    int i;
    for (i = 0; i < len; ++i) {
        u8 c = name[i];
        if (!c) break;
        if (c >= 'A' && c <= 'Z') c |= 0x20;
        if (c == '.' && i == len - 3 && name[i + 1] == ';' && name[i + 2] == '1') break;
        if (c == ';' && i == len - 2 && name[i + 1] == '1') break;
        if (c == ';') c = '.';
        out[i] = char(c);
    }
    return i;
}

// Starts from the plain translation and leaves it alone unless exactly 32 bytes follow the padded
// identifier and begin with the ARCHIMEDES mark. A comma and three hex digits may be appended, so
// out needs four bytes of room past the translated name.
extern "C" int isofs_get_acorn_filename(const u8* de, char* out, inode* i) {
    int n = isofs_name_translate(de, out, i);
    if (!n) return 0;
    u32 std = ISO_DR_NAME + de[ISO_DR_NAME_LEN];
    if (std & 1) ++std;
    if (de[ISO_DR_LENGTH] < std || de[ISO_DR_LENGTH] - std != 32) return n;
    const u8* chr = de + std;
    if (memcmp(chr, "ARCHIMEDES", 10)) return n;
    if (out[0] == '_' && (chr[19] & 1)) out[0] = '!';
    if (!(de[ISO_DR_FLAGS] & ISO_FLAG_DIR) && chr[13] == 0xff && (chr[12] & 0xf0) == 0xf0) {
        static const char hex[] = "0123456789abcdef";
        // The low half of chr[12] goes above chr[11]: 0xff and 0xeb give type 0xfeb, and the name
        // gains ,feb.
        unsigned type = ((chr[12] & 0x0f) << 8) | chr[11];
        out[n++] = ',';
        out[n++] = hex[(type >> 8) & 0xf];
        out[n++] = hex[(type >> 4) & 0xf];
        out[n++] = hex[type & 0xf];
    }
    return n;
}

// Has no bound on the output: the caller must leave six bytes for each character and one for the
// ending zero. A character the table cannot convert becomes a question mark.
extern "C" int isofs_uni16_to_x8(u8* out, const u8* chars, int count, nls_table* nls) {
    u8* op = out;
    for (; count > 0; --count, chars += 2) {
        u16 c = u16(chars[0] << 8 | chars[1]);
        if (!c) break;
        int n = nls->unicode_to_char(c, op, 6);
        if (n > 0) op += n;
        else *op++ = '?';
    }
    *op = 0;
    return int(op - out);
}

// Unlike isofs_uni16_to_x8 this one writes no ending zero and stops when limit bytes are used up.
// A character that does not convert is left out but still costs one byte of the limit.
extern "C" int isofs_wcsntombs_be(u8* out, const u8* chars, int count, int limit) {
    u8* op = out;
    for (; count > 0 && limit > 0; --count, chars += 2) {
        u16 c = u16(chars[0] << 8 | chars[1]);
        if (!c) break;
        if (c < 0x80) {
            *op++ = u8(c);
            --limit;
            continue;
        }
        int n = utf8_wctomb(op, c, limit);
        if (n == -1) {
            --limit;
        } else {
            op += n;
            limit -= n;
        }
    }
    return int(op - out);
}

extern "C" int isofs_get_joliet_filename(const u8* de, char* out, inode* i) {
    isofs_sb_info* sbi = ISOFS_SB(i->i_sb);
    u8* o = reinterpret_cast<u8*>(out);
    int count = de[ISO_DR_NAME_LEN] / 2;
    int len = sbi->s_utf8 ? isofs_wcsntombs_be(o, de + ISO_DR_NAME, count, joliet_out_limit)
                          : isofs_uni16_to_x8(o, de + ISO_DR_NAME, count, sbi->s_nls_iocharset);
    // No name may be longer than 255 bytes; cutting it beats wrapping its length.
    if (len > 255) {
        // The byte at o[len] is the first one cut off. While it is a UTF-8 continuation byte the
        // cut lies inside a character, so len steps back to the lead byte: a character at bytes
        // 254 to 256 leaves a length of 254.
        len = 255;
        if (sbi->s_utf8)
            while (len > 0 && (o[len] & 0xc0) == 0x80) --len;
    }
    // The version goes first so that a dot before it becomes the last character and is stripped
    // too: Foo.;1 ends as Foo. The dot loop keeps at least one character.
    if (len > 2 && out[len - 2] == ';' && out[len - 1] == '1') len -= 2;
    while (len >= 2 && out[len - 1] == '.') --len;
    return len;
}

namespace {

u32 hash_bytes(const u8* p, u32 len, bool fold) {
    u32 h = 0;
    for (u32 k = 0; k < len; ++k) {
        u32 c = fold ? u32(tolower(p[k])) : p[k];
        h = (h + (c << 4) + (c >> 4)) * 11;
    }
    return h;
}

// Length without trailing dots; a name of nothing but dots counts as empty.
u32 without_dots(const hashed_name* q) {
    u32 len = q->len;
    while (len && q->name[len - 1] == '.') --len;
    return len;
}

int isofs_hash(dentry*, hashed_name* q) {
    q->hash = hash_bytes(q->name, q->len, false);
    return 0;
}
int isofs_hashi(dentry*, hashed_name* q) {
    q->hash = hash_bytes(q->name, q->len, true);
    return 0;
}
// Names that isofs_dentry_cmp_ms calls equal must hash alike, so the same trailing dots are left
// out here.
int isofs_hash_ms(dentry*, hashed_name* q) {
    q->hash = hash_bytes(q->name, without_dots(q), false);
    return 0;
}
int isofs_hashi_ms(dentry*, hashed_name* q) {
    q->hash = hash_bytes(q->name, without_dots(q), true);
    return 0;
}

// Returns 0 for equal names and 1 otherwise, with no ordering.
int compare(const u8* a, u32 alen, const u8* b, u32 blen, bool fold) {
    if (alen != blen) return 1;
    const char* x = reinterpret_cast<const char*>(a);
    const char* y = reinterpret_cast<const char*>(b);
    return (fold ? strnicmp(x, y, alen) : strncmp(x, y, alen)) ? 1 : 0;
}

int isofs_dentry_cmp(dentry*, hashed_name* a, hashed_name* b) {
    return compare(a->name, a->len, b->name, b->len, false);
}
int isofs_dentry_cmpi(dentry*, hashed_name* a, hashed_name* b) {
    return compare(a->name, a->len, b->name, b->len, true);
}
int isofs_dentry_cmp_ms(dentry*, hashed_name* a, hashed_name* b) {
    return compare(a->name, without_dots(a), b->name, without_dots(b), false);
}
int isofs_dentry_cmpi_ms(dentry*, hashed_name* a, hashed_name* b) {
    return compare(a->name, without_dots(a), b->name, without_dots(b), true);
}

}  // namespace

// Indexed by isofs_read_super: add 2 for a Joliet volume and 1 for a relaxed check, so the order
// of the entries matters. Each pair must fold case and drop dots in the same way in both
// functions.
extern "C" constinit const dentry_operations isofs_dentry_ops[4] = {
    {.hash = isofs_hash, .compare = isofs_dentry_cmp},
    {.hash = isofs_hashi, .compare = isofs_dentry_cmpi},
    {.hash = isofs_hash_ms, .compare = isofs_dentry_cmp_ms},
    {.hash = isofs_hashi_ms, .compare = isofs_dentry_cmpi_ms},
};
