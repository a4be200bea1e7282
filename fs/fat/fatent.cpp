// The file allocation table: entries of 12, 16 and 32 bits kept equal in every copy, chains,
// the sector map, allocation and freeing with the free count, and reporting a damaged volume.
#include <tavek/msdos_fs.h>
#include <tavek/buffer_head.h>
#include <tavek/byteorder.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/kdev_t.h>
#include <tavek/export.h>

namespace {

// Reads and writes table entries through default_fat_access, which finds an entry's bytes, has
// decode and encode handle the three widths, and copies changed blocks to the other tables.
// Through fat_access, a positive result is the next cluster, -1 the end of the chain, and 0 a free
// entry or a failure. Chain walks for lookup, growing and freeing build on these results.
// Allocation and freeing change entries and the free count together under the table lock. Serious
// damage goes to fat_volume_panic, which turns the volume read-only.
u32 eoc_value(u8 width) { return width == 32 ? 0x0ffffff8 : width == 16 ? 0xfff8 : 0xff8; }

// Two 12-bit entries share three bytes. Cluster 2 starts at byte 3 and takes its low eight bits
// from b0 and the rest from the low half of b1; cluster 3 starts at byte 4 and takes the high half
// of b0 and all of b1. For cluster 3, bytes 0x34 and 0x12 give 0x123. Values above 0xff6, or their
// wider counterparts, become -1, so the bad-cluster mark also ends a chain.
int decode(u8 width, u32 cluster, const u8* b0, const u8* b1) {
    u32 v;
    if (width == 32) {
        v = (b0[0] | b0[1] << 8 | b0[2] << 16 | u32(b0[3]) << 24) & 0x0fffffff;
        return v > 0x0ffffff6 ? -1 : int(v);
    }
    if (width == 16) {
        v = b0[0] | b0[1] << 8;
        return v > 0xfff6 ? -1 : int(v);
    }
    v = cluster & 1 ? (*b0 >> 4) | (*b1 << 4) : *b0 | ((*b1 & 0x0f) << 8);
    return v > 0xff6 ? -1 : int(v);
}

// In the 12-bit case one byte is shared with the neighbouring entry, so the half that belongs to
// the neighbour is kept. b1 is used for that width alone.
void encode(u8 width, u32 cluster, u8* b0, u8* b1, u32 value) {
    if (width == 32) {
        b0[0] = u8(value);
        b0[1] = u8(value >> 8);
        b0[2] = u8(value >> 16);
        b0[3] = u8(value >> 24);
    } else if (width == 16) {
        b0[0] = u8(value);
        b0[1] = u8(value >> 8);
    } else if (cluster & 1) {
        *b0 = u8((*b0 & 0x0f) | (value << 4));
        *b1 = u8(value >> 4);
    } else {
        *b0 = u8(value);
        *b1 = u8((*b1 & 0xf0) | ((value >> 8) & 0x0f));
    }
}

// A directory without a start cluster counts as the fixed root too, whatever its inode number, so
// default_fat_bmap reads the root area for it.
bool fixed_root(inode* i) {
    fat_volume_info* v = FAT_SB(i->i_sb);
    return v->fat_width != 32 && (i->i_ino == MSDOS_ROOT_INO || (S_ISDIR(i->i_mode) && !FAT_I(i)->start_cluster));
}

void note_free_change(super_block* sb, int delta) {
    fat_volume_info* v = FAT_SB(sb);
    // A free count of -1 means unknown and must stay so; adding to it would turn it into a
    // believable but wrong number. The callers hold the table lock.
    if (v->free_count != -1) v->free_count += delta;
    if (v->fat_width == 32) fat_clusters_flush(sb);
}

}  // namespace

