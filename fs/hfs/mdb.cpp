// The volume's master directory block and its alternate copy, the in-memory volume bitmap,
// Apple partition maps, and the one block-read routine every HFS file uses.
#include "hfs.h"
#include <tavek/blkdev.h>
#include <tavek/kdev_t.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>

namespace {

// The device's size in 512-byte sectors, 0 when the driver gives none.
u32 device_sectors(super_block* sb) {
    int* row = blk_table_row(blk_size, sb->sb_dev);
    u32 kib = row ? u32(row[minor_of(sb->sb_dev)]) : 0;
    return kib > 0x7fffffff ? 0xffffffff : kib * 2;
}

void write_now(buffer_head* bh) {
    wait_on_buffer(bh);
    if (buffer_dirty(bh)) {
        buffer_head* one[1] = {bh};
        ll_rw_block(1, 1, one);
        wait_on_buffer(bh);
    }
}

int find_in_new_map(super_block* sb, buffer_head* first, int part, u32 dev_size, u32* size, u32* start) {
    u32 count = hfs_get_hl(reinterpret_cast<u8*>(first->b_data) + 4);
    int found = 0;
    for (u32 k = 0; k < count; k++) {
        buffer_head* bh = first;
        if (k) {
            // A map that claims more entries than the disk has blocks ends at the disk's end.
            if (dev_size && k + 1 >= dev_size) {
                printk("<4>hfs_fs: unable to read partition map.\n");
                return 1;
            }
            bh = hfs_buffer_get(sb, k + 1, 1);
            if (!bh) {
                printk("<4>hfs_fs: unable to read partition map.\n");
                return 1;
            }
            if (hfs_get_hs(reinterpret_cast<u8*>(bh->b_data)) != 0x504d) {
                brelse(bh);
                printk("<4>hfs_fs: invalid entry in partition map\n");
                return 1;
            }
        }
        const u8* e = reinterpret_cast<u8*>(bh->b_data);
        bool hit = false;
        if (!memcmp(e + 48, "Apple_HFS", 9) && found++ == part) {
            *start = hfs_get_hl(e + 8);
            *size = hfs_get_hl(e + 12);
            hit = true;
        }
        if (k) brelse(bh);
        if (hit) break;
    }
    return 0;
}

void find_in_old_map(buffer_head* bh, int part, u32* size, u32* start) {
    const u8* e = reinterpret_cast<u8*>(bh->b_data) + 2;
    int found = 0;
    for (int k = 0; k < 42 && !*start; k++, e += 12)
        if (!memcmp(e + 8, "TFS1", 4) && found++ == part) {
            *start = hfs_get_hl(e);
            *size = hfs_get_hl(e + 4);
        }
}

}  // namespace

extern "C" buffer_head* hfs_buffer_get(super_block* sb, u32 block, int read) {
    buffer_head* bh;
    if (read) {
        bh = bread(sb->sb_dev, block, HFS_SECTOR_SIZE);
    } else {
        bh = getblk(sb->sb_dev, block, HFS_SECTOR_SIZE);
        if (bh) mark_buffer_uptodate(bh, 1);
    }
    if (!bh) printk("<3>hfs_fs: unable to read block 0x%08x from dev %s\n", block, kdevname(sb->sb_dev));
    return bh;
}

extern "C" int hfs_part_find(super_block* sb, int part, int silent, u32* size, u32* start) {
    buffer_head* b0 = hfs_buffer_get(sb, 0, 1);
    if (!b0) {
        printk("<4>hfs_fs: Unable to read block 0.\n");
        return 1;
    }
    u16 sig0 = hfs_get_hs(reinterpret_cast<u8*>(b0->b_data));
    brelse(b0);
    buffer_head* b1 = hfs_buffer_get(sb, 1, 1);
    if (!b1) {
        printk("<4>hfs_fs: Unable to read block 1.\n");
        return 1;
    }
    *size = *start = 0;
    u32 dev_size = device_sectors(sb);
    int failed = 0;
    switch (hfs_get_hs(reinterpret_cast<u8*>(b1->b_data))) {
    case 0x504d:
        failed = find_in_new_map(sb, b1, part, dev_size, size, start);
        break;
    case 0x5453:
        find_in_old_map(b1, part, size, start);
        break;
    default:
        brelse(b1);
        if (sig0 == 0x4552) {
            if (!silent) printk("<4>hfs_fs: This disk has an unrecognized partition map type.\n");
            return 1;
        }
        return 0;
    }
    brelse(b1);
    if (failed) return 1;
    if (!*start) {
        if (part) printk("<4>hfs_fs: unable to locate HFS partition number %d.\n", part);
        else printk("<4>hfs_fs: unable to locate any HFS partitions.\n");
        return 1;
    }
    if (*size & 0x80000000) {
        printk("<4>hfs_fs: Partition size > 1 Terabyte.\n");
        return 1;
    }
    if (*start & 0x80000000) {
        printk("<4>hfs_fs: Partition begins beyond 1 Terabyte.\n");
        return 1;
    }
    if (dev_size && (*start >= dev_size || *size > dev_size - *start)) {
        printk("<4>hfs_fs: partition runs past the end of the device.\n");
        return 1;
    }
    return 0;
}

