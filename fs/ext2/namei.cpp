// The name operations of ext2 directories: lookup, create, mknod, symlink, link, mkdir,
// unlink, rmdir and rename, with their link-count bookkeeping.
#include "ext2.h"
#include <tavek/pagemap.h>
#include <tavek/namei.h>
#include <tavek/dcache.h>
#include <tavek/chrdev.h>
#include <tavek/time.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Carries out the name operations on ext2 directories, which the VFS reaches through the table at
// the end. Creating calls make the inode first and then enter its name, undoing the link count and
// the reference if that fails. A link count goes up before the new entry is written and down after
// the old one is gone, so a stop in between leaves a count too high rather than too low.
constexpr u32 S_IRWXUGO = 0777;

void inc_count(inode* i) {
    i->i_nlink++;
    mark_inode_dirty(i);
}

void dec_count(inode* i) {
    i->i_nlink--;
    mark_inode_dirty(i);
}

// Takes over the caller's reference: the dentry gets it on success, and failure puts it after
// dropping one link. For a new inode that was the last link, so iput deletes it.
int add_nondir(dentry* d, inode* i) {
    int error = ext2_add_entry(d, i);
    if (!error) {
        d_instantiate(d, i);
        return 0;
    }
    dec_count(i);
    iput(i);
    return error;
}

dentry* ext2_lookup(inode* dir, dentry* d) {
    if (d->d_name.len > EXT2_NAME_LEN) return ERR_PTR<dentry>(-ENAMETOOLONG);
    u32 ino = ext2_lookup_ino(dir, d);
    inode* i = nullptr;
    if (ino) {
        i = iget(dir->i_sb, ino);
        if (!i) return ERR_PTR<dentry>(-EACCES);
    }
    // A name that was not found is entered too, with a null inode, so that the cache can answer
    // for its absence.
    d_add(d, i);
    return nullptr;
}

int ext2_create(inode* dir, dentry* d, int mode) {
    inode* i = ext2_new_inode(dir, mode);
    if (IS_ERR(i)) return int(PTR_ERR(i));
    ext2_set_inode_ops(i);
    mark_inode_dirty(i);
    return add_nondir(d, i);
}

int ext2_mknod(inode* dir, dentry* d, int mode, int rdev) {
    inode* i = ext2_new_inode(dir, mode);
    if (IS_ERR(i)) return int(PTR_ERR(i));
    init_special_inode(i, u32(mode), rdev);
    mark_inode_dirty(i);
    return add_nondir(d, i);
}

int ext2_symlink(inode* dir, dentry* d, const char* target) {
    unsigned length = strlen(target) + 1;
    if (length > dir->i_sb->sb_blocksize) return -ENAMETOOLONG;
    inode* i = ext2_new_inode(dir, S_IFLNK | S_IRWXUGO);
    if (IS_ERR(i)) return int(PTR_ERR(i));
    // The length counts the terminating zero. With 15 pointers of 4 bytes, a target of up to 59
    // characters fits in the inode; i_size leaves the zero out.
    if (length > sizeof(EXT2_I(i)->i_data)) {
        i->i_ops = &page_symlink_inode_operations;
        i->i_mapping->a_ops = &ext2_aops;
        int error = block_symlink(i, target, int(length));
        if (error) {
            dec_count(i);
            iput(i);
            return error;
        }
    } else {
        i->i_ops = &ext2_fast_symlink_inode_operations;
        memcpy(EXT2_I(i)->i_data, target, length);
        i->i_size = length - 1;
    }
    mark_inode_dirty(i);
    return add_nondir(d, i);
}

int ext2_link(dentry* old, inode* dir, dentry* d) {
    inode* i = old->d_inode;
    if (S_ISDIR(i->i_mode)) return -EPERM;
    if (i->i_nlink >= EXT2_LINK_MAX) return -EMLINK;
    i->i_ctime = xtime.tv_sec;
    inc_count(i);
    // The new dentry needs its own reference, which add_nondir uses up whether it succeeds or
    // fails.
    __atomic_add_fetch(&i->i_count, 1, __ATOMIC_SEQ_CST);
    return add_nondir(d, i);
}