// Returns the old entry and, unless new_value is -1, stores the new one. Because -1 means "read
// only" here, an end of chain has to be written with eoc_value.
extern "C" int default_fat_access(super_block* sb, int cluster, int new_value) {
    fat_volume_info* v = FAT_SB(sb);
    u32 n = u32(cluster);
    if (n - 2 >= v->cluster_count) return 0;
    u32 first = v->fat_width == 32 ? n * 4 : v->fat_width == 16 ? n * 2 : n * 3 / 2;
    // Just a 12-bit entry can straddle two blocks. With 512-byte blocks, cluster 341 has its first
    // byte at 511 and its second at 512, so both blocks are read and both are written back.
    u32 last = v->fat_width == 12 ? first + 1 : first;
    u32 size = sb->sb_blocksize;
    u32 sector = v->first_fat_sector + first / size;
    u32 sector2 = v->first_fat_sector + last / size;
    buffer_head* bh = fat_read_block(sb, sector);
    if (!bh) {
        printk("bread in fat_access failed\n");
        return 0;
    }
    buffer_head* bh2 = bh;
    if (sector2 != sector) {
        bh2 = fat_read_block(sb, sector2);
        if (!bh2) {
            fat_brelse(sb, bh);
            printk("2nd bread in fat_access failed\n");
            return 0;
        }
    }
    u8* b0 = reinterpret_cast<u8*>(bh->b_data) + first % size;
    u8* b1 = reinterpret_cast<u8*>(bh2->b_data) + last % size;
    int old = decode(v->fat_width, n, b0, b1);
    if (new_value != -1) {
        encode(v->fat_width, n, b0, b1, u32(new_value));
        fat_mark_buffer_dirty(sb, bh);
        if (bh2 != bh) fat_mark_buffer_dirty(sb, bh2);
        for (u32 copy = 1; copy < v->fat_count; ++copy) {
            u32 offset = copy * v->sectors_per_fat;
            buffer_head* c = fat_read_block(sb, sector + offset);
            if (!c) break;
            // The whole block is copied, not just the entry, so the other tables match the first
            // in its neighbours as well.
            memcpy(c->b_data, bh->b_data, size);
            fat_mark_buffer_dirty(sb, c);
            fat_brelse(sb, c);
            if (bh2 != bh) {
                c = fat_read_block(sb, sector2 + offset);
                if (!c) break;
                memcpy(c->b_data, bh2->b_data, size);
                fat_mark_buffer_dirty(sb, c);
                fat_brelse(sb, c);
            }
        }
    }
    fat_brelse(sb, bh);
    if (bh2 != bh) fat_brelse(sb, bh2);
    return old;
}

// Counts the clusters of a chain: 5, 6, end gives 2, and a first cluster of 0 gives 0. A free
// entry within the chain ends the count at what was reached, while a loop gives -EIO, on which
// fill_from_entry marks the inode bad.
extern "C" int fat_chain_length(super_block* sb, u32 first, u32 ino) {
    fat_volume_info* v = FAT_SB(sb);
    u32 n = 0;
    int cluster = int(first);
    while (cluster > 0) {
        // A chain longer than the volume has clusters must loop.
        if (++n > v->cluster_count) {
            fat_volume_panic(sb, "cluster chain loops");
            return -EIO;
        }
        cluster = fat_access(sb, cluster, -1);
        if (!cluster) {
            printk("Directory %ld: bad FAT\n", long(ino));
            break;
        }
    }
    return int(n);
}

extern "C" int fat_get_cluster(inode* i, int index) {
    fat_inode_info* fi = FAT_I(i);
    super_block* sb = i->i_sb;
    // A number that names no data cluster (0 and 1, or past the last) would map to the
    // reserved area, the FATs, the root directory or beyond the volume.
    auto outside = [&](int c) {
        if (u32(c) - 2 < FAT_SB(sb)->cluster_count) return false;
        fat_volume_panic(sb, "cluster number outside the volume");
        return true;
    };
    if (!fi->start_cluster) return 0;
    if (outside(int(fi->start_cluster))) return 0;
    if (index == 0) return int(fi->start_cluster);
    int at = 0, cluster = int(fi->start_cluster);
    // The cache may supply a later starting point; the walk goes on from whatever index and
    // cluster at and cluster hold afterwards.
    fat_cache_find(i, index, &at, &cluster);
    while (at < index) {
        cluster = fat_access(sb, cluster, -1);
        // The chain ends before the index, or the entry could not be followed. Callers take 0 as
        // "no cluster".
        if (cluster <= 0) return 0;
        if (outside(cluster)) return 0;
        ++at;
    }
    fat_cache_note(i, index, cluster);
    return cluster;
}