extern "C" hfs_mdb* hfs_mdb_get(super_block* sb, int readonly, u32 part_start) {
    hfs_mdb* mdb = static_cast<hfs_mdb*>(kmalloc(sizeof(hfs_mdb), gfp_kernel));
    if (!mdb) {
        printk("<4>hfs_fs: out of memory\n");
        return nullptr;
    }
    memset(mdb, 0, sizeof *mdb);
    mdb->magic = 0x4803;
    mdb->sys_mdb = sb;
    init_waitqueue_head(&mdb->rename_wait);
    init_waitqueue_head(&mdb->bitmap_wait);
    list_init(&mdb->entry_dirty);

    buffer_head* buf = hfs_buffer_get(sb, part_start + 2, 1);
    if (!buf) {
        printk("<4>hfs_fs: Unable to read superblock\n");
        kfree(mdb);
        return nullptr;
    }
    const u8* raw = reinterpret_cast<u8*>(buf->b_data);
    u32 bs = hfs_get_hl(raw + 20);
    if (hfs_get_hs(raw) != HFS_SUPER_MAGIC) {
        brelse(buf);
        kfree(mdb);
        return nullptr;
    }
    if (!bs || (bs & (HFS_SECTOR_SIZE - 1))) {
        printk("<4>hfs_fs: bad allocation block size %d != 512\n", int(bs));
        brelse(buf);
        kfree(mdb);
        return nullptr;
    }
    mdb->buf = buf;
    mdb->alloc_blksz = bs / HFS_SECTOR_SIZE;
    mdb->create_date = hfs_get_hl(raw + 2);
    mdb->modify_date = hfs_get_hl(raw + 6);
    mdb->attrib = hfs_get_hs(raw + 10);
    mdb->root_files = hfs_get_hs(raw + 12);
    u16 bitmap_start = hfs_get_hs(raw + 14);
    mdb->fs_ablocks = hfs_get_hs(raw + 18);
    mdb->clumpablks = hfs_get_hl(raw + 24) / mdb->alloc_blksz / HFS_SECTOR_SIZE;
    mdb->fs_start = part_start + hfs_get_hs(raw + 28);
    mdb->next_id = hfs_get_hl(raw + 30);
    mdb->free_ablocks = hfs_get_hs(raw + 34);
    memcpy(mdb->vname, raw + 36, 28);
    mdb->backup_date = hfs_get_hl(raw + 64);
    mdb->write_count = hfs_get_hl(raw + 70);
    mdb->root_dirs = hfs_get_hs(raw + 82);
    mdb->file_count = hfs_get_hl(raw + 84);
    mdb->dir_count = hfs_get_hl(raw + 88);
    if (mdb->vname[0] > 27) {
        printk("<4>hfs_fs: corrupt volume name (length %d).\n", mdb->vname[0]);
        goto fail;
    }
    {
        // The allocation area must lie on the device: a crafted block size would otherwise
        // send the alternate search through millions of sectors.
        u32 dev_size = device_sectors(sb);
        u64 end = u64(mdb->fs_start) + u64(mdb->fs_ablocks) * mdb->alloc_blksz;
        if (dev_size && end > dev_size) {
            printk("<4>hfs_fs: allocation blocks run past the end of the device.\n");
            goto fail;
        }
        if (u64(mdb->free_ablocks) > mdb->fs_ablocks) {
            printk("<4>hfs_fs: more free allocation blocks than blocks.\n");
            goto fail;
        }
        for (u64 b = end; b < end + mdb->alloc_blksz && (!dev_size || b < dev_size) && b < 0xffffffffu; b++) {
            buffer_head* alt = hfs_buffer_get(sb, u32(b), 1);
            if (!alt) break;
            if (hfs_get_hs(reinterpret_cast<u8*>(alt->b_data)) == HFS_SUPER_MAGIC) {
                mdb->alt_buf = alt;
                break;
            }
            brelse(alt);
        }
        if (!mdb->alt_buf) {
            printk("<4>hfs_fs: unable to locate alternate MDB\n");
            printk("<4>hfs_fs: continuing without an alternate MDB\n");
        }
    }
    for (u32 k = 0; k < (u32(mdb->fs_ablocks) + 4095) / 4096; k++) {
        mdb->bitmap[k] = hfs_buffer_get(sb, part_start + bitmap_start + k, 1);
        if (!mdb->bitmap[k]) {
            printk("<4>hfs_fs: unable to read volume bitmap\n");
            goto fail_put;
        }
    }
    mdb->ext_tree = hfs_btree_init(mdb, HFS_EXT_CNID, raw + 134, hfs_get_hl(raw + 130), hfs_get_hl(raw + 74));
    mdb->cat_tree = mdb->ext_tree ? hfs_btree_init(mdb, HFS_CAT_CNID, raw + 150, hfs_get_hl(raw + 146),
                                                   hfs_get_hl(raw + 78))
                                  : nullptr;
    if (!mdb->cat_tree) {
        printk("<4>hfs_fs: unable to initialize data structures\n");
        goto fail_put;
    }
    if (!(mdb->attrib & HFS_SB_ATTRIB_UNMNT)) {
        printk("<4>hfs_fs: WARNING: mounting unclean filesystem.\n");
    } else if (!readonly) {
        u8* w = reinterpret_cast<u8*>(buf->b_data);
        hfs_put_hs(u16(mdb->attrib & ~HFS_SB_ATTRIB_UNMNT), w + 10);
        mark_buffer_dirty(buf);
        write_now(buf);
    }
    return mdb;
fail:
    brelse(buf);
    kfree(mdb);
    return nullptr;
fail_put:
    // Nothing was written yet: put it back as it was found.
    hfs_mdb_put(mdb, 1);
    return nullptr;
}

