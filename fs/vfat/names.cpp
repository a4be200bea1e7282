// vfat names: which long names are valid, their 16-bit form, the 8.3 alias with its numeric
// tails, the slots that hold the long name, the dentry operations and the vfat mount options.
#include "vfat.h"
#include <tavek/nls.h>
#include <tavek/buffer_head.h>
#include <tavek/dcache.h>
#include <tavek/ctype.h>
#include <tavek/timer.h>
#include <tavek/mm.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Zero is caught by the first test; strchr would otherwise match it against the string's
// terminator.
bool bad_char(u16 c) { return c < 0x20 || (c < 0x80 && strchr("*?<>|\":/\\", int(c))); }
// The test of c keeps zero from matching the terminator. These characters are valid in a long name
// but become '_' in the alias.
bool replaced_char(u16 c) { return c < 0x80 && c && strchr("[];,+=", int(c)); }
bool skipped_char(u16 c) { return c == '.' || c == ' '; }

int hex_digit(u8 c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What was seen while converting the base or the extension. Both case flags start true and are
// cleared by contrary letters, so a part made of digits keeps both. typed_valid is cleared once
// the alias differs from the typed name by more than case.
struct part_state {
    bool all_lower = true, all_upper = true, typed_valid = true;
};

// Converts one 16-bit character into alias bytes; their count (0 for a skipped one).
int alias_bytes(nls_table* cp, u16 c, u8* out, part_state* st) {
    if (skipped_char(c)) {
        st->typed_valid = false;
        return 0;
    }
    if (replaced_char(c)) {
        st->typed_valid = false;
        *out = '_';
        return 1;
    }
    int n = cp->unicode_to_char(c, out, 6);
    if (n <= 0) {
        st->typed_valid = false;
        *out = '_';
        return 1;
    }
    if (n > 1) {
        // A character of several bytes is taken as it is, without upper-casing, and rules out
        // treating the part as being in one case.
        st->all_lower = st->all_upper = false;
        return n;
    }
    u8 b = out[0];
    if (b == 0x7f) st->all_lower = st->all_upper = false;
    // A zero in the map means no upper-case form, so the byte stays. For 'a' the result is 'A' and
    // all_upper is cleared.
    u8 up = cp->upper_map[b] ? cp->upper_map[b] : b;
    if (isalpha(up)) {
        if (up == b) st->all_lower = false;
        else st->all_upper = false;
    }
    out[0] = up;
    return 1;
}

// Names that compare equal must hash equal, so the folding here has to match that in compare, and
// callers trim trailing dots in the same way.
u32 vfat_hash_of(const u8* name, int len, const u8* lower) {
    u32 h = 0;
    for (int k = 0; k < len; ++k) {
        u8 c = name[k];
        if (lower && lower[c]) c = lower[c];
        h = name_hash_step(c, h);
    }
    return h;
}

int vfat_hash(dentry*, hashed_name* q) {
    q->hash = vfat_hash_of(q->name, vfat_len(q->name, int(q->len)), nullptr);
    return 0;
}

int vfat_hashi(dentry* d, hashed_name* q) {
    q->hash = vfat_hash_of(q->name, vfat_len(q->name, int(q->len)), FAT_SB(d->d_sb)->io_charset->lower_map);
    return 0;
}

// Returns 0 for equal names and 1 otherwise. Lengths are taken without trailing dots, so \"a.b.\"
// equals \"a.b\".
int compare(dentry* d, hashed_name* a, hashed_name* b, bool anycase) {
    int alen = vfat_len(a->name, int(a->len)), blen = vfat_len(b->name, int(b->len));
    if (alen != blen) return 1;
    const u8* lower = FAT_SB(d->d_sb)->io_charset->lower_map;
    for (int k = 0; k < alen; ++k) {
        u8 x = a->name[k], y = b->name[k];
        if (anycase) {
            if (lower[x]) x = lower[x];
            if (lower[y]) y = lower[y];
        }
        if (x != y) return 1;
    }
    return 0;
}

int vfat_cmp(dentry* d, hashed_name* a, hashed_name* b) { return compare(d, a, b, false); }
int vfat_cmpi(dentry* d, hashed_name* a, hashed_name* b) { return compare(d, a, b, true); }

// Valid while the parent directory still has the version recorded in d_time; a change to the
// directory forces a new lookup.
int vfat_revalidate(dentry* d, int) { return d->d_time == d->d_parent->d_inode->i_version ? 1 : 0; }

bool parse_bool(const char* value, bool* out) {
    // An option given without a value counts as true. An unknown word returns false and leaves
    // *out unset.
    if (!value || !strcmp(value, "1") || !strcmp(value, "yes") || !strcmp(value, "true")) *out = true;
    else if (!strcmp(value, "0") || !strcmp(value, "no") || !strcmp(value, "false")) *out = false;
    else return false;
    return true;
}

}  // namespace

