// minix: mounting a volume, its state word across mounts and remounts, and statistics.
#include <tavek/minix_fs.h>
#include <tavek/blkdev.h>
#include <tavek/block_dev.h>
#include <tavek/buffer_head.h>
#include <tavek/dcache.h>
#include <tavek/attr.h>
#include <tavek/kdev_t.h>
#include <tavek/kernel.h>
#include <tavek/slab.h>
#include <tavek/statfs.h>
#include <tavek/string.h>
#include <tavek/init.h>
#include <tavek/initcalls.h>

namespace {

// minix_read_super installs this table once the super block and both bitmaps are in memory, just
// before it reads the root inode, so the methods can rely on s_ms, s_sbh and the maps. While the
// volume is writable, its on-disk state word lacks the valid mark and s_mount_state keeps the word
// as it was found. Unmounting or remounting read-only puts the saved word back. A volume that goes
// down without either therefore shows up as unchecked at its next mount.
constexpr super_operations minix_sops = {
    .read_inode = minix_read_inode,
    .write_inode = minix_write_inode,
    .delete_inode = minix_delete_inode,
    .put_super = minix_put_super,
    .write_super = minix_write_super,
    .statfs = minix_statfs,
    .remount_fs = minix_remount,
};

file_system_type minix_fs_type = {"minix", FSTYPE_REQUIRES_DEV, minix_read_super, nullptr, nullptr, {}};

// One row per on-disk format. dirsize is namelen plus the two bytes of an entry's inode number: 14
// + 2 = 16 and 30 + 2 = 32.
struct magic_row {
    u16 magic, version, dirsize, namelen;
    u32 link_max;
};
constexpr magic_row magics[] = {
    {MINIX_SUPER_MAGIC, MINIX_V1, 16, 14, 250},
    {MINIX_SUPER_MAGIC2, MINIX_V1, 32, 30, 250},
    {MINIX2_SUPER_MAGIC, MINIX_V2, 16, 14, 65530},
    {MINIX2_SUPER_MAGIC2, MINIX_V2, 32, 30, 65530},
};

// Both maps share one allocation and s_zmap points into it, so only s_imap is freed. Clearing the
// pointers makes a second call return at once.
void release_maps(minix_sb_info* s) {
    if (!s->s_imap) return;
    for (u32 k = 0; k < s->s_imap_blocks + s->s_zmap_blocks; ++k) brelse(s->s_imap[k]);
    kfree(s->s_imap);
    s->s_imap = s->s_zmap = nullptr;
}

bool read_only(super_block* sb) { return sb->sb_flags & SB_RDONLY; }

}  // namespace

// Counts 7 direct blocks plus the single and double indirect trees, and a triple one for version
// 2. Version 1 fits 512 two-byte zone numbers in a block, giving 7 + 512 + 262144 = 262663 blocks;
// version 2 fits 256 four-byte ones and passes 4 GiB, hence the 64-bit result.
u64 minix_tree_capacity(u32 version) {
    u64 fan = version == MINIX_V1 ? 512 : 256;
    u64 blocks = 7 + fan + fan * fan + (version == MINIX_V1 ? 0 : fan * fan * fan);
    return blocks * MINIX_BLOCK;
}