extern "C" void hfs_mdb_commit(hfs_mdb* mdb, int backup) {
    u8* raw = reinterpret_cast<u8*>(mdb->buf->b_data);
    hfs_cat_commit(mdb);
    hfs_btree_commit(mdb->cat_tree, raw + 150, raw + 146);
    hfs_btree_commit(mdb->ext_tree, raw + 134, raw + 130);
    mdb->write_count++;
    mdb->modify_date = hfs_time();
    hfs_put_hl(mdb->modify_date, raw + 6);
    hfs_put_hs(mdb->free_ablocks, raw + 34);
    hfs_put_hl(mdb->next_id, raw + 30);
    hfs_put_hl(mdb->write_count, raw + 70);
    hfs_put_hs(mdb->root_files, raw + 12);
    hfs_put_hs(mdb->root_dirs, raw + 82);
    hfs_put_hl(mdb->file_count, raw + 84);
    hfs_put_hl(mdb->dir_count, raw + 88);
    mark_buffer_dirty(mdb->buf);
    if (backup && mdb->alt_buf) {
        u8* alt = reinterpret_cast<u8*>(mdb->alt_buf->b_data);
        if (hfs_get_hl(alt + 146) < hfs_get_hl(raw + 146) || hfs_get_hl(alt + 130) < hfs_get_hl(raw + 130)) {
            memcpy(alt, raw, HFS_SECTOR_SIZE);
            mark_buffer_dirty(mdb->alt_buf);
            write_now(mdb->alt_buf);
        }
    }
}

extern "C" void hfs_mdb_put(hfs_mdb* mdb, int readonly) {
    hfs_cat_invalidate(mdb);
    if (mdb->cat_tree) hfs_btree_free(mdb->cat_tree);
    if (mdb->ext_tree) hfs_btree_free(mdb->ext_tree);
    for (buffer_head*& bh : mdb->bitmap) {
        brelse(bh);
        bh = nullptr;
    }
    if (!readonly) {
        hfs_put_hs(mdb->attrib, reinterpret_cast<u8*>(mdb->buf->b_data) + 10);
        mark_buffer_dirty(mdb->buf);
    }
    brelse(mdb->buf);
    brelse(mdb->alt_buf);
    kfree(mdb);
}
