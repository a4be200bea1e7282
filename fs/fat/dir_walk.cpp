// Stepping through the 32-byte entries of a FAT directory, the raw scans by name, by first
// cluster, for a free entry or counting subdirectories, and the assembly of long names from
// the slots in front of a short entry.
#include "dir_walk.h"
#include <tavek/nls.h>
#include <tavek/buffer_head.h>
#include <tavek/byteorder.h>
#include <tavek/mm.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/export.h>
#include <tavek/errno.h>

// Steps through directories in two ways. fat_next_entry and fat__get_entry follow a byte position
// through the inode's sector map, and fat_walk_next builds on them to pair a short entry with its
// long name; scan_dir instead reads the sectors from a start cluster on and needs no position. The
// stepping calls share pos, bh, de and key: pos stands just past the entry in de, and bh holds the
// block de points into until a step to another block releases it. At the end bh is released and
// null.
extern "C" int fat__get_entry(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_entry** de, u32* key) {
    super_block* sb = dir->i_sb;
    fat_volume_info* v = FAT_SB(sb);
    for (;;) {
        fat_brelse(sb, *bh);
        *bh = nullptr;
        if (*pos < 0 || *pos >= 0x7fffffff) return -1;
        int sector = fat_sector_map(dir, int(*pos >> sb->sb_blocksize_bits));
        // Sector 0 means that nothing is mapped at this position, which is how the end of the
        // directory shows itself.
        if (!sector) return -1;
        u32 offset = u32(*pos) & (sb->sb_blocksize - 1);
        *pos += 32;
        *bh = fat_read_block(sb, u32(sector));
        if (!*bh) {
            printk("Directory sread (sector 0x%x) failed\n", sector);
            // The position has already moved on by 32, so an unreadable block is passed over entry
            // by entry until a readable one or the end comes.
            continue;
        }
        *de = reinterpret_cast<fat_dir_entry*>((*bh)->b_data + offset);
        *key = u32(sector) * v->entries_per_sector + offset / 32;
        return 0;
    }
}

// Takes the next entry from the block already held where it can, without a sector lookup. With
// 512-byte blocks and de at offset 32, the next offset is 64 and pos must also be 64 within its
// block. After the last entry the offset is 512, so fat__get_entry fetches the next block. A
// caller that moved pos elsewhere fails the comparison and gets a fresh lookup too.
extern "C" int fat_next_entry(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_entry** de, u32* key) {
    if (*bh && *de) {
        u32 next = u32(reinterpret_cast<char*>(*de + 1) - (*bh)->b_data);
        if (next < (*bh)->b_size && next == (u32(*pos) & ((*bh)->b_size - 1)) && *pos < 0x7fffffff) {
            *pos += 32;
            ++*de;
            ++*key;
            return 0;
        }
    }
    return fat__get_entry(dir, pos, bh, de, key);
}

// Rotates the sum right by one bit and adds the next of the 11 name bytes, modulo 256. After 'A'
// the sum is 0x41; a following space makes it 0xa0 + 0x20 = 0xc0. Each long-name slot carries this
// value to tie it to its short entry.
extern "C" u8 fat_checksum(const u8* name) {
    u8 s = 0;
    for (int k = 0; k < 11; ++k) s = u8(((s >> 1) | ((s & 1) << 7)) + name[k]);
    return s;
}