int ext2_mkdir(inode* dir, dentry* d, int mode) {
    if (dir->i_nlink >= EXT2_LINK_MAX) return -EMLINK;
    // Counts the ".." of the child, ahead of its creation. The child itself gets a second link
    // below for its own ".", which is why out_fail drops two.
    inc_count(dir);
    inode* i = ext2_new_inode(dir, int(S_IFDIR | u32(mode)));
    int error = int(PTR_ERR(i));
    if (IS_ERR(i)) goto out_dir;
    ext2_set_inode_ops(i);
    inc_count(i);
    error = ext2_init_dir_chunk(i, dir);
    if (error) goto out_fail;
    error = ext2_add_entry(d, i);
    if (error) goto out_fail;
    d_instantiate(d, i);
    return 0;
out_fail:
    dec_count(i);
    dec_count(i);
    iput(i);
out_dir:
    dec_count(dir);
    return error;
}

int ext2_unlink(inode* dir, dentry* d) {
    inode* i = d->d_inode;
    page* p;
    ext2_dir_entry* de = ext2_find_entry(dir, d, &p);
    if (!de) return -ENOENT;
    int error = ext2_delete_entry(de, p);
    if (error) return error;
    i->i_ctime = dir->i_ctime;
    dec_count(i);
    return 0;
}

int ext2_rmdir(inode* dir, dentry* d) {
    inode* i = d->d_inode;
    if (!ext2_empty_dir(i)) return -ENOTEMPTY;
    int error = ext2_unlink(dir, d);
    if (!error) {
        // ext2_unlink dropped the link of the name. The directory's own "." and the parent's link
        // from ".." go here.
        i->i_size = 0;
        dec_count(i);
        dec_count(dir);
    }
    return error;
}

int ext2_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry) {
    inode* old_inode = old_dentry->d_inode;
    inode* new_inode = new_dentry->d_inode;
    page* dir_page = nullptr;
    ext2_dir_entry* dir_de = nullptr;
    page* old_page;
    int error = -ENOENT;
    ext2_dir_entry* old_de = ext2_find_entry(old_dir, old_dentry, &old_page);
    if (!old_de) return error;
    // From here on a non-null dir_de means that a directory is being moved, whose ".." has to
    // change and whose parents' counts may too.
    if (S_ISDIR(old_inode->i_mode)) {
        error = -EIO;
        dir_de = ext2_dotdot_entry(old_inode, &dir_page);
        if (!dir_de) goto out_old;
    }
    if (new_inode) {
        error = -ENOTEMPTY;
        if (dir_de && !ext2_empty_dir(new_inode)) goto out_dir;
        error = -ENOENT;
        page* new_page;
        ext2_dir_entry* new_de = ext2_find_entry(new_dir, new_dentry, &new_page);
        if (!new_de) goto out_dir;
        // The inode has two names until the old entry is deleted, and the count covers both.
        inc_count(old_inode);
        error = ext2_relink_entry(new_dir, new_de, new_page, old_inode);
        if (error) {
            dec_count(old_inode);
            goto out_dir;
        }
        new_inode->i_ctime = xtime.tv_sec;
        // A replaced directory loses its "." as well as its name. The count of new_dir stays,
        // since one child's ".." takes the place of another's.
        if (dir_de) new_inode->i_nlink--;
        dec_count(new_inode);
    } else {
        if (dir_de) {
            error = -EMLINK;
            if (new_dir->i_nlink >= EXT2_LINK_MAX) goto out_dir;
        }
        inc_count(old_inode);
        error = ext2_add_entry(new_dentry, old_inode);
        if (error) {
            dec_count(old_inode);
            goto out_dir;
        }
        if (dir_de) inc_count(new_dir);
    }
    ext2_delete_entry(old_de, old_page);
    dec_count(old_inode);
    if (dir_de) {
        // The ".." entry names the new parent before the old parent loses its link. Within one
        // directory and without a replaced target, the earlier increment and this decrement cancel
        // out.
        ext2_relink_entry(old_inode, dir_de, dir_page, new_dir);
        dec_count(old_dir);
    }
    return 0;
out_dir:
    if (dir_de) ext2_put_page(dir_page);
out_old:
    ext2_put_page(old_page);
    return error;
}

}  // namespace

constinit const inode_operations ext2_dir_inode_operations = {
    .create = ext2_create,
    .lookup = ext2_lookup,
    .link = ext2_link,
    .unlink = ext2_unlink,
    .symlink = ext2_symlink,
    .mkdir = ext2_mkdir,
    .rmdir = ext2_rmdir,
    .mknod = ext2_mknod,
    .rename = ext2_rename,
};