// Indexes 0 and 1 ignore case, 2 and 3 are exact; the odd ones add revalidation and serve names
// that were not found. table_of and vfat_lookup depend on this order.
const dentry_operations vfat_dentry_ops[4] = {
    {.hash = vfat_hashi, .compare = vfat_cmpi},
    {.revalidate = vfat_revalidate, .hash = vfat_hashi, .compare = vfat_cmpi},
    {.hash = vfat_hash, .compare = vfat_cmp},
    {.revalidate = vfat_revalidate, .hash = vfat_hash, .compare = vfat_cmp},
};

int vfat_len(const u8* name, int len) {
    while (len && name[len - 1] == '.') --len;
    return len;
}

// Refuses overlong names, names ending in a space, and the reserved device names.
int vfat_valid_longname(const u8* name, int len) {
    if (len >= 256 || (len && name[len - 1] == ' ')) return -EINVAL;
    if (len < 3) return 0;
    int base = 0;
    while (base < len && name[base] != '.') ++base;
    static const char* const three[] = {"con", "prn", "nul", "aux"};
    // The base ends at the first dot, so \"con.txt\" is refused as well as \"con\", while \"cons\"
    // passes. For the four-letter names the digit must be 1 to 9, so \"com0\" passes.
    if (base == 3)
        for (const char* r : three)
            if (!strnicmp(reinterpret_cast<const char*>(name), r, 3)) return -EINVAL;
    if (base == 4 && name[3] >= '1' && name[3] <= '9' &&
        (!strnicmp(reinterpret_cast<const char*>(name), "com", 3) ||
         !strnicmp(reinterpret_cast<const char*>(name), "lpt", 3)))
        return -EINVAL;
    return 0;
}

// Writes the name to out as 16-bit characters, padded to whole slots of 13. *chars is the length
// without padding and *slot_chars the length with it.
int vfat_to_unicode(const u8* name, int len, u16* out, int* chars, int* slot_chars, bool uni_xlate, bool utf8,
                    nls_table* cs) {
    int n = 0;
    if (utf8) {
        // The decoder stops at a NUL: the name is copied with one after it.
        u8 copy[256];
        if (len > 255) return -ENAMETOOLONG;
        memcpy(copy, name, len);
        copy[len] = 0;
        n = utf8_mbstowcs(out, copy, 4096 / 2);
        if (len && name[len - 1] == '.') n -= 2;
        if (n < 0) n = 0;
    } else {
        if (len && name[len - 1] == '.') --len;
        const u8* end = name + len;
        // The loop may go one character past the limit, which is how the check after it recognises
        // a name that is too long.
        while (name < end && n <= FAT_LONG_NAME_MAX) {
            // A colon starts an escape of exactly four hex digits: \":00e9\" gives 0x00e9 and uses
            // five bytes.
            if (uni_xlate && *name == ':') {
                if (end - name < 5) return -EINVAL;
                int v = 0;
                for (int k = 1; k <= 4; ++k) {
                    int d = hex_digit(name[k]);
                    if (d < 0) return -EINVAL;
                    v = v << 4 | d;
                }
                out[n++] = u16(v);
                name += 5;
                continue;
            }
            int used = cs->char_to_unicode(name, int(end - name), &out[n]);
            if (used <= 0) return -EINVAL;
            name += used;
            ++n;
        }
    }
    if (n > FAT_LONG_NAME_MAX) return -ENAMETOOLONG;
    *chars = n;
    // A name of 5 characters gets a zero at index 5 and 0xffff from 6 to 12, making 13. A name of
    // exactly 13 fills its slot and gets no terminator.
    if (n % 13) {
        out[n++] = 0;
        while (n % 13) out[n++] = 0xffff;
    }
    *slot_chars = n;
    return 0;
}