namespace {

enum scan_mode { SCAN_NAME, SCAN_COUNT, SCAN_CLUSTER, SCAN_FREE };

bool entry_free(const fat_dir_entry* de) { return !de->base_name[0] || de->base_name[0] == DELETED_FLAG; }

// Scans one sector; the first cluster of the entry matched (with the outputs set), -ENOENT.
int scan_sector(super_block* sb, u32 sector, scan_mode mode, const u8* name, u32 cluster, buffer_head** out_bh,
                fat_dir_entry** out_de, u32* key, int* count) {
    fat_volume_info* v = FAT_SB(sb);
    buffer_head* bh = fat_read_block(sb, sector);
    // A failed read is not -ENOENT, so scan_dir stops here instead of going on to later sectors.
    if (!bh) return -EIO;
    fat_dir_entry* de = reinterpret_cast<fat_dir_entry*>(bh->b_data);
    for (u32 k = 0; k < v->entries_per_sector; ++k, ++de) {
        bool match = false;
        switch (mode) {
        case SCAN_NAME: match = !memcmp(de->base_name, name, 11) && !(de->attributes & ATTR_VOLUME); break;
        // Counting never sets match, so the scan runs through the whole directory and ends with
        // -ENOENT. The "." and ".." entries have the directory attribute and are counted as well.
        case SCAN_COUNT:
            if (!entry_free(de) && (de->attributes & ATTR_DIR) && de->attributes != ATTR_EXT) ++*count;
            break;
        case SCAN_CLUSTER: match = !entry_free(de) && fat_entry_cluster(sb, de) == cluster; break;
        case SCAN_FREE: match = entry_free(de); break;
        }
        if (!match) continue;
        if (key) *key = sector * v->entries_per_sector + k;
        int result = int(fat_entry_cluster(sb, de));
        // With out_bh given, the block stays held and the caller must release it, since out_de
        // points into it. Otherwise it is released here, which is why the result was read
        // beforehand.
        if (out_bh) {
            *out_bh = bh;
            *out_de = de;
        } else {
            fat_brelse(sb, bh);
        }
        return result;
    }
    fat_brelse(sb, bh);
    return -ENOENT;
}

int scan_dir(super_block* sb, u32 start, scan_mode mode, const u8* name, u32 cluster, buffer_head** bh,
             fat_dir_entry** de, u32* key, int* count) {
    fat_volume_info* v = FAT_SB(sb);
    // Outside FAT32 a start of 0 stands for the fixed root area, which has a set number of sectors
    // and no chain. On FAT32 a start of 0 falls through to the loop below, which does not run, and
    // gives -ENOENT.
    if (!start && v->fat_width != 32) {
        for (u32 s = 0; s < u32(v->root_dir_entries) / v->entries_per_sector; ++s) {
            int r = scan_sector(sb, v->root_dir_sector + s, mode, name, cluster, bh, de, key, count);
            if (r != -ENOENT) return r;
        }
        return -ENOENT;
    }
    u32 steps = 0;
    for (int c = int(start); c > 0;) {
        // The subtraction is unsigned, so cluster 1 wraps to a huge number and fails this test
        // along with clusters past the last one.
        if (u32(c) - 2 >= v->cluster_count) break;
        for (u32 s = 0; s < v->sectors_per_cluster; ++s) {
            // Data clusters are numbered from 2. With 4 sectors per cluster and data starting at
            // sector 100, cluster 5 covers sectors 112 to 115.
            u32 sector = (u32(c) - 2) * v->sectors_per_cluster + v->first_data_sector + s;
            int r = scan_sector(sb, sector, mode, name, cluster, bh, de, key, count);
            if (r != -ENOENT) return r;
        }
        c = fat_access(sb, c, -1);
        // The end of the chain reads as -1 and ends the loop normally. A 0 inside a chain, or more
        // steps than there are clusters, means a damaged table; without the step count a looping
        // chain would be scanned forever.
        if (!c || ++steps > v->cluster_count) {
            fat_volume_panic(sb, "FAT error");
            return -ENOENT;
        }
    }
    return -ENOENT;
}

u32 dir_start(inode* dir) {
    // The root of FAT12/16 is the fixed area, whatever its inode says.
    if (dir->i_ino == MSDOS_ROOT_INO && FAT_SB(dir->i_sb)->fat_width != 32) return 0;
    return FAT_I(dir)->start_cluster;
}

}  // namespace

extern "C" int fat_scan(inode* dir, const u8* name, buffer_head** bh, fat_dir_entry** de, u32* key) {
    int r = scan_dir(dir->i_sb, dir_start(dir), SCAN_NAME, name, 0, bh, de, key, nullptr);
    // scan_dir returns the first cluster of the match, which may be any number from 0 up; callers
    // here see just 0 or an error.
    return r < 0 ? r : 0;
}

extern "C" int fat_count_subdirs(inode* dir) {
    u32 start = dir_start(dir);
    // A directory with no start cluster has nothing to count. Passed on, its 0 would make scan_dir
    // read the fixed root of a FAT12/16 volume instead.
    if (!start && !(dir->i_ino == MSDOS_ROOT_INO && FAT_SB(dir->i_sb)->fat_width != 32)) return 0;
    int count = 0;
    scan_dir(dir->i_sb, start, SCAN_COUNT, nullptr, 0, nullptr, nullptr, nullptr, &count);
    return count;
}