extern "C" int default_fat_bmap(inode* i, int sector) {
    super_block* sb = i->i_sb;
    fat_volume_info* v = FAT_SB(sb);
    if (sector < 0) return 0;
    if (fixed_root(i)) {
        if (u32(sector) >= u32(v->root_dir_entries) / v->entries_per_sector) return 0;
        return int(v->root_dir_sector + u32(sector));
    }
    // The limit is the allocated size rounded up to sectors, not the end of the last cluster.
    // Sectors left over in that cluster stay unmapped until fat_get_block raises allocated_size
    // over them.
    u32 sectors = u32((u64(FAT_I(i)->allocated_size) + sb->sb_blocksize - 1) >> sb->sb_blocksize_bits);
    if (u32(sector) >= sectors) return 0;
    int cluster = fat_get_cluster(i, sector / v->sectors_per_cluster);
    if (cluster <= 0) return 0;
    // With 4 sectors per cluster, file sector 9 lies in the chain's cluster 2 (counting from 0),
    // at sector 1 within it. If that is cluster 7 on disk, the result is first_data_sector + 21.
    return int((u32(cluster) - 2) * v->sectors_per_cluster + v->first_data_sector + u32(sector) % v->sectors_per_cluster);
}

// The table lock's own take and release; their callers pair them.
extern "C" void fat_table_lock(super_block* sb) __no_lock_analysis { down(&FAT_SB(sb)->table_lock); }
extern "C" void fat_table_unlock(super_block* sb) __no_lock_analysis { up(&FAT_SB(sb)->table_lock); }

extern "C" int fat_free(inode* i, int keep) {
    super_block* sb = i->i_sb;
    fat_inode_info* fi = FAT_I(i);
    if (!fi->start_cluster) return 0;
    int cluster = int(fi->start_cluster), last = 0;
    // Afterwards last is the final cluster kept and cluster the first to free. Keeping 2 of the
    // chain 5, 6, 9 leaves last = 6 and cluster = 9. Reaching -1 means the chain is no longer than
    // keep, so nothing needs freeing.
    for (int k = 0; k < keep; ++k) {
        last = cluster;
        cluster = fat_access(sb, cluster, -1);
        if (cluster == -1) return 0;
        if (cluster == 0) {
            printk("fat_free: skipped EOF\n");
            return -EIO;
        }
    }
    // The file lets go of the tail before any of it is freed. Once an entry is 0, another file can
    // take the cluster, and a chain or cached position still leading there would reach that file's
    // data.
    if (keep > 0) {
        fat_access(sb, last, int(eoc_value(FAT_SB(sb)->fat_width)));
        fat_cache_forget_inode(i);
    } else {
        fat_cache_forget_inode(i);
        fi->start_cluster = 0;
        fi->disk_start_cluster = 0;
        mark_inode_dirty(i);
    }
    fat_table_lock(sb);
    u32 freed = 0, bound = FAT_SB(sb)->cluster_count;
    while (cluster > 0) {
        // Writing 0 returns the old entry, so one call frees the cluster and gives the next one.
        // The last cluster returns -1, which ends the loop after it has been counted.
        int next = fat_access(sb, cluster, 0);
        if (next == 0) {
            fat_volume_panic(sb, "fat_free: deleting beyond EOF");
            break;
        }
        note_free_change(sb, 1);
        // i_blocks counts 512-byte units: with 4096-byte clusters each one freed takes off 8.
        i->i_blocks -= u32(1) << (FAT_SB(sb)->cluster_shift - 9);
        cluster = next;
        // Each step frees an entry, so a looping chain ends at a free one; the bound only
        // guards against entries the read cannot see change.
        if (++freed > bound) break;
    }
    fat_table_unlock(sb);
    return 0;
}

