// minix: inodes read from and written to the inode table, the operations each file type gets,
// and the page operations of files, directories and links.
#include <tavek/minix_fs.h>
#include <tavek/attr.h>
#include <tavek/blkdev.h>
#include <tavek/buffer_head.h>
#include <tavek/chrdev.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/kdev_t.h>
#include <tavek/kernel.h>
#include <tavek/namei.h>
#include <tavek/page_io.h>
#include <tavek/pagemap.h>
#include <tavek/read_write.h>
#include <tavek/string.h>
#include <tavek/user.h>
#include <tavek/writeback.h>

namespace {

// For these two types the first zone slot holds a device number, not a zone.
bool special(u32 mode) { return S_ISCHR(mode) || S_ISBLK(mode); }

template <typename Raw>
Raw* locate(super_block* sb, u32 ino, buffer_head** bh) {
    // The two raw layouts are told apart by size, so their sizes must differ. if constexpr is
    // needed because the branch not taken returns a pointer of another type and would not compile.
    if constexpr (sizeof(Raw) == sizeof(minix_inode)) return minix_V1_raw_inode(sb, ino, bh);
    else return minix_V2_raw_inode(sb, ino, bh);
}

template <typename Raw>
auto* zones_of(inode* i) {
    if constexpr (sizeof(Raw) == sizeof(minix_inode)) return minix_i(i)->u.i1_data;
    else return minix_i(i)->u.i2_data;
}

template <typename Raw>
void read_raw(inode* i) {
    constexpr bool v1 = sizeof(Raw) == sizeof(minix_inode);
    buffer_head* bh;
    Raw* raw = locate<Raw>(i->i_sb, i->i_ino, &bh);
    if (!raw) {
        make_bad_inode(i);
        return;
    }
    // An inode with no links that an entry still names is damage: its last iput would free
    // it under the entry, even on a read-only mount.
    if (!raw->i_nlinks) {
        printk("minix: inode %lu has no links\n", (unsigned long)i->i_ino);
        brelse(bh);
        make_bad_inode(i);
        return;
    }
    i->i_mode = raw->i_mode;
    i->i_uid = raw->i_uid;
    i->i_gid = raw->i_gid;
    i->i_nlink = raw->i_nlinks;
    i->i_size = raw->i_size;
    if constexpr (v1) {
        i->i_mtime = i->i_atime = i->i_ctime = raw->i_time;
    } else {
        i->i_mtime = raw->i_mtime;
        i->i_atime = raw->i_atime;
        i->i_ctime = raw->i_ctime;
    }
    i->i_blocks = i->i_blksize = 0;
    auto* zones = zones_of<Raw>(i);
    for (unsigned k = 0; k < sizeof raw->i_zone / sizeof raw->i_zone[0]; ++k) zones[k] = raw->i_zone[k];
    // Runs after i_mode is set, because the choice of operations depends on it. The first zone
    // slot is passed as device number and is used just for the special types.
    minix_set_inode(i, int(raw->i_zone[0]));
    brelse(bh);
}

// Without this, the 16-bit cast in update_raw would turn user 70000 into 4464, another user's
// number; ids that don't fit are stored as the overflow id instead.
u32 fs_uid(u32 id) { return id > 65535 ? u32(fs_overflowuid) : id; }
u32 fs_gid(u32 id) { return id > 65535 ? u32(fs_overflowgid) : id; }

template <typename Raw>
buffer_head* update_raw(inode* i) {
    constexpr bool v1 = sizeof(Raw) == sizeof(minix_inode);
    buffer_head* bh;
    Raw* raw = locate<Raw>(i->i_sb, i->i_ino, &bh);
    if (!raw) return nullptr;
    raw->i_mode = i->i_mode;
    raw->i_uid = u16(fs_uid(i->i_uid));
    raw->i_gid = fs_gid(i->i_gid);  // V1 keeps the low 8 bits
    raw->i_nlinks = i->i_nlink;
    raw->i_size = u32(i->i_size);
    if constexpr (v1) {
        raw->i_time = u32(i->i_mtime);
    } else {
        raw->i_mtime = u32(i->i_mtime);
        raw->i_atime = u32(i->i_atime);
        raw->i_ctime = u32(i->i_ctime);
    }
    auto* zones = zones_of<Raw>(i);
    if (special(i->i_mode)) raw->i_zone[0] = i->i_rdev;  // V1 keeps 16 bits
    else
        for (unsigned k = 0; k < sizeof raw->i_zone / sizeof raw->i_zone[0]; ++k) raw->i_zone[k] = zones[k];
    mark_buffer_dirty(bh);
    return bh;
}

buffer_head* update_inode(inode* i) {
    return minix_sb(i->i_sb)->s_version == MINIX_V1 ? update_raw<minix_inode>(i) : update_raw<minix2_inode>(i);
}

// These wrappers give the generic page code minix_get_block, which is how it finds a file's
// blocks. The file argument is ignored, so dir.cpp can pass null for it.
int minix_readpage(file*, page* p) { return block_read_full_page(p, minix_get_block); }
int minix_writepage(page* p) { return block_write_full_page(p, minix_get_block); }
int minix_prepare_write(file*, page* p, unsigned from, unsigned to) {
    return block_prepare_write(p, from, to, minix_get_block);
}
int minix_bmap(address_space* mapping, long block) { return generic_block_bmap(mapping, block, minix_get_block); }

}  // namespace