// Returns sb, or null after giving back whatever was taken so far: the super block buffer, the
// maps, the root inode. On success the buffer and maps stay held until minix_put_super.
extern "C" super_block* minix_read_super(super_block* sb, void* data, int silent) {
    (void)data;
    dev_t dev = sb->sb_dev;
    minix_sb_info* s = minix_sb(sb);
    memset(s, 0, sizeof *s);
    if (blk_hardsect_size(dev) > int(MINIX_BLOCK)) {
        printk("MINIX-fs: blocksize too small for device.\n");
        return nullptr;
    }
    set_blocksize(dev, MINIX_BLOCK);
    sb->sb_blocksize = MINIX_BLOCK;
    sb->sb_blocksize_bits = 10;
    // Block 0 is the boot block; the super block follows it at byte 1024.
    buffer_head* bh = bread(dev, 1, MINIX_BLOCK);
    if (!bh) {
        printk("MINIX-fs: unable to read superblock\n");
        return nullptr;
    }
    auto* ms = reinterpret_cast<minix_super_block*>(bh->b_data);
    // s_ms points into the buffer's data, so it is valid only while the buffer is held, and a
    // change made through it reaches the disk only if the buffer is marked dirty.
    s->s_ms = ms;
    s->s_sbh = bh;
    s->s_mount_state = ms->s_state;
    s->s_ninodes = ms->s_ninodes;
    s->s_nzones = ms->s_nzones;
    s->s_imap_blocks = ms->s_imap_blocks;
    s->s_zmap_blocks = ms->s_zmap_blocks;
    s->s_firstdatazone = ms->s_firstdatazone;
    s->s_log_zone_size = ms->s_log_zone_size;
    s->s_max_size = ms->s_max_size;
    sb->sb_magic = ms->s_magic;
    const magic_row* row = nullptr;
    for (const magic_row& m : magics)
        if (m.magic == ms->s_magic) row = &m;
    if (!row) {
        if (!silent) printk("VFS: Can't find a Minix or Minix V2 filesystem on device %s.\n", kdevname(dev));
        brelse(bh);
        return nullptr;
    }
    s->s_version = row->version;
    s->s_dirsize = row->dirsize;
    s->s_namelen = row->namelen;
    s->s_link_max = row->link_max;
    // Version 2 keeps its zone count in a wider field. It must replace the first value before the
    // checks below use it.
    if (row->version == MINIX_V2) s->s_nzones = ms->s_zones;
    // A maximum size past what the zone tree addresses would index past an indirect block.
    if (s->s_max_size > minix_tree_capacity(s->s_version)) s->s_max_size = u32(minix_tree_capacity(s->s_version));
    sb->sb_maxbytes = s->s_max_size;

    u32 maps = s->s_imap_blocks + s->s_zmap_blocks;
    // Counts that do not fit the device or each other mean a damaged super block: maps the
    // counts cannot need, data zones over the inode table (new zones would overwrite inodes),
    // zones past the device, or zones of other than one block.
    u32 per_block = MINIX_BLOCK / (s->s_version == MINIX_V1 ? sizeof(minix_inode) : sizeof(minix2_inode));
    // The first block after the inode table: boot and super block, then the maps, then the inodes
    // rounded up to whole blocks. One block of each map and 480 version 1 inodes at 32 a block
    // give 2 + 2 + 15 = 19, the lowest first data zone accepted.
    u32 table_end = 2 + maps + (s->s_ninodes + per_block - 1) / per_block;
    int* sizes = blk_size[dev >> 8];
    // A device with no recorded size gets the largest value, so the zone count is not bounded by
    // it.
    u32 device_blocks = sizes && sizes[dev & 0xff] ? u32(sizes[dev & 0xff]) : 0xffffffffu;
    // Adding a whole block's worth of bits before dividing leaves room for the reserved bit 0: at
    // 8192 bits a block, 8191 inodes allow one map block and 8192 allow two.
    bool sane = s->s_imap_blocks && s->s_zmap_blocks &&
                s->s_imap_blocks <= (s->s_ninodes + MINIX_BITS_PER_BLOCK) / MINIX_BITS_PER_BLOCK &&
                s->s_zmap_blocks <= (s->s_nzones + MINIX_BITS_PER_BLOCK) / MINIX_BITS_PER_BLOCK &&
                s->s_firstdatazone >= table_end && s->s_firstdatazone < s->s_nzones &&
                s->s_nzones <= device_blocks && !s->s_log_zone_size;
    auto* map = sane ? static_cast<buffer_head**>(kmalloc(maps * sizeof(buffer_head*), gfp_kernel)) : nullptr;
    if (!map) {
        if (!silent) printk(sane ? "MINIX-fs: can't allocate map\n" : "MINIX-fs: bad superblock or unable to read bitmaps\n");
        brelse(bh);
        return nullptr;
    }
    // Zeroed first, so that after a failed read release_maps finds null in the slots not yet
    // filled, not stray pointers.
    memset(map, 0, maps * sizeof(buffer_head*));
    s->s_imap = map;
    s->s_zmap = map + s->s_imap_blocks;
    for (u32 k = 0; k < maps; ++k) {
        map[k] = bread(dev, 2 + k, MINIX_BLOCK);
        if (!map[k]) {
            printk("MINIX-fs: bad superblock or unable to read bitmaps\n");
            release_maps(s);
            brelse(bh);
            return nullptr;
        }
    }
    // Number 0 means "none" for both inodes and zones, so its bit is set to keep the allocators
    // from handing it out.
    s->s_imap[0]->b_data[0] |= 1;
    s->s_zmap[0]->b_data[0] |= 1;

    // Must come before iget4, which reads the root inode through this table.
    sb->sb_op = &minix_sops;
    inode* root = iget4(sb, MINIX_ROOT_INO, nullptr, nullptr);
    if (!root || is_bad_inode(root) || !S_ISDIR(root->i_mode)) {
        if (!silent) printk("MINIX-fs: get root inode failed\n");
        if (root) iput(root);
        release_maps(s);
        brelse(bh);
        return nullptr;
    }
    sb->sb_root = d_alloc_root(root);
    // Until a root dentry exists to own it, the inode reference is still ours to drop.
    if (!sb->sb_root) {
        iput(root);
        release_maps(s);
        brelse(bh);
        return nullptr;
    }
    if (!read_only(sb)) {
        // Only the word in the buffer changes; s_mount_state keeps the old one, which the warnings
        // below test and the unmount restores.
        ms->s_state &= ~MINIX_VALID_FS;
        mark_buffer_dirty(bh);
        sb->sb_dirt = 1;
    }
    if (!(s->s_mount_state & MINIX_VALID_FS))
        printk("MINIX-fs: mounting unchecked file system, running fsck is recommended.\n");
    else if (s->s_mount_state & MINIX_ERROR_FS)
        printk("MINIX-fs: mounting file system with errors, running fsck is recommended.\n");
    return sb;
}

