// cramfs: mounting an image, its statistics, and inodes made from packed records.
#include <tavek/cramfs_fs.h>
#include <tavek/block_dev.h>
#include <tavek/chrdev.h>
#include <tavek/dcache.h>
#include <tavek/init.h>
#include <tavek/initcalls.h>
#include <tavek/kernel.h>
#include <tavek/namei.h>
#include <tavek/read_write.h>
#include <tavek/statfs.h>
#include <tavek/string.h>
#include <tavek/byteorder.h>

namespace {

// Mounting reads the super block through the shared read windows, checks it, keeps its size and
// flags in the per-mount info and makes the root inode and dentry from the packed root record.
// Lookups make further inodes through the same get_cramfs_inode, which picks operations by file
// type. The info must be filled before any file or directory is read, since the image bounds
// checks use its size.
constexpr super_operations cramfs_sops = {
    .statfs = cramfs_statfs,
};

file_system_type cramfs_fs_type = {"cramfs", FSTYPE_REQUIRES_DEV, cramfs_read_super, nullptr, nullptr, {}};

// The super block at offset, in host order; false when the magic is not there.
bool read_super_at(super_block* sb, u32 offset, cramfs_super* s) {
    // The result points into a shared window, so the caller holds the cramfs lock until the copy
    // below is done.
    const void* p = cramfs_read(sb, offset, sizeof *s);
    if (!p) return false;
    memcpy(s, p, sizeof *s);
    // Only these header words are swapped here; s->root stays packed because cramfs_unpack swaps
    // it itself.
    u32* words[] = {&s->magic, &s->size, &s->flags, &s->future, &s->crc, &s->edition, &s->blocks, &s->files};
    for (u32* w : words) *w = be32_to_cpu(*w);
    return s->magic == CRAMFS_MAGIC;
}

}  // namespace

extern "C" super_block* cramfs_read_super(super_block* sb, void* data, int silent) {
    (void)data;
    (void)silent;
    // cramfs_read asks for buffers of sb_blocksize and copies CRAMFS_PAGE bytes from each, so both
    // sizes must agree before the first read.
    set_blocksize(sb->sb_dev, CRAMFS_PAGE);
    sb->sb_blocksize = CRAMFS_PAGE;
    sb->sb_blocksize_bits = 12;
    cramfs_super s;
    cramfs_lock();
    // Null empties both windows, so data cached from an earlier mount cannot answer for this
    // device.
    cramfs_forget(nullptr);
    bool found = read_super_at(sb, 0, &s) || read_super_at(sb, 512, &s);
    cramfs_unlock();
    if (!found) {
        printk("<3>cramfs: wrong magic\n");
        return nullptr;
    }
    if (s.flags & ~CRAMFS_SUPPORTED_FLAGS) {
        printk("<3>cramfs: unsupported filesystem features\n");
        return nullptr;
    }
    cramfs_inode root = cramfs_unpack(s.root);
    if (!S_ISDIR(root.mode)) {
        printk("<3>cramfs: root is not a directory\n");
        return nullptr;
    }
    cramfs_sb_info* info = cramfs_sb(sb);
    info->magic = s.magic;
    info->flags = s.flags;
    if (s.flags & CRAMFS_FLAG_FSID_VERSION_2) {
        info->size = s.size;
        info->blocks = s.blocks;
        info->files = s.files;
    } else {
        // Without the version 2 fields the bound is 2^28 bytes, as far as a record's 26-bit offset
        // reaches when counted in 4-byte words.
        info->size = 0x10000000;
        info->blocks = 0;
        info->files = 0;
    }
    u32 root_offset = root.offset << 2;
    if (!root_offset) {
        printk("<6>cramfs: empty filesystem");
    } else if (!(s.flags & CRAMFS_FLAG_SHIFTED_ROOT_OFFSET) &&
               root_offset != CRAMFS_SUPER_SIZE && root_offset != 512 + CRAMFS_SUPER_SIZE) {
        printk("<3>cramfs: bad root offset %lu\n", (unsigned long)root_offset);
        return nullptr;
    }
    sb->sb_magic = s.magic;
    sb->sb_flags |= SB_RDONLY;
    sb->sb_op = &cramfs_sops;
    inode* r = get_cramfs_inode(sb, &root);
    if (!r) return nullptr;
    // On success the root dentry takes over the inode reference; on failure it is still ours to
    // put.
    sb->sb_root = d_alloc_root(r);
    if (!sb->sb_root) {
        iput(r);
        return nullptr;
    }
    return sb;
}

extern "C" int cramfs_statfs(super_block* sb, statfs* buf) {
    memset(buf, 0, sizeof *buf);
    buf->f_type = CRAMFS_MAGIC;
    buf->f_bsize = CRAMFS_PAGE;
    buf->f_blocks = cramfs_sb(sb)->blocks;
    buf->f_files = cramfs_sb(sb)->files;
    buf->f_namelen = CRAMFS_MAXNAME;
    return 0;
}

extern "C" inode* get_cramfs_inode(super_block* sb, const cramfs_inode* ci) {
    inode* i = get_empty_inode();
    if (!i) return nullptr;
    i->i_sb = sb;
    i->i_dev = sb->sb_dev;
    i->i_blkbits = sb->sb_blocksize_bits;
    i->i_mode = u16(ci->mode);
    i->i_uid = ci->uid;
    i->i_gid = ci->gid;
    i->i_size = ci->size;
    i->i_blksize = CRAMFS_PAGE;
    // Rounds up to 512-byte units: 513 bytes give 512 / 512 + 1 = 2.
    i->i_blocks = u32((int(ci->size) - 1) / 512 + 1);
    i->i_atime = i->i_mtime = i->i_ctime = 0;
    cramfs_offset(i) = ci->offset << 2;
    // Same rule as entry_ino in the directory code, so a listing and a stat agree; records without
    // data share number 1.
    i->i_ino = ci->offset ? ci->offset << 2 : 1;
    insert_inode_hash(i);
    if (S_ISREG(ci->mode)) {
        i->i_fops = &generic_ro_fops;
        i->i_mapping->a_ops = &cramfs_aops;
    } else if (S_ISDIR(ci->mode)) {
        i->i_ops = &cramfs_dir_inode_operations;
        i->i_fops = &cramfs_dir_operations;
    } else if (S_ISLNK(ci->mode)) {
        i->i_ops = &page_symlink_inode_operations;
        i->i_mapping->a_ops = &cramfs_aops;
    } else {
        // For the remaining types the record's size field is passed on as the device number, not
        // as a length.
        i->i_size = 0;
        init_special_inode(i, ci->mode, int(ci->size));
    }
    return i;
}

extern "C" int __init init_cramfs_fs() {
    cramfs_uncompress_init();
    return register_filesystem(&cramfs_fs_type);
}

extern "C" void exit_cramfs_fs() {
    cramfs_uncompress_exit();
    unregister_filesystem(&cramfs_fs_type);
}