// Mode 0 looks for a free entry, any other mode for the entry whose first cluster is the one
// given. Success returns that entry's first cluster, not just 0, so callers must test for a
// negative result.
extern "C" int fat_scan_dir(super_block* sb, u32 start, int mode, u32 cluster, buffer_head** bh, fat_dir_entry** de,
                            u32* key) {
    return scan_dir(sb, start, mode == 0 ? SCAN_FREE : SCAN_CLUSTER, nullptr, cluster, bh, de, key, nullptr);
}

int fat_short_to_unicode(super_block* sb, const fat_dir_entry* de, u16* out) {
    fat_volume_info* v = FAT_SB(sb);
    nls_table* cp = v->name_codepage;
    u16 show = v->options.shortname;
    // Decides whether a part is shown in lower case: SHORTNAME_SHOW_LOWER forces it, while
    // SHORTNAME_SHOW_WINNT without SHORTNAME_SHOW_WIN95 follows the entry's own case flag for that
    // part.
    auto lower_part = [&](u8 flag) {
        if (show & SHORTNAME_SHOW_LOWER) return true;
        return !(show & SHORTNAME_SHOW_WIN95) && (show & SHORTNAME_SHOW_WINNT) && (de->case_flags & flag);
    };
    auto convert = [&](const u8* bytes, int n, bool lower, u16* to) {
        u8 buf[8];
        memcpy(buf, bytes, n);
        // A name that really begins with the deleted mark's byte is stored with 0x05, since
        // otherwise the entry would count as free. The real byte is put back in the copy, before
        // conversion.
        if (bytes == de->base_name && buf[0] == 0x05) buf[0] = DELETED_FLAG;
        int count = 0, kept = 0;
        for (int k = 0; k < n;) {
            u16 uni;
            int used = cp->char_to_unicode(buf + k, n - k, &uni);
            // Just single-byte characters are lowered; the bytes of a longer character would be
            // garbled by a bytewise map.
            if (used == 1 && lower && cp->lower_map[buf[k]]) {
                u8 low = cp->lower_map[buf[k]];
                if (cp->char_to_unicode(&low, 1, &uni) <= 0) uni = '?';
            }
            if (used <= 0) {
                uni = '?';
                used = 1;
            }
            to[count++] = uni;
            // Remembers the length up to the last character that is not a space, so padding is
            // dropped but inner spaces stay: "A B" padded to 8 bytes gives 3.
            if (uni != ' ') kept = count;
            k += used;
        }
        return kept;
    };
    int len = convert(de->base_name, 8, lower_part(CASE_LOWER_BASE), out);
    u16 ext[3];
    int elen = convert(de->extension, 3, lower_part(CASE_LOWER_EXT), ext);
    // The dot is not stored on disk and is added just for a non-empty extension: "README" with
    // "TXT" gives 10 characters.
    if (elen) {
        out[len++] = '.';
        for (int k = 0; k < elen; ++k) out[len++] = ext[k];
    }
    return len;
}

