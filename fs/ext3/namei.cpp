// The name operations of ext3 directories, each inside one handle with the credits it needs.
#include "ext3.h"
#include <tavek/buffer_head.h>
#include <tavek/pagemap.h>
#include <tavek/namei.h>
#include <tavek/dcache.h>
#include <tavek/chrdev.h>
#include <tavek/time.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>

namespace {

// Creates, finds, links, renames and removes directory entries. An operation that changes
// something opens a handle with start_for, does its work and ends with stop, so its entry, inode
// and link-count updates reach the log as one unit. Names go in or out through ext3_add_entry and
// ext3_delete_entry, and link counts follow the names. A new inode that gets no name loses its
// link and is put, while one that loses its last link goes on the orphan list, because it may
// still be open.
constexpr u32 S_IRWXUGO = 0777;

// Either directory being synchronous makes the whole handle synchronous; only rename passes a
// second one. The error pointer is ruled out first, since it has no flags to set.
handle* start_for(inode* dir, int credits, inode* other_dir = nullptr) {
    handle* h = ext3_journal_start(dir, credits);
    if (!IS_ERR(h) && (ext3_inode_is_sync(dir) || (other_dir && ext3_inode_is_sync(other_dir))))
        ext3_journal_set_sync(h);
    return h;
}

int stop(const char* where, inode* dir, handle* h, int err) {
    int rc = __ext3_journal_stop(where, dir->i_sb, h);
    return err ? err : rc;
}

// Uses up the caller's reference to i: on success the dentry takes it over, on failure iput drops
// it. The link is taken back before that iput, so the unnamed inode can be freed.
int add_nondir(handle* h, dentry* d, inode* i) {
    int err = ext3_add_entry(h, d, i);
    if (!err) {
        d_instantiate(d, i);
        return 0;
    }
    i->i_nlink--;
    ext3_dirty_inode_record(h, i);
    iput(i);
    return err;
}

// A name that is not found is no error: d is added without an inode, as a negative entry, and null
// tells the caller to use d itself.
dentry* ext3_lookup(inode* dir, dentry* d) {
    if (d->d_name.len > EXT2_NAME_LEN) return ERR_PTR<dentry>(-ENAMETOOLONG);
    ext2_dir_entry* de;
    buffer_head* bh = ext3_find_entry(d, &de);
    inode* i = nullptr;
    if (bh) {
        // Copied out before brelse, because de points into the buffer.
        u32 ino = le32_to_cpu(de->inode);
        brelse(bh);
        i = iget(dir->i_sb, ino);
        if (!i) return ERR_PTR<dentry>(-EACCES);
    }
    d_add(d, i);
    return nullptr;
}

int ext3_create(inode* dir, dentry* d, int mode) {
    handle* h = start_for(dir, EXT3_CREATE_CREDITS);
    if (IS_ERR(h)) return int(PTR_ERR(h));
    inode* i = ext3_new_inode(h, dir, mode);
    // Means something only when i is an error pointer; otherwise add_nondir's result replaces it.
    int err = int(PTR_ERR(i));
    if (!IS_ERR(i)) {
        ext3_set_inode_ops(i);
        ext3_dirty_inode_record(h, i);
        err = add_nondir(h, d, i);
    }
    return stop("ext3_create", dir, h, err);
}

int ext3_mknod(inode* dir, dentry* d, int mode, int rdev) {
    handle* h = start_for(dir, EXT3_CREATE_CREDITS);
    if (IS_ERR(h)) return int(PTR_ERR(h));
    inode* i = ext3_new_inode(h, dir, mode);
    int err = int(PTR_ERR(i));
    if (!IS_ERR(i)) {
        init_special_inode(i, u32(mode), rdev);
        ext3_dirty_inode_record(h, i);
        err = add_nondir(h, d, i);
    }
    return stop("ext3_mknod", dir, h, err);
}

int ext3_mkdir(inode* dir, dentry* d, int mode) {
    // The child's ".." will add a link to dir, so a full count is refused before a handle is
    // opened.
    if (dir->i_nlink >= EXT2_LINK_MAX) return -EMLINK;
    handle* h = start_for(dir, EXT3_CREATE_CREDITS);
    if (IS_ERR(h)) return int(PTR_ERR(h));
    super_block* sb = dir->i_sb;
    inode* i = ext3_new_inode(h, dir, int(S_IFDIR | u32(mode)));
    int err = int(PTR_ERR(i));
    if (IS_ERR(i)) return stop("ext3_mkdir", dir, h, err);
    ext3_set_inode_ops(i);
    i->i_size = EXT3_I(i)->i_disksize = sb->sb_blocksize;
    i->i_blocks = 0;
    buffer_head* bh = ext3_read_block(h, i, 0, 1, &err);
    if (!bh) {
        i->i_nlink--;
        ext3_dirty_inode_record(h, i);
        iput(i);
        return stop("ext3_mkdir", dir, h, err);
    }
    // The journal must have the buffer before its contents change. A failure stays in h_error and
    // comes back from stop.
    __ext3_journal_get_write_access("ext3_mkdir", h, bh);
    auto* de = reinterpret_cast<ext2_dir_entry*>(bh->b_data);
    de->inode = cpu_to_le32(u32(i->i_ino));
    de->name_len = 1;
    de->rec_len = cpu_to_le16(u16(ext2_dir_rec_len(1)));
    memcpy(de->name, ".", 2);
    de->file_type = ext3_has_filetype(sb) ? EXT2_FT_DIR : 0;
    auto* dd = reinterpret_cast<ext2_dir_entry*>(bh->b_data + ext2_dir_rec_len(1));
    dd->inode = cpu_to_le32(u32(dir->i_ino));
    // The ".." record takes the rest of the block, so the two records cover it exactly: with
    // 1024-byte blocks, 12 bytes for "." leave 1012.
    dd->rec_len = cpu_to_le16(u16(sb->sb_blocksize - ext2_dir_rec_len(1)));
    dd->name_len = 2;
    memcpy(dd->name, "..", 3);
    dd->file_type = ext3_has_filetype(sb) ? EXT2_FT_DIR : 0;
    // One link for the name in the parent and one for the directory's own ".".
    i->i_nlink = 2;
    __ext3_journal_dirty_metadata("ext3_mkdir", h, bh);
    brelse(bh);
    // The setgid bit is inherited from the parent: mode 0755 under a setgid directory gives 02755.
    i->i_mode = u16(S_IFDIR | (u32(mode) & (S_IRWXUGO | S_ISVTX)) | (dir->i_mode & S_ISGID));
    ext3_dirty_inode_record(h, i);
    err = ext3_add_entry(h, d, i);
    if (err) {
        // Set to 0 rather than lowered by one, as 2 - 1 would leave a link and keep the nameless
        // directory alive.
        i->i_nlink = 0;
        ext3_dirty_inode_record(h, i);
        iput(i);
        return stop("ext3_mkdir", dir, h, err);
    }
    dir->i_nlink++;
    EXT3_I(dir)->i_flags &= ~EXT2_BTREE_FL;
    ext3_dirty_inode_record(h, dir);
    d_instantiate(d, i);
    return stop("ext3_mkdir", dir, h, 0);
}

int ext3_symlink(inode* dir, dentry* d, const char* target) {
    // Counts the terminating zero. With a 60-byte i_data, a target of 59 characters is stored in
    // the inode and one of 60 goes to a data block.
    unsigned length = strlen(target) + 1;
    if (length > dir->i_sb->sb_blocksize) return -ENAMETOOLONG;
    handle* h = start_for(dir, EXT3_SYMLINK_CREDITS);
    if (IS_ERR(h)) return int(PTR_ERR(h));
    inode* i = ext3_new_inode(h, dir, S_IFLNK | S_IRWXUGO);
    int err = int(PTR_ERR(i));
    if (IS_ERR(i)) return stop("ext3_symlink", dir, h, err);
    if (length > sizeof(EXT3_I(i)->i_data)) {
        i->i_ops = &page_symlink_inode_operations;
        // Needed before block_symlink, which writes the target through the mapping's operations.
        i->i_mapping->a_ops = &ext3_aops;
        err = block_symlink(i, target, int(length));
        if (err) {
            i->i_nlink--;
            ext3_dirty_inode_record(h, i);
            iput(i);
            return stop("ext3_symlink", dir, h, err);
        }
    } else {
        i->i_ops = &ext3_fast_symlink_inode_operations;
        memcpy(EXT3_I(i)->i_data, target, length);
        i->i_size = length - 1;
    }
    // Copied only now, since both branches settle i_size first.
    EXT3_I(i)->i_disksize = i->i_size;
    ext3_dirty_inode_record(h, i);
    err = add_nondir(h, d, i);
    return stop("ext3_symlink", dir, h, err);
}

int ext3_link(dentry* old, inode* dir, dentry* d) {
    inode* i = old->d_inode;
    if (S_ISDIR(i->i_mode)) return -EPERM;
    if (i->i_nlink >= EXT2_LINK_MAX) return -EMLINK;
    handle* h = start_for(dir, EXT3_LINK_CREDITS);
    if (IS_ERR(h)) return int(PTR_ERR(h));
    i->i_ctime = xtime.tv_sec;
    i->i_nlink++;
    // This reference belongs to the new dentry; if the entry cannot be added, iput gives it back.
    __atomic_add_fetch(&i->i_count, 1, __ATOMIC_SEQ_CST);
    int err = ext3_add_entry(h, d, i);
    if (!err) {
        ext3_dirty_inode_record(h, i);
        d_instantiate(d, i);
    } else {
        i->i_nlink--;
        iput(i);
    }
    return stop("ext3_link", dir, h, err);
}

int ext3_unlink(inode* dir, dentry* d) {
    handle* h = start_for(dir, EXT3_DELETE_CREDITS);
    if (IS_ERR(h)) return int(PTR_ERR(h));
    inode* i = d->d_inode;
    ext2_dir_entry* de;
    buffer_head* bh = ext3_find_entry(d, &de);
    int err = -ENOENT;
    if (!bh) return stop("ext3_unlink", dir, h, err);
    // The entry on disk names another inode than the dentry does, so nothing is removed.
    err = -EIO;
    if (le32_to_cpu(de->inode) != i->i_ino) {
        brelse(bh);
        return stop("ext3_unlink", dir, h, err);
    }
    if (!i->i_nlink) {
        ext3_report_warning(i->i_sb, "ext3_unlink", "Deleting nonexistent file (%lu), %d", (unsigned long)i->i_ino,
                            int(i->i_nlink));
        // Raised to 1 so that the decrement below ends at 0 and the inode still reaches the orphan
        // list.
        i->i_nlink = 1;
    }
    err = ext3_delete_entry(h, dir, de, bh);
    brelse(bh);
    if (err) return stop("ext3_unlink", dir, h, err);
    dir->i_ctime = dir->i_mtime = xtime.tv_sec;
    EXT3_I(dir)->i_flags &= ~EXT2_BTREE_FL;
    ext3_dirty_inode_record(h, dir);
    i->i_nlink--;
    // The inode may still be open, so its blocks go later; the chain lets the next mount finish
    // the job after a crash.
    if (!i->i_nlink) ext3_orphan_add(h, i);
    i->i_ctime = dir->i_ctime;
    ext3_dirty_inode_record(h, i);
    return stop("ext3_unlink", dir, h, 0);
}

int ext3_rmdir(inode* dir, dentry* d) {
    handle* h = start_for(dir, EXT3_DELETE_CREDITS);
    if (IS_ERR(h)) return int(PTR_ERR(h));
    inode* i = d->d_inode;
    ext2_dir_entry* de;
    buffer_head* bh = ext3_find_entry(d, &de);
    int err = -ENOENT;
    if (!bh) return stop("ext3_rmdir", dir, h, err);
    err = -EIO;
    if (le32_to_cpu(de->inode) != i->i_ino) goto out;
    err = -ENOTEMPTY;
    if (!ext3_empty_dir(i)) goto out;
    err = ext3_delete_entry(h, dir, de, bh);
    if (err) goto out;
    if (i->i_nlink != 2)
        ext3_report_warning(i->i_sb, "ext3_rmdir", "empty directory has nlink!=2 (%d)", int(i->i_nlink));
    i->i_version = ++event;
    // The name and "." go together, hence 0 at once; the parent loses the link held by the child's
    // "..".
    i->i_nlink = 0;
    i->i_size = 0;
    ext3_orphan_add(h, i);
    dir->i_nlink--;
    i->i_ctime = dir->i_ctime = dir->i_mtime = xtime.tv_sec;
    ext3_dirty_inode_record(h, i);
    EXT3_I(dir)->i_flags &= ~EXT2_BTREE_FL;
    ext3_dirty_inode_record(h, dir);
out:
    brelse(bh);
    return stop("ext3_rmdir", dir, h, err);
}

// The new name is written before the old one is removed, and the checks that can refuse the rename
// come before either change.
int ext3_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry) {
    handle* h = start_for(old_dir, EXT3_RENAME_CREDITS, new_dir);
    if (IS_ERR(h)) return int(PTR_ERR(h));
    super_block* sb = old_dir->i_sb;
    inode* old_inode = old_dentry->d_inode;
    inode* new_inode = new_dentry->d_inode;
    buffer_head* dir_bh = nullptr;
    buffer_head* new_bh = nullptr;
    ext2_dir_entry* new_de = nullptr;
    ext2_dir_entry* dotdot = nullptr;
    ext2_dir_entry* old_de;
    int err = -ENOENT;
    buffer_head* old_bh = ext3_find_entry(old_dentry, &old_de);
    if (!old_bh || le32_to_cpu(old_de->inode) != old_inode->i_ino) goto end;
    new_bh = ext3_find_entry(new_dentry, &new_de);
    if (new_bh && !new_inode) {
        brelse(new_bh);
        new_bh = nullptr;
    }
    if (S_ISDIR(old_inode->i_mode)) {
        if (new_inode) {
            err = -ENOTEMPTY;
            if (!ext3_empty_dir(new_inode)) goto end;
        }
        err = -EIO;
        dir_bh = ext3_read_block(h, old_inode, 0, 0, &err);
        if (!dir_bh) {
            err = -EIO;
            goto end;
        }
        dotdot = reinterpret_cast<ext2_dir_entry*>(dir_bh->b_data + le16_to_cpu(
                     reinterpret_cast<ext2_dir_entry*>(dir_bh->b_data)->rec_len));
        // The length is tested before dotdot is read, so a bad first record cannot send the read
        // past the block. The ".." entry must also still name old_dir.
        if (le16_to_cpu(reinterpret_cast<ext2_dir_entry*>(dir_bh->b_data)->rec_len) >= sb->sb_blocksize - 12 ||
            le32_to_cpu(dotdot->inode) != old_dir->i_ino) {
            err = -EIO;
            goto end;
        }
        err = -EMLINK;
        // A replaced directory gives its link on new_dir back, and a move within one directory
        // adds none, so only the remaining case can overflow the count.
        if (!new_inode && new_dir != old_dir && new_dir->i_nlink >= EXT2_LINK_MAX) goto end;
    }
    if (!new_bh) {
        err = ext3_add_entry(h, new_dentry, old_inode);
        if (err) goto end;
    } else {
        __ext3_journal_get_write_access("ext3_rename", h, new_bh);
        // An existing target keeps its entry and only changes its inode number, so no room is
        // needed in the directory.
        new_de->inode = cpu_to_le32(u32(old_inode->i_ino));
        if (ext3_has_filetype(sb)) new_de->file_type = old_de->file_type;
        new_dir->i_version = ++event;
        __ext3_journal_dirty_metadata("ext3_rename", h, new_bh);
        brelse(new_bh);
        // Cleared so that the release at the end does not drop the buffer twice.
        new_bh = nullptr;
    }
    old_inode->i_ctime = xtime.tv_sec;
    ext3_dirty_inode_record(h, old_inode);
    // The entry may have moved if the add split its block: look it up again.
    if (le32_to_cpu(old_de->inode) != old_inode->i_ino || old_de->name_len != old_dentry->d_name.len ||
        memcmp(old_de->name, old_dentry->d_name.name, old_de->name_len)) {
        brelse(old_bh);
        old_bh = ext3_find_entry(old_dentry, &old_de);
    }
    if (old_bh) ext3_delete_entry(h, old_dir, old_de, old_bh);
    if (new_inode) {
        new_inode->i_nlink--;
        new_inode->i_ctime = xtime.tv_sec;
    }
    old_dir->i_ctime = old_dir->i_mtime = xtime.tv_sec;
    EXT3_I(old_dir)->i_flags &= ~EXT2_BTREE_FL;
    // Set only when a directory is being renamed. Its ".." moves from old_dir to new_dir, so
    // old_dir loses a link and new_dir gains one; within one directory the two cancel out.
    if (dir_bh) {
        __ext3_journal_get_write_access("ext3_rename", h, dir_bh);
        dotdot->inode = cpu_to_le32(u32(new_dir->i_ino));
        __ext3_journal_dirty_metadata("ext3_rename", h, dir_bh);
        old_dir->i_nlink--;
        if (new_inode) {
            // The replaced directory loses its "." link too: 2 - 1 - 1 = 0. Its own ".." link on
            // new_dir passes to the newcomer, so that count stays.
            new_inode->i_nlink--;
        } else {
            new_dir->i_nlink++;
            EXT3_I(new_dir)->i_flags &= ~EXT2_BTREE_FL;
            ext3_dirty_inode_record(h, new_dir);
        }
    }
    ext3_dirty_inode_record(h, old_dir);
    if (new_inode) {
        ext3_dirty_inode_record(h, new_inode);
        if (!new_inode->i_nlink) ext3_orphan_add(h, new_inode);
    }
    err = 0;
end:
    brelse(dir_bh);
    brelse(old_bh);
    brelse(new_bh);
    return stop("ext3_rename", old_dir, h, err);
}

}  // namespace

constinit const inode_operations ext3_dir_inode_operations = {
    .create = ext3_create,
    .lookup = ext3_lookup,
    .link = ext3_link,
    .unlink = ext3_unlink,
    .symlink = ext3_symlink,
    .mkdir = ext3_mkdir,
    .rmdir = ext3_rmdir,
    .mknod = ext3_mknod,
    .rename = ext3_rename,
};