// Returns 0 when the alias is already in the directory and -ENOENT when it is not, so callers read
// a nonzero result as free to use.
int vfat_find_form(inode* dir, const u8* alias) {
    buffer_head* bh = nullptr;
    fat_dir_entry* de;
    u32 key;
    int r = fat_scan(dir, alias, &bh, &de, &key);
    fat_brelse(dir->i_sb, bh);
    return r < 0 ? -ENOENT : 0;
}

// Fills the eleven bytes of alias. Returns 1 when the short entry alone can represent the name, 0
// when long slots are needed beside it, and a negative error otherwise.
int vfat_create_shortname(inode* dir, nls_table* cp, const u16* uni, int n, u8* alias, u8* case_flags) {
    fat_options* o = &FAT_SB(dir->i_sb)->options;
    // The extension follows the last dot, unless only dots and spaces stand before it.
    int dot = -1;
    for (int k = n - 1; k >= 0; --k)
        if (uni[k] == '.') {
            dot = k;
            break;
        }
    if (dot >= 0) {
        bool only_skipped = true;
        for (int k = 0; k < dot; ++k)
            if (uni[k] != '.' && uni[k] != ' ') only_skipped = false;
        // For \".profile\" there is no extension: the dot is skipped as part of the base, which
        // becomes PROFILE and later PROFIL~1. A dot at the very end starts no extension either.
        if (dot == n - 1 || only_skipped) dot = -1;
    }
    int base_end = dot >= 0 ? dot : n;
    bool fits = true;
    part_state bs, es;
    u8 base[8], ext[3];
    int blen = 0, elen = 0, tail_point = 6, hash_point = 2;
    bool tail_set = false, hash_set = false;
    int k = 0;
    for (; k < base_end && blen < 8; ++k) {
        u8 bytes[8];
        int c = alias_bytes(cp, uni[k], bytes, &bs);
        // hash_point and tail_point are the last character boundaries within 2 and 6 bytes, so
        // that a later cut does not split a character. After five single bytes, a two-byte
        // character sets tail_point to 5.
        if (!hash_set && blen + c > 2) {
            hash_point = blen;
            hash_set = true;
        }
        if (!tail_set && blen + c > 6) {
            tail_point = blen;
            tail_set = true;
        }
        int j = 0;
        for (; j < c && blen < 8; ++j) base[blen++] = bytes[j];
        if (j < c) fits = false;
    }
    // Characters remain although the base is full, so the alias does not hold the whole name.
    if (k < base_end) fits = false;
    if (!blen) return -EINVAL;
    if (dot >= 0) {
        for (k = dot + 1; k < n; ++k) {
            if (elen == 3) {
                fits = false;
                break;
            }
            u8 bytes[8];
            int c = alias_bytes(cp, uni[k], bytes, &es);
            if (elen + c > 3) {
                fits = false;
                break;
            }
            for (int j = 0; j < c; ++j) ext[elen++] = bytes[j];
        }
    }
    memset(alias, ' ', 11);
    memcpy(alias, base, blen);
    memcpy(alias + 8, ext, elen);
    // A first byte equal to DELETED_FLAG would make the entry read as deleted, so 0x05 is stored
    // in its place.
    if (alias[0] == DELETED_FLAG) alias[0] = 0x05;
    *case_flags = 0;
    if (fits && bs.typed_valid && es.typed_valid) {
        // The name is itself a valid 8.3 name, so a clash cannot be settled by altering the alias.
        if (!vfat_find_form(dir, alias)) return -EEXIST;
        if (o->shortname & SHORTNAME_CREATE_UPPER) return bs.all_upper && es.all_upper ? 1 : 0;
        if (o->shortname & SHORTNAME_CREATE_MIXED) {
            // With this option \"readme.TXT\" needs no long slots: the base is flagged as lower
            // case and 1 is returned. \"ReadMe.txt\" mixes case within its base and falls through
            // to 0. A part without letters gets no flag.
            if ((bs.all_upper || bs.all_lower) && (es.all_upper || es.all_lower)) {
                if (bs.all_lower && !bs.all_upper) *case_flags |= CASE_LOWER_BASE;
                if (es.all_lower && !es.all_upper) *case_flags |= CASE_LOWER_EXT;
                return 1;
            }
        }
        return 0;
    }
    if (!o->numeric_tail) return vfat_find_form(dir, alias) ? 0 : -EEXIST;
    int cut = blen;
    // A base of up to 6 bytes is kept whole, so \"a+b.txt\" gives A_B~1. A longer one is cut at
    // tail_point, so \"longfilename.txt\" tries LONGFI~1 to LONGFI~9.
    for (int t = 1; t <= 9; ++t) {
        if (blen > 6) {
            cut = tail_point;
            memset(alias + cut, ' ', 8 - cut);
        }
        alias[cut] = '~';
        alias[cut + 1] = u8('0' + t);
        if (vfat_find_form(dir, alias)) return 0;
    }
    // Once the nine plain tails are taken, the alias becomes at most two base bytes, four hex
    // digits taken from the clock, '~' and a digit from 1 to 8, which fits the eight bytes.
    u32 x = u32(jiffies) & 0xffff;
    int d = 1 + int((jiffies >> 16) & 7);
    cut = blen > 2 ? hash_point : blen;
    memset(alias, ' ', 8);
    memcpy(alias, base, cut);
    // The copy from base brought back the raw first byte, so the replacement has to be made again.
    if (alias[0] == DELETED_FLAG) alias[0] = 0x05;
    for (int tries = 0; tries < 0x10000; ++tries) {
        char buf[16];
        snprintf(buf, sizeof buf, "%04X", x);
        memcpy(alias + cut, buf, 4);
        alias[cut + 4] = '~';
        alias[cut + 5] = u8('0' + d);
        if (vfat_find_form(dir, alias)) return 0;
        x -= 11;
    }
    return -EEXIST;
}

