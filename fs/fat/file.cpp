// FAT files: the mapping of file blocks to sectors, growing a file a cluster at a time as it
// is written, truncation, and the file and page operations.
#include <tavek/msdos_fs.h>
#include <tavek/buffer_head.h>
#include <tavek/page_io.h>
#include <tavek/writeback.h>
#include <tavek/pagemap.h>
#include <tavek/read_write.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/time.h>
#include <tavek/mm.h>
#include <tavek/kernel.h>
#include <tavek/export.h>
#include <tavek/errno.h>

namespace {

// Connects file pages to disk sectors: the page operations hand fat_get_block to the generic block
// code, which calls it to map a block or, when writing, to add one. Growth depends on
// allocated_size, which rises one block at a time while clusters are appended as needed. Reads and
// writes of files go through the volume's format table, and truncation gives clusters back through
// fat_free.
void map_to(inode* i, buffer_head* bh, int sector) {
    bh->b_dev = i->i_dev;
    bh->b_block = u32(sector);
    buffer_set(bh, BH_MAPPED);
}

int fat_writepage(page* p) { return block_write_full_page(p, fat_get_block); }
int fat_readpage(file*, page* p) { return block_read_full_page(p, fat_get_block); }
// A FAT chain cannot have holes, so writing past the end must first fill the gap; allocated_size
// is passed by address as the point the file has been filled up to.
int fat_prepare_write(file*, page* p, unsigned from, unsigned to) {
    return cont_prepare_write(p, from, to, fat_get_block, &FAT_I(p->mapping->host)->allocated_size);
}
int fat_bmap(address_space* mapping, long block) { return generic_block_bmap(mapping, block, fat_get_block); }

}  // namespace

extern "C" int fat_get_block(inode* i, long block, buffer_head* bh, int create) {
    super_block* sb = i->i_sb;
    // Keeps the byte position within 31 bits: with 512-byte blocks the last block accepted is
    // 4194303.
    if (block < 0 || block > 0x7fffffff / long(sb->sb_blocksize)) return -EIO;
    int sector = fat_sector_map(i, int(block));
    if (sector) {
        map_to(i, bh, sector);
        return 0;
    }
    // For a read, bh stays unmapped and the call still succeeds, which tells the caller that no
    // disk block lies behind it.
    if (!create) return 0;
    fat_inode_info* fi = FAT_I(i);
    // Only the block just past what is allocated can be added. Any other means the entry
    // claims more than its chain holds: a damaged volume, not a reason to stop the kernel.
    if (u64(block) << sb->sb_blocksize_bits != fi->allocated_size) {
        fat_volume_panic(sb, "file size larger than its cluster chain");
        return -EIO;
    }
    // A cluster is needed only at its first block. With 4 sectors per cluster, block 8 appends one
    // and blocks 9 to 11 use the rest of it.
    if (!(u32(block) % FAT_SB(sb)->sectors_per_cluster)) {
        int error = fat_append_cluster(i);
        if (error < 0) return error == -ENOSPC ? -ENOSPC : error;
    }
    // Must come before the second lookup, as default_fat_bmap refuses sectors beyond
    // allocated_size.
    fi->allocated_size += sb->sb_blocksize;
    sector = fat_sector_map(i, int(block));
    if (!sector) {
        fat_volume_panic(sb, "no sector after appending a cluster");
        return -EIO;
    }
    map_to(i, bh, sector);
    // Marks the block as newly added, so that the generic code does not take its old disk contents
    // for file data.
    buffer_set(bh, BH_NEW);
    return 0;
}

extern "C" void fat_truncate(inode* i) {
    super_block* sb = i->i_sb;
    if ((sb->sb_flags & SB_RDONLY) || (i->i_flags & INODE_FLAG_IMMUTABLE)) return;
    fat_inode_info* fi = FAT_I(i);
    // Lowered before the clusters go, so the sector map stops offering the part being cut off.
    if (fi->allocated_size > u64(i->i_size)) fi->allocated_size = u32(i->i_size);
    u32 cluster_bytes = u32(1) << FAT_SB(sb)->cluster_shift;
    // The size is rounded up to whole clusters: 5000 bytes in 4096-byte clusters keeps 2, and a
    // size of 0 keeps none, which also clears the start cluster.
    fat_free(i, int((u64(i->i_size) + cluster_bytes - 1) / cluster_bytes));
    fi->kept_attributes |= ATTR_ARCH;
    i->i_ctime = i->i_mtime = xtime.tv_sec;
    mark_inode_dirty(i);
}

extern "C" ssize_t fat_file_read(file* f, char* buffer, size_t count, loff_t* pos) {
    inode* i = f->f_dentry->d_inode;
    return FAT_SB(i->i_sb)->volume_format->file_read(f, buffer, count, pos);
}

extern "C" ssize_t fat_file_write(file* f, const char* buffer, size_t count, loff_t* pos) {
    inode* i = f->f_dentry->d_inode;
    return FAT_SB(i->i_sb)->volume_format->file_write(f, buffer, count, pos);
}

extern "C" ssize_t default_fat_file_write(file* f, const char* buffer, size_t count, loff_t* pos) {
    inode* i = f->f_dentry->d_inode;
    ssize_t written = generic_file_write(f, buffer, count, pos);
    // Times and the archive attribute change only when bytes were written. The attribute reaches
    // the disk when fat_write_inode merges kept_attributes into the entry.
    if (written > 0) {
        i->i_mtime = i->i_ctime = xtime.tv_sec;
        FAT_I(i)->kept_attributes |= ATTR_ARCH;
        mark_inode_dirty(i);
    }
    return written;
}

constinit const address_space_operations fat_aops = {
    .writepage = fat_writepage,
    .readpage = fat_readpage,
    .sync_page = block_sync_page,
    .prepare_write = fat_prepare_write,
    .commit_write = generic_commit_write,
    .bmap = fat_bmap,
};

extern "C" constinit const file_operations fat_file_operations = {
    .llseek = generic_file_llseek,
    .read = fat_file_read,
    .write = fat_file_write,
    .mmap = generic_file_mmap,
    .fsync = file_fsync,
};

extern "C" constinit const inode_operations fat_file_inode_operations = {
    .truncate = fat_truncate,
    .setattr = fat_notify_change,
};

EXPORT_SYMBOL(fat_get_block);
EXPORT_SYMBOL(fat_truncate);