// Slots lie in front of their short entry with the last part first, so the walk collects parts
// downward to 1 and then expects the short entry. The caller must set w->uni to null before the
// first call; the page is then reused by later calls until fat_walk_done frees it.
int fat_walk_next(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_entry** de, u32* key, fat_walk* w) {
    super_block* sb = dir->i_sb;
    bool long_names = FAT_SB(sb)->options.long_names;
    w->slots = 0;
    w->long_len = 0;
    bool have = false;
    for (;;) {
        if (!have && fat_next_entry(dir, pos, bh, de, key) < 0) return 0;
        have = false;
        fat_dir_entry* e = *de;
        if (entry_free(e)) continue;
        if (e->attributes != ATTR_EXT) {
            if (e->attributes & ATTR_VOLUME) continue;
            w->short_pos = *pos - 32;
            return 1;
        }
        if (!long_names) continue;
        // A slot: it starts a long name only as the last part of one.
        auto* ls = reinterpret_cast<fat_long_slot*>(e);
        int part = ls->sequence & ~0x40;
        // Bit 0x40 marks the last part, so 0x42 opens a name of two slots. The bound on part also
        // limits how far copy_part writes into the page.
        if (!(ls->sequence & 0x40) || part < 1 || part > FAT_MAX_SLOTS) continue;
        if (!w->uni) {
            w->uni = reinterpret_cast<u16*>(__get_free_page(gfp_kernel));
            if (!w->uni) return -ENOMEM;
        }
        int slots = part;
        u8 sum = ls->checksum;
        auto copy_part = [&](fat_long_slot* s, int n) {
            // A slot holds 13 characters (5 + 6 + 2), so part 2 goes to positions 13 to 25,
            // whatever order the parts arrive in.
            u16* to = w->uni + (n - 1) * 13;
            const u8* src[3] = {s->name_part1, s->name_part2, s->name_part3};
            const int counts[3] = {5, 6, 2};
            for (int p = 0; p < 3; ++p)
                for (int c = 0; c < counts[p]; ++c) *to++ = u16(src[p][2 * c] | src[p][2 * c + 1] << 8);
        };
        copy_part(ls, part);
        // A name that fills its slots exactly has no terminator on disk.
        w->uni[part * 13] = 0;
        bool broken = false;
        while (part > 1) {
            if (fat_next_entry(dir, pos, bh, de, key) < 0) return 0;
            auto* next = reinterpret_cast<fat_long_slot*>(*de);
            if ((*de)->attributes == ATTR_EXT && !entry_free(*de) && (next->sequence & ~0x40) == part - 1 &&
                next->checksum == sum) {
                copy_part(next, --part);
                continue;
            }
            broken = true;
            break;
        }
        if (!broken) {
            if (fat_next_entry(dir, pos, bh, de, key) < 0) return 0;
            e = *de;
            if (!entry_free(e) && e->attributes != ATTR_EXT && !(e->attributes & ATTR_VOLUME)) {
                w->short_pos = *pos - 32;
                // When the checksum differs, the slots belong to some other entry. The short entry
                // is still returned, with slots and long_len left at 0.
                if (fat_checksum(e->base_name) == sum) {
                    w->slots = slots;
                    int n = 0;
                    while (n < slots * 13 && w->uni[n]) ++n;
                    w->long_len = n;
                }
                return 1;
            }
        }
        // Examine the entry that broke the run afresh: another slot may start a name there.
        have = true;
    }
}

void fat_walk_done(fat_walk* w) {
    if (w->uni) free_page(reinterpret_cast<unsigned long>(w->uni));
    w->uni = nullptr;
}

int fat_uni_to_name(super_block* sb, const u16* uni, int count, u8* out, int utf8_room) {
    if (FAT_SB(sb)->options.utf8) {
        // The copy is there to get a terminating NUL, which utf8_wcstombs needs and the first
        // count characters of uni need not have.
        u16 tmp[FAT_LONG_NAME_MAX + 1];
        if (count > FAT_LONG_NAME_MAX) count = FAT_LONG_NAME_MAX;
        memcpy(tmp, uni, count * sizeof(u16));
        tmp[count] = 0;
        int n = utf8_wcstombs(out, tmp, utf8_room);
        out[n] = 0;
        return n;
    }
    return fat_unicode_to_charset(sb, uni, count, out);
}

extern "C" int fat_unicode_to_charset(super_block* sb, const u16* uni, int count, u8* out) {
    fat_volume_info* v = FAT_SB(sb);
    nls_table* cs = v->io_charset;
    int n = 0;
    // Conversion may start at n = 255 and add up to 6 bytes, reaching 261, which is why out must
    // be larger than the 256 bytes finally kept.
    for (int k = 0; k < count && n < 256; ++k) {
        int used = cs->unicode_to_char(uni[k], out + n, 6);
        if (used > 0) {
            n += used;
        } else if (v->options.uni_xlate) {
            // A character the set lacks becomes a colon and four hex digits: 0x20ac gives ":20ac".
            static const char hex[] = "0123456789abcdef";
            out[n++] = ':';
            for (int shift = 12; shift >= 0; shift -= 4) out[n++] = u8(hex[(uni[k] >> shift) & 15]);
        } else {
            out[n++] = '?';
        }
    }
    if (n > 256) n = 256;
    out[n] = 0;
    return n;
}

EXPORT_SYMBOL(fat__get_entry);
EXPORT_SYMBOL(fat_scan);