// Builds the run that vfat_add_entry copies to disk: long slots first, short entry last. out needs
// room for the long slots and one more, and *count includes the short entry.
int vfat_build_slots(inode* dir, const u8* name, int len, fat_dir_entry* out, int* count, bool is_dir) {
    fat_volume_info* v = FAT_SB(dir->i_sb);
    int r = vfat_valid_longname(name, len);
    if (r) return r;
    if (len && name[len - 1] == '.') --len;
    u16* uni = reinterpret_cast<u16*>(__get_free_page(gfp_kernel));
    if (!uni) return -ENOMEM;
    int chars, slot_chars;
    r = vfat_to_unicode(name, len, uni, &chars, &slot_chars, v->options.uni_xlate, v->options.utf8, v->io_charset);
    if (!r) {
        // The check is made on the 16-bit form, so characters produced by a colon escape are
        // tested too.
        for (int k = 0; k < chars; ++k)
            if (bad_char(uni[k])) r = -EINVAL;
    }
    u8 alias[11], case_flags = 0;
    if (!r) r = vfat_create_shortname(dir, v->name_codepage, uni, chars, alias, &case_flags);
    if (r < 0) {
        free_page(reinterpret_cast<unsigned long>(uni));
        return r;
    }
    int slots = r == 1 ? 0 : slot_chars / 13;
    memset(out, 0, sizeof(fat_dir_entry) * (slots + 1));
    // Every long slot carries this sum, which ties it to its short entry, so it is taken after the
    // alias is final.
    u8 sum = fat_checksum(alias);
    for (int s = 0; s < slots; ++s) {
        // The pieces are stored last one first, and 0x40 marks the first slot stored. For 20
        // characters, out[0] has sequence 0x42 and characters 13 to 19 with padding, out[1] has
        // sequence 1 and characters 0 to 12, and out[2] is the short entry.
        int part = slots - s;
        auto* ls = reinterpret_cast<fat_long_slot*>(&out[s]);
        ls->sequence = u8(part | (s == 0 ? 0x40 : 0));
        ls->attributes = ATTR_EXT;
        ls->checksum = sum;
        const u16* from = uni + (part - 1) * 13;
        u8* dst[3] = {ls->name_part1, ls->name_part2, ls->name_part3};
        const int counts[3] = {5, 6, 2};
        for (int p = 0; p < 3; ++p)
            for (int c = 0; c < counts[p]; ++c, ++from) {
                // Characters are stored byte by byte, low byte first, whatever the byte order of
                // the machine.
                dst[p][2 * c] = u8(*from);
                dst[p][2 * c + 1] = u8(*from >> 8);
            }
    }
    fat_dir_entry* de = &out[slots];
    memcpy(de->base_name, alias, 11);
    de->attributes = is_dir ? ATTR_DIR : ATTR_ARCH;
    de->case_flags = case_flags;
    *count = slots + 1;
    free_page(reinterpret_cast<unsigned long>(uni));
    return 0;
}

