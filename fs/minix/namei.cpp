// minix: the name operations of directories and their link-count bookkeeping.
#include <tavek/minix_fs.h>
#include <tavek/attr.h>
#include <tavek/chrdev.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/namei.h>
#include <tavek/pagemap.h>
#include <tavek/string.h>
#include <tavek/time.h>

namespace {

// Links in this file are counted ahead of the entry that needs them and dropped after the entry is
// gone. A failure in between then leaves a count too high, not an inode freed while a name still
// points at it. Error paths undo their own raises.
void inc_count(inode* i) {
    i->i_nlink++;
    mark_inode_dirty(i);
}

// A damaged volume can count fewer links than it holds: stop at 0, so that the inode is
// still freed rather than wrapping to a count that keeps it for ever.
void dec_count(inode* i) {
    if (i->i_nlink) i->i_nlink--;
    mark_inode_dirty(i);
}

// The limit belongs to the volume: minix_read_super copies it from the row its magic matches, 250
// for version 1 and 65530 for version 2.
u32 link_max(inode* i) { return minix_sb(i->i_sb)->s_link_max; }

// The caller brings one counted link and one inode reference for the new name. On success the
// dentry takes over the reference; on failure both are given back here, so callers return the
// result without any cleanup.
int add_nondir(dentry* d, inode* i) {
    int err = minix_add_link(d, i);
    if (!err) {
        d_instantiate(d, i);
        return 0;
    }
    dec_count(i);
    iput(i);
    return err;
}

dentry* minix_lookup(inode* dir, dentry* d) {
    minix_sb_info* s = minix_sb(dir->i_sb);
    if (d->d_name.len > s->s_namelen) return ERR_PTR<dentry>(-ENAMETOOLONG);
    u32 ino = minix_inode_by_name(d);
    inode* i = nullptr;
    if (ino) {
        // An entry naming no inode of the volume is damage, not a file.
        if (ino > s->s_ninodes) {
            printk("minix: directory %lu names inode %u of %u\n", (unsigned long)dir->i_ino, ino, s->s_ninodes);
            return ERR_PTR<dentry>(-EIO);
        }
        i = iget4(dir->i_sb, ino, nullptr, nullptr);
        if (!i) return ERR_PTR<dentry>(-EACCES);
        if (is_bad_inode(i)) {
            iput(i);
            return ERR_PTR<dentry>(-EIO);
        }
    }
    // A missing name is also cached: with a null inode this makes a negative dentry, and the null
    // return below means success, not absence.
    d_add(d, i);
    return nullptr;
}

int minix_mknod(inode* dir, dentry* d, int mode, int rdev) {
    int err;
    inode* i = minix_new_inode(dir, &err);
    if (!i) return err;
    i->i_mode = u16(mode);
    // Each creation path here stores i_mode before this call, which is passed no mode of its own.
    minix_set_inode(i, rdev);
    mark_inode_dirty(i);
    return add_nondir(d, i);
}

int minix_create(inode* dir, dentry* d, int mode) { return minix_mknod(dir, d, mode, 0); }

int minix_symlink(inode* dir, dentry* d, const char* target) {
    // The terminating zero counts: with 1024-byte blocks a target of 1023 characters fits and one
    // of 1024 is refused.
    u32 length = u32(strlen(target)) + 1;
    if (length > dir->i_sb->sb_blocksize) return -ENAMETOOLONG;
    int err;
    inode* i = minix_new_inode(dir, &err);
    if (!i) return err;
    i->i_mode = S_IFLNK | 0777;
    minix_set_inode(i, 0);
    err = block_symlink(i, target, int(length));
    if (err) {
        // No name exists yet, so add_nondir has not taken charge and the new inode's link and
        // reference must be dropped here.
        dec_count(i);
        iput(i);
        return err;
    }
    return add_nondir(d, i);
}

int minix_link(dentry* old, inode* dir, dentry* d) {
    (void)dir;
    inode* i = old->d_inode;
    if (S_ISDIR(i->i_mode)) return -EPERM;
    // Tested before the raise: on a version 1 volume a file with 249 links can gain one more, and
    // one with 250 cannot.
    if (i->i_nlink >= link_max(i)) return -EMLINK;
    i->i_ctime = xtime.tv_sec;
    inc_count(i);
    // The new dentry needs a reference of its own, since the old one keeps using the same inode.
    // add_nondir drops it if the entry cannot be added.
    __atomic_add_fetch(&i->i_count, 1, __ATOMIC_SEQ_CST);
    return add_nondir(d, i);
}

// A directory starts with two links, its name and its own ".", and its ".." adds one to the
// parent. The parent's link is taken first, so every failure after that must give it back.
int minix_mkdir(inode* dir, dentry* d, int mode) {
    if (dir->i_nlink >= link_max(dir)) return -EMLINK;
    inc_count(dir);
    int err;
    inode* i = minix_new_inode(dir, &err);
    if (!i) {
        dec_count(dir);
        return err;
    }
    // The set-group-ID bit (02000) passes from parent to child, so that it carries on down the
    // tree.
    i->i_mode = u16(S_IFDIR | u32(mode) | (dir->i_mode & 02000));
    minix_set_inode(i, 0);
    inc_count(i);
    err = minix_make_empty(i, dir);
    if (!err) err = minix_add_link(d, i);
    if (!err) {
        d_instantiate(d, i);
        return 0;
    }
    // Two drops, for the name and for ".", bring the count to 0 so that the iput frees the inode.
    dec_count(i);
    dec_count(i);
    iput(i);
    dec_count(dir);
    return err;
}

int minix_unlink(inode* dir, dentry* d) {
    inode* i = d->d_inode;
    page* p;
    minix_dir_entry* de = minix_find_entry(d, &p);
    if (!de) return -ENOENT;
    int err = minix_delete_entry(de, p);
    if (err) return err;
    i->i_ctime = dir->i_ctime;
    dec_count(i);
    return 0;
}

// minix_unlink drops the link of the name; the two drops here are for the child's "." and for its
// ".." in the parent. If the unlink fails, no count has changed.
int minix_rmdir(inode* dir, dentry* d) {
    inode* i = d->d_inode;
    if (!minix_empty_dir(i)) return -ENOTEMPTY;
    int err = minix_unlink(dir, d);
    if (!err) {
        dec_count(i);
        dec_count(dir);
    }
    return err;
}

// A non-null dir_de doubles as the mark that a directory is being moved. All checks that can
// refuse the move come before the first change to an entry.
int minix_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry) {
    inode* old_inode = old_dentry->d_inode;
    inode* new_inode = new_dentry->d_inode;
    page* dir_page = nullptr;
    minix_dir_entry* dir_de = nullptr;
    page* old_page;
    int err = -ENOENT;
    minix_dir_entry* old_de = minix_find_entry(old_dentry, &old_page);
    if (!old_de) return err;
    if (S_ISDIR(old_inode->i_mode)) {
        err = -EIO;
        dir_de = minix_dotdot(old_inode, &dir_page);
        if (!dir_de) goto out_old;
    }
    if (new_inode) {
        err = -ENOTEMPTY;
        if (dir_de && !minix_empty_dir(new_inode)) goto out_dir;
        err = -ENOENT;
        page* new_page;
        minix_dir_entry* new_de = minix_find_entry(new_dentry, &new_page);
        if (!new_de) goto out_dir;
        // The inode is briefly counted under both names: a file with 1 link goes to 2 here and
        // returns to 1 once the old entry is removed.
        inc_count(old_inode);
        minix_set_link(new_de, new_page, old_inode);
        new_inode->i_ctime = xtime.tv_sec;
        // A replaced directory loses two links, its name and its ".". new_dir's count stays as it
        // is, because the moved directory's ".." takes the place of the replaced one's.
        if (dir_de && new_inode->i_nlink) new_inode->i_nlink--;
        dec_count(new_inode);
    } else {
        if (dir_de) {
            err = -EMLINK;
            if (new_dir->i_nlink >= link_max(new_dir)) goto out_dir;
        }
        inc_count(old_inode);
        err = minix_add_link(new_dentry, old_inode);
        if (err) {
            dec_count(old_inode);
            goto out_dir;
        }
        if (dir_de) inc_count(new_dir);
    }
    minix_delete_entry(old_de, old_page);
    dec_count(old_inode);
    if (dir_de) {
        // The moved directory's ".." must name its new parent, and the old parent loses the link
        // it stood for. For a move within one directory to a free name, the raise above and this
        // drop cancel out.
        minix_set_link(dir_de, dir_page, new_dir);
        dec_count(old_dir);
    }
    return 0;
out_dir:
    // Files arrive here too, with no ".." page held, hence the test.
    if (dir_de) __free_page(dir_page);
out_old:
    __free_page(old_page);
    return err;
}

}  // namespace

constexpr inode_operations minix_dir_inode_operations = {
    .create = minix_create,
    .lookup = minix_lookup,
    .link = minix_link,
    .unlink = minix_unlink,
    .symlink = minix_symlink,
    .mkdir = minix_mkdir,
    .rmdir = minix_rmdir,
    .mknod = minix_mknod,
    .rename = minix_rename,
};