extern "C" int fat_append_cluster(inode* i) {
    super_block* sb = i->i_sb;
    fat_volume_info* v = FAT_SB(sb);
    fat_inode_info* fi = FAT_I(i);
    fat_table_lock(sb);
    // Just a known count of 0 ends the search early; an unknown count of -1 goes on to look
    // through the table.
    if (v->free_count == 0) {
        fat_table_unlock(sb);
        return -ENOSPC;
    }
    u32 count = 0, n = 0;
    for (; count < v->cluster_count; ++count) {
        // The search begins at the cursor and wraps around. With 100 clusters and the cursor at
        // 98, it tries clusters 100, 101, 2 and so on.
        n = (count + v->alloc_cursor) % v->cluster_count + 2;
        if (fat_access(sb, int(n), -1) == 0) break;
    }
    if (count >= v->cluster_count) {
        v->free_count = 0;
        fat_table_unlock(sb);
        return -ENOSPC;
    }
    v->alloc_cursor = (count + v->alloc_cursor + 1) % v->cluster_count;
    // The entry is marked as an end of chain while the lock is held, so no other caller finds it
    // free. It is linked to the file only later, already terminated.
    fat_access(sb, int(n), int(eoc_value(v->fat_width)));
    note_free_change(sb, -1);
    fat_table_unlock(sb);

    int index = 0, last = 0;
    if (fi->start_cluster) {
        last = int(fi->start_cluster);
        // The huge index asks the cache for the furthest position it can offer, to shorten the
        // walk to the end.
        fat_cache_find(i, 0x7fffffff, &index, &last);
        u32 steps = 0;
        for (;;) {
            int next = fat_access(sb, last, -1);
            if (next == -1) break;
            if (next == 0 || ++steps > v->cluster_count) {
                fat_volume_panic(sb, next == 0 ? "File without EOF" : "cluster chain loops");
                // The cluster taken is nobody's: give it back rather than leave it lost.
                fat_table_lock(sb);
                fat_access(sb, int(n), 0);
                note_free_change(sb, 1);
                fat_table_unlock(sb);
                return -ENOSPC;
            }
            last = next;
            ++index;
        }
        // Now index is the position the new cluster will have, which is also the number of
        // clusters the file had before.
        ++index;
    }
    if (last) {
        fat_access(sb, last, int(n));
        fat_cache_note(i, index, int(n));
    } else {
        fi->start_cluster = n;
        fi->disk_start_cluster = n;
        mark_inode_dirty(i);
    }
    u32 per_cluster = u32(1) << (v->cluster_shift - 9);
    u32 expected = i->i_blocks / per_cluster;
    // The position must equal the clusters counted in i_blocks, which is why i_blocks grows only
    // afterwards. On a mismatch the cached positions are dropped.
    if (u32(index) != expected) {
        printk("file_cluster badly computed!!! %d <> %ld\n", index, long(expected));
        fat_cache_forget_inode(i);
    }
    i->i_blocks += per_cluster;
    return int(n);
}

extern "C" void fat_clusters_flush(super_block* sb) {
    fat_volume_info* v = FAT_SB(sb);
    buffer_head* bh = fat_read_block(sb, v->info_sector);
    if (!bh) {
        printk("FAT bread failed in fat_clusters_flush\n");
        return;
    }
    u8* b = reinterpret_cast<u8*>(bh->b_data);
    u32 sig1 = b[0] | b[1] << 8 | b[2] << 16 | u32(b[3]) << 24;
    u32 sig2 = b[484] | b[485] << 8 | b[486] << 16 | u32(b[487]) << 24;
    // Both signatures must match before the count is stored, or a wrong info sector number would
    // lead to overwriting unrelated data. An unknown count of -1 is stored as 0xffffffff.
    if (sig1 == 0x41615252 && sig2 == 0x61417272) {
        u32 c = u32(v->free_count);
        b[488] = u8(c);
        b[489] = u8(c >> 8);
        b[490] = u8(c >> 16);
        b[491] = u8(c >> 24);
        fat_mark_buffer_dirty(sb, bh);
    } else {
        printk("FAT: Did not find valid FSINFO signature.\nFound signature1 0x%x signature2 0x%x sector=%ld.\n",
               sig1, sig2, long(v->info_sector));
    }
    fat_brelse(sb, bh);
}

// Returns to its caller, despite its name, so the caller must still give up its own work. The
// read-only flag makes later calls of fat_truncate and fat_write_inode return without touching the
// disk. The old flag is read first so that the second message appears just on the change.
extern "C" void fat_volume_panic(super_block* sb, const char* text) {
    bool now = !(sb->sb_flags & SB_RDONLY);
    sb->sb_flags |= SB_RDONLY;
    printk("Filesystem panic (dev %s).\n  %s\n", kdevname(sb->sb_dev), text);
    if (now) printk("  File system has been set read-only\n");
}

EXPORT_SYMBOL(fat_get_cluster);