// Sets the defaults, then reads the comma-separated list up to the first bad value. Returns 1 on
// success, also for a null list, and 0 for a bad value; names it does not know are passed over.
int vfat_scan_mount_options(char* options, fat_options* o) {
    o->utf8 = o->uni_xlate = o->posix = 0;
    o->numeric_tail = 1;
    o->shortname = 0x101;
    // nocase is turned into the same setting as shortname=win95, which a later shortname option
    // can still override.
    if (o->nocase) {
        o->nocase = 0;
        o->shortname = 0x102;
    }
    if (!options) return 1;
    char* item = options;
    int ok = 1;
    while (item && ok) {
        char* comma = strchr(item, ',');
        if (comma) *comma = 0;
        char* equals = strchr(item, '=');
        if (equals) *equals = 0;
        const char* value = equals ? equals + 1 : nullptr;
        bool b;
        if (!strcmp(item, "utf8")) {
            if ((ok = parse_bool(value, &b))) o->utf8 = b;
        } else if (!strcmp(item, "uni_xlate")) {
            if ((ok = parse_bool(value, &b))) o->uni_xlate = b;
        } else if (!strcmp(item, "posix")) {
            if ((ok = parse_bool(value, &b))) o->posix = b;
        } else if (!strcmp(item, "nonumtail")) {
            if ((ok = parse_bool(value, &b))) o->numeric_tail = !b;
        } else if (!strcmp(item, "shortname")) {
            if (value && !strcmp(value, "lower")) o->shortname = 0x101;
            else if (value && !strcmp(value, "win95")) o->shortname = 0x102;
            else if (value && !strcmp(value, "winnt")) o->shortname = 0x204;
            else if (value && !strcmp(value, "mixed")) o->shortname = 0x104;
            else ok = 0;
        }
        // The separators were overwritten with zeros to cut out the item. They are put back even
        // after a bad value, so the caller's string ends up unchanged.
        if (equals) *equals = '=';
        if (comma) *comma = ',';
        item = comma ? comma + 1 : nullptr;
    }
    // The UTF-8 branch of vfat_to_unicode does not look at colon escapes, so uni_xlate takes
    // precedence when both are given.
    if (o->uni_xlate) o->utf8 = 0;
    return ok;
}
