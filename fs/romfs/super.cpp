// romfs: checking and mounting an image, statistics, and turning a header into an inode.
#include <tavek/romfs_fs.h>
#include <tavek/buffer_head.h>
#include <tavek/block_dev.h>
#include <tavek/byteorder.h>
#include <tavek/chrdev.h>
#include <tavek/dcache.h>
#include <tavek/kdev_t.h>
#include <tavek/kernel.h>
#include <tavek/namei.h>
#include <tavek/read_write.h>
#include <tavek/statfs.h>
#include <tavek/string.h>
#include <tavek/init.h>
#include <tavek/initcalls.h>

namespace {

// Hard links followed to reach a file; a longer chain (or a loop) is a damaged image.
constexpr int max_link_hops = 32;

// Indexed by header type. romfs_read_inode follows hard links before it looks here, so their slot
// is not used.
constexpr u16 type_mode[8] = {0, 0x41A4, 0x81A4, 0xA1FF, 0x6180, 0x2180, 0xC1A4, 0x11A4};

constexpr super_operations romfs_sops = {
    .read_inode = romfs_read_inode,
    .statfs = romfs_statfs,
};

file_system_type romfs_fs_type = {"romfs", FSTYPE_REQUIRES_DEV, romfs_read_super, nullptr, nullptr, {}};

}  // namespace

// Accepts an image only after its two signature words, its size and its checksum have passed. Each
// failure returns null and first releases the buffer or inode held at that point.
extern "C" super_block* romfs_read_super(super_block* sb, void* data, int silent) {
    (void)data;
    dev_t dev = sb->sb_dev;
    // The device's block size is set before the first bread, which asks for blocks of that size.
    set_blocksize(dev, ROMFS_BLOCK);
    sb->sb_blocksize = ROMFS_BLOCK;
    sb->sb_blocksize_bits = 10;
    sb->sb_maxbytes = 0xFFFFFFFF;
    // While this is 0 the range checks in romfs_copyfrom and romfs_strnlen refuse all reads; the
    // real size goes in once the checks have passed.
    romfs_sb(sb)->maxsize = 0;

    buffer_head* bh = bread(dev, 0, ROMFS_BLOCK);
    if (!bh) {
        printk("romfs: unable to read superblock\n");
        return nullptr;
    }
    u32 w[3];
    memcpy(w, bh->b_data, sizeof w);
    u32 size = be32_to_cpu(w[2]);
    if (be32_to_cpu(w[0]) != ROMFS_WORD0 || be32_to_cpu(w[1]) != ROMFS_WORD1 || size < 16) {
        if (!silent) printk("VFS: Can't find a romfs filesystem on dev %s.\n", kdevname(dev));
        brelse(bh);
        return nullptr;
    }
    // The big-endian words of the first 512 bytes, or of the whole of a smaller image, must add up
    // to zero.
    if (romfs_checksum(bh->b_data, size < 512 ? int(size) : 512)) {
        printk("romfs: bad initial checksum on dev %s.\n", kdevname(dev));
        brelse(bh);
        return nullptr;
    }
    sb->sb_magic = ROMFS_MAGIC;
    // Must come before iget below, because romfs_read_inode reads the root header within this
    // limit.
    romfs_sb(sb)->maxsize = size;
    sb->sb_flags |= SB_RDONLY;
    u32 name = 0;
    while (name < ROMFS_MAXFN && bh->b_data[16 + name]) name++;
    // The root header follows the volume name at the next 16-byte boundary: a name of 5 ends, with
    // its zero, at 22, so the root is at 32.
    u32 root = romfs_round16(16 + name + 1);
    brelse(bh);

    sb->sb_op = &romfs_sops;
    inode* r = iget(sb, root);
    if (!r) return nullptr;
    // A root that is no directory (or no header at all) cannot be walked.
    if (!S_ISDIR(r->i_mode)) {
        printk("romfs: no root directory on dev %s.\n", kdevname(dev));
        iput(r);
        return nullptr;
    }
    sb->sb_root = d_alloc_root(r);
    if (!sb->sb_root) {
        iput(r);
        return nullptr;
    }
    return sb;
}

extern "C" int romfs_statfs(super_block* sb, statfs* buf) {
    memset(buf, 0, sizeof *buf);
    buf->f_type = ROMFS_MAGIC;
    buf->f_bsize = ROMFS_BLOCK;
    // Rounded up to whole blocks: 1500 bytes make 2 blocks of 1024. The 64-bit sum keeps a size
    // near 4 GB from wrapping.
    buf->f_blocks = u32((u64(romfs_sb(sb)->maxsize) + ROMFS_BLOCK - 1) >> 10);
    buf->f_namelen = ROMFS_MAXFN;
    return 0;
}

// A mode of 0 is the sign of failure. It is set first and replaced only at the end, and
// romfs_lookup and romfs_read_super both test for it and put the inode back.
extern "C" void romfs_read_inode(inode* i) {
    u32 at = i->i_ino & ~15u;
    romfs_header h;
    i->i_mode = 0;
    // Follows hard links until a header of another type is found. Up to 32 links are allowed; the
    // limit ends a chain that runs in a circle.
    for (int hops = 0;; hops++) {
        if (hops > max_link_hops || !romfs_read_header(i, at, &h)) {
            printk("romfs: read error for inode 0x%x\n", at);
            return;
        }
        if ((h.next & ROMFS_TYPE) != ROMFS_HARDLINK) break;
        at = h.spec & ~15u;
    }
    i->i_nlink = 1;
    i->i_size = h.size;
    i->i_atime = i->i_mtime = i->i_ctime = 0;
    i->i_uid = 0;
    i->i_gid = 0;

    int name = romfs_strnlen(i, at + 16, ROMFS_MAXFN);
    // The file's data starts after the header and name, rounded up to 16: a name of 20 gives 16 +
    // 20 + 1 = 37, so 48. The data is then 48 bytes past the header.
    u32 meta = name >= 0 ? romfs_round16(16 + u32(name) + 1) : 0;
    romfs_i(i)->metasize = meta;
    romfs_i(i)->dataoffset = meta + at;

    u32 type = h.next & ROMFS_TYPE;
    u16 mode = type_mode[type];
    u16 exec = (h.next & ROMFS_EXEC) ? 0111 : 0;
    switch (type) {
    case ROMFS_DIRECTORY:
        // A directory has no data of its own, so its size is that of its header and name in place
        // of h.size.
        i->i_size = meta;
        i->i_ops = &romfs_dir_inode_operations;
        i->i_fops = &romfs_dir_operations;
        i->i_mode = mode | exec;
        break;
    case ROMFS_REGULAR:
        i->i_fops = &generic_ro_fops;
        i->i_mapping->a_ops = &romfs_aops;
        i->i_mode = mode | exec;
        break;
    // The link's text is file data in the image and is read through romfs_readpage like that of a
    // regular file.
    case ROMFS_SYMLINK:
        i->i_ops = &page_symlink_inode_operations;
        i->i_mapping->a_ops = &romfs_aops;
        i->i_mode = mode;
        break;
    default:
        // For a device, spec holds the major number in its upper half and the minor in its lower;
        // they are packed into 16 bits, so 0x00080001 becomes 0x0801.
        init_special_inode(i, mode, int(((h.spec >> 16) << 8 | h.spec) & 0xffff));
        break;
    }
}

extern "C" int __init init_romfs_fs() { return register_filesystem(&romfs_fs_type); }
extern "C" void exit_romfs_fs() { unregister_filesystem(&romfs_fs_type); }