extern "C" void minix_read_inode(inode* i) {
    if (minix_sb(i->i_sb)->s_version == MINIX_V1) read_raw<minix_inode>(i);
    else read_raw<minix2_inode>(i);
}

// i_mode must be set before the call. Regular files, directories and links share minix_aops, since
// the contents of all three lie in the zone tree; rdev matters for the remaining types.
extern "C" void minix_set_inode(inode* i, int rdev) {
    if (S_ISREG(i->i_mode)) {
        i->i_ops = &minix_file_inode_operations;
        i->i_fops = &minix_file_operations;
        i->i_mapping->a_ops = &minix_aops;
    } else if (S_ISDIR(i->i_mode)) {
        i->i_ops = &minix_dir_inode_operations;
        i->i_fops = &minix_dir_operations;
        i->i_mapping->a_ops = &minix_aops;
    } else if (S_ISLNK(i->i_mode)) {
        i->i_ops = &page_symlink_inode_operations;
        i->i_mapping->a_ops = &minix_aops;
    } else {
        init_special_inode(i, i->i_mode, rdev);
    }
}

// Leaves the inode in a dirty buffer and does not wait for the disk; minix_sync_inode is the one
// that does.
extern "C" void minix_write_inode(inode* i, int) { brelse(update_inode(i)); }

extern "C" int minix_sync_inode(inode* i) {
    buffer_head* bh = update_inode(i);
    if (!bh) return -1;
    int err = 0;
    if (buffer_dirty(bh)) {
        ll_rw_block(WRITE, 1, &bh);
        wait_on_buffer(bh);
        // ll_rw_block reports no result itself. A buffer that is not up to date after the wait is
        // the sign that the write failed.
        if (!buffer_uptodate(bh)) {
            printk("IO error syncing minix inode [%s:%08lx]\n", kdevname(i->i_dev), (unsigned long)i->i_ino);
            err = -1;
        }
    }
    brelse(bh);
    return err;
}

extern "C" int minix_sync_file(file*, dentry* d, int datasync) {
    inode* i = d->d_inode;
    // The file's buffers go first and the inode after them, so that a synced inode does not point
    // to blocks still unwritten. The indirect blocks changed in itree.cpp are among them, through
    // buffer_insert_inode_queue.
    int err = fsync_buffers_list(&i->i_dirty_buffers);
    err |= fsync_buffers_list(&i->i_dirty_data_buffers);
    if (!(i->i_state & INODE_DIRTY)) return err;
    // A datasync may skip the inode when nothing needed to reach the data has changed in it, such
    // as when only times differ.
    if (datasync && !(i->i_state & INODE_DIRTY_DATASYNC)) return err;
    err |= minix_sync_inode(i);
    // Error codes were or-ed together above, so their exact value means nothing here and is
    // replaced by one code.
    return err ? -EIO : 0;
}

extern "C" void minix_delete_inode(inode* i) {
    // With size 0, minix_truncate gives back every zone it can reach. It must run before
    // minix_free_inode, which clears the in-memory inode and releases its number.
    i->i_size = 0;
    minix_truncate(i);
    minix_free_inode(i);
}

constexpr file_operations minix_file_operations = {
    .llseek = generic_file_llseek,
    .read = generic_file_read,
    .write = generic_file_write,
    .mmap = generic_file_mmap,
    .open = generic_file_open,
    .fsync = minix_sync_file,
};

constexpr inode_operations minix_file_inode_operations = {
    .truncate = minix_truncate,
};

// Directories go through this table too: dir.cpp calls readpage, prepare_write and commit_write
// from it.
constexpr address_space_operations minix_aops = {
    .writepage = minix_writepage,
    .readpage = minix_readpage,
    .sync_page = block_sync_page,
    .prepare_write = minix_prepare_write,
    .commit_write = generic_commit_write,
    .bmap = minix_bmap,
};