extern "C" void minix_put_super(super_block* sb) {
    minix_sb_info* s = minix_sb(sb);
    if (!read_only(sb)) {
        // The saved word goes back as it was, so a volume that was unchecked when mounted is still
        // unchecked after a clean unmount.
        s->s_ms->s_state = s->s_mount_state;
        mark_buffer_dirty(s->s_sbh);
    }
    release_maps(s);
    brelse(s->s_sbh);
}

extern "C" void minix_write_super(super_block* sb) {
    minix_sb_info* s = minix_sb(sb);
    if (!read_only(sb)) {
        if (s->s_ms->s_state & MINIX_VALID_FS) s->s_ms->s_state &= ~MINIX_VALID_FS;
        mark_buffer_dirty(s->s_sbh);
    }
    sb->sb_dirt = 0;
}

extern "C" int minix_remount(super_block* sb, int* flags, char* data) {
    (void)data;
    minix_sb_info* s = minix_sb(sb);
    minix_super_block* ms = s->s_ms;
    if ((*flags & SB_RDONLY) == (sb->sb_flags & SB_RDONLY)) return 0;
    if (*flags & SB_RDONLY) {
        // Nothing to restore when the word on disk is already valid, or when the volume was not
        // valid to begin with.
        if ((ms->s_state & MINIX_VALID_FS) || !(s->s_mount_state & MINIX_VALID_FS)) return 0;
        ms->s_state = s->s_mount_state;
        mark_buffer_dirty(s->s_sbh);
    } else {
        // Saved before the mark is cleared; in the other order the unmount would write back an
        // unchecked state.
        s->s_mount_state = ms->s_state;
        ms->s_state &= ~MINIX_VALID_FS;
        mark_buffer_dirty(s->s_sbh);
        sb->sb_dirt = 1;
        if (!(s->s_mount_state & MINIX_VALID_FS))
            printk("MINIX-fs warning: remounting unchecked fs, running fsck is recommended.\n");
        else if (s->s_mount_state & MINIX_ERROR_FS)
            printk("MINIX-fs warning: remounting fs with errors, running fsck is recommended.\n");
    }
    return 0;
}

extern "C" int minix_statfs(super_block* sb, statfs* buf) {
    minix_sb_info* s = minix_sb(sb);
    memset(buf, 0, sizeof *buf);
    buf->f_type = sb->sb_magic;
    buf->f_bsize = sb->sb_blocksize;
    // Only data zones count, not the boot block, super block, maps or inode table. The shift is by
    // 0, since mounting refuses any other zone size.
    buf->f_blocks = (s->s_nzones - s->s_firstdatazone) << s->s_log_zone_size;
    buf->f_bfree = minix_count_free_blocks(sb);
    buf->f_bavail = buf->f_bfree;
    buf->f_files = s->s_ninodes;
    buf->f_ffree = minix_count_free_inodes(sb);
    buf->f_namelen = s->s_namelen;
    return 0;
}

extern "C" int __init minix_boot_init() { return register_filesystem(&minix_fs_type); }
extern "C" void minix_exit() { unregister_filesystem(&minix_fs_type); }
