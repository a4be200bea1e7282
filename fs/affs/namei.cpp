// AFFS names in directories: entering and removing headers, the link headers of hard links
// with the move of the object's header when its own name goes, and the directory inode
// operations.
#include "affs.h"
#include <tavek/attr.h>
#include <tavek/time.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

namespace {

// Block of the header that carries this name. It differs from the inode number for a hard link:
// with the object at 900 and its link header at 950, the link's dentry gives 950. Without a stored
// block the dentry must have an inode, whose own header is then meant.
u32 dentry_block(dentry* d) {
    u32 block = u32(reinterpret_cast<unsigned long>(d->d_fs_data));
    return block ? block : d->d_inode->i_ino;
}

void set_dentry_block(dentry* d, u32 block) {
    d->d_fs_data = reinterpret_cast<void*>(static_cast<unsigned long>(block));
}

// The alias that names the link header now names the object's own header.
void fix_dcache(inode* i, u32 from, u32 to) {
    list_for_each(l, &i->i_dentries) {
        dentry* d = list_entry(l, dentry, d_alias_link);
        if (u32(reinterpret_cast<unsigned long>(d->d_fs_data)) == from) set_dentry_block(d, to);
    }
}

// A directory is empty when no slot of its table is set. The caller holds the directory's
// i_hash_lock so that the table stays still during the scan.
int empty_dir(inode* i) {
    super_block* sb = i->i_sb;
    buffer_head* bh = affs_bread(sb, i->i_ino);
    if (!bh) return -EIO;
    int result = 0;
    for (u32 k = AFFS_SB(sb)->s_hashsize; k-- > 0;)
        if (AFFS_HEAD(bh)->table[k]) {
            result = -ENOTEMPTY;
            break;
        }
    affs_brelse(bh);
    return result;
}

// Drops the link header the dentry names (the object's own header gives way to its first
// link) from the object's chain of links.
int remove_link(dentry* d) {
    inode* i = d->d_inode;
    super_block* sb = i->i_sb;
    u32 link_ino = dentry_block(d);
    buffer_head* inode_bh = affs_bread(sb, i->i_ino);
    if (!inode_bh) return -EIO;
    buffer_head* link_bh = nullptr;
    int error = -EIO;
    // The object's own header cannot be freed, since its block number is the inode number and the
    // other links refer to it. The first link's header is sacrificed instead.
    if (link_ino == i->i_ino) {
        link_ino = be32_to_cpu(AFFS_TAIL(sb, inode_bh)->link_chain);
        link_bh = affs_bread(sb, link_ino);
        if (!link_bh) goto done;
        inode* dir = iget(sb, be32_to_cpu(AFFS_TAIL(sb, link_bh)->parent));
        if (!dir) goto done;
        // The parent number comes from disk, so it is checked to be a directory before its table
        // is changed.
        if (is_bad_inode(dir) || !S_ISDIR(dir->i_mode)) {
            iput(dir);
            goto done;
        }
        down(&AFFS_I(dir)->i_hash_lock);
        fix_dcache(i, link_ino, i->i_ino);
        error = affs_remove_hash(dir, link_bh);
        if (!error) {
            // The link header has left the table by now, so the object's header can enter the same
            // directory under that name without meeting it.
            memcpy(AFFS_TAIL(sb, inode_bh)->name, AFFS_TAIL(sb, link_bh)->name, 32);
            error = affs_insert_hash(dir, inode_bh);
            mark_buffer_dirty(inode_bh);
        }
        up(&AFFS_I(dir)->i_hash_lock);
        iput(dir);
        if (error) goto done;
    } else {
        link_bh = affs_bread(sb, link_ino);
        if (!link_bh) goto done;
    }
    {
        buffer_head* bh = inode_bh;
        // The walk releases bh at each step, while inode_bh is released at done, so the first
        // block needs a second reference.
        get_bh(bh);
        u32 steps = 0;
        error = -ENOENT;
        // bh is the block whose link_chain holds next, which is the field to change when next is
        // the link being removed. If the chain ends without a match, -ENOENT stands.
        for (u32 next = be32_to_cpu(AFFS_TAIL(sb, bh)->link_chain); next;) {
            if (next == link_ino) {
                u32 replacement = AFFS_TAIL(sb, link_bh)->link_chain;
                // Relinking to the same number would leave the chain pointing at a block that is
                // about to be freed.
                if (be32_to_cpu(replacement) == link_ino) {
                    affs_error(sb, "remove_link", "Link %u names itself as the next link", link_ino);
                    error = -EIO;
                    break;
                }
                AFFS_TAIL(sb, bh)->link_chain = replacement;
                // One word changed, so the checksum moves by new minus old: 960 - 950 is 10. With
                // no next link the difference wraps in 32 bits, which suits a modular sum.
                affs_adjust_checksum(bh, be32_to_cpu(replacement) - link_ino);
                mark_buffer_dirty(bh);
                s32 stype = s32(be32_to_cpu(AFFS_TAIL(sb, bh)->stype));
                // The count drops to 1 only if the block before the link is the object's own
                // header and nothing follows. With 900, 940, 950, removing 950 changes 940, which
                // is itself a link, so the count stays 2.
                if (stype != ST_LINKDIR && stype != ST_LINKFILE && !replacement) i->i_nlink = 1;
                affs_brelse(link_bh);
                // Released before its block is freed; the null keeps the exit path from releasing
                // it a second time.
                link_bh = nullptr;
                affs_free_block(sb, link_ino);
                error = 0;
                break;
            }
            affs_brelse(bh);
            bh = nullptr;
            // Bounds the walk, as a chain on disk could loop back on itself.
            if (affs_chain_too_long(sb, &steps, "remove_link")) {
                error = -EIO;
                break;
            }
            bh = affs_bread(sb, next);
            if (!bh) {
                error = -EIO;
                break;
            }
            next = be32_to_cpu(AFFS_TAIL(sb, bh)->link_chain);
        }
        affs_brelse(bh);
    }
done:
    affs_brelse(link_bh);
    affs_brelse(inode_bh);
    return error;
}

}  // namespace

// Enters a name for i in dir. A new object is entered by its own header; a link gets a header
// block of its own that points to the object. i_link_lock is taken before the directory's
// i_hash_lock, the same order as in affs_remove_header, and stays held until return.
extern "C" int affs_add_entry(inode* dir, inode* i, dentry* d, s32 type) {
    super_block* sb = dir->i_sb;
    if (is_bad_inode(i)) return -EIO;
    buffer_head* inode_bh = affs_bread(sb, i->i_ino);
    if (!inode_bh) return -EIO;
    affs_inode_info* ai = AFFS_I(i);
    semaphore_guard linking(&ai->i_link_lock);
    buffer_head* bh = inode_bh;
    buffer_head* link_bh = nullptr;
    bool link = type == ST_LINKFILE || type == ST_LINKDIR;
    u32 block = i->i_ino;
    int error;
    if (link) {
        block = affs_balloc(dir, dir->i_ino);
        error = -ENOSPC;
        if (!block) goto out;
        link_bh = affs_getzeroblk(sb, block);
        error = -EIO;
        if (!link_bh) {
            affs_free_block(sb, block);
            goto out;
        }
        bh = link_bh;
    }
    AFFS_HEAD(bh)->ptype = cpu_to_be32(T_SHORT);
    AFFS_HEAD(bh)->key = cpu_to_be32(block);
    affs_copy_name(AFFS_TAIL(sb, bh)->name, d);
    AFFS_TAIL(sb, bh)->stype = cpu_to_be32(u32(type));
    AFFS_TAIL(sb, bh)->parent = cpu_to_be32(dir->i_ino);
    if (link) {
        AFFS_TAIL(sb, bh)->original = cpu_to_be32(i->i_ino);
        // The new link goes to the front of the chain. It takes over the old head here, and the
        // object's header is pointed at it only after the directory has accepted the name.
        AFFS_TAIL(sb, bh)->link_chain = AFFS_TAIL(sb, inode_bh)->link_chain;
    }
    affs_fix_checksum(sb, bh);
    mark_buffer_dirty(bh);
    down(&AFFS_I(dir)->i_hash_lock);
    error = affs_insert_hash(dir, bh);
    mark_buffer_dirty(bh);
    up(&AFFS_I(dir)->i_hash_lock);
    if (error) {
        // The link header never made it into the directory: the object stays as it was.
        if (link) affs_free_block(sb, block);
        goto out;
    }
    set_dentry_block(d, block);
    if (link) {
        u32 old = be32_to_cpu(AFFS_TAIL(sb, inode_bh)->link_chain);
        AFFS_TAIL(sb, inode_bh)->link_chain = cpu_to_be32(block);
        // With the old head at 950 and the new header at 960 the checksum moves by 10, and the
        // chain reads 900, 960, 950.
        affs_adjust_checksum(inode_bh, block - old);
        mark_buffer_dirty(inode_bh);
        i->i_nlink = 2;
        // The dentry takes over a reference. A new object brings the one from affs_new_inode; a
        // link to an existing object needs one more.
        __atomic_add_fetch(&i->i_count, 1, __ATOMIC_SEQ_CST);
    }
    d_instantiate(d, i);
out:
    affs_brelse(link_bh);
    affs_brelse(inode_bh);
    return error;
}

// Shared by unlink, rmdir and a rename onto an existing name. Locks are taken in the order
// i_link_lock, parent's i_hash_lock, then the directory's own i_hash_lock.
extern "C" int affs_remove_header(dentry* d) {
    inode* i = d->d_inode;
    if (!i) return -ENOENT;
    // A header that failed its checks is left as found, not rewritten on the way out.
    if (is_bad_inode(i)) return -EIO;
    super_block* sb = i->i_sb;
    inode* dir = d->d_parent->d_inode;
    buffer_head* bh = affs_bread(sb, dentry_block(d));
    if (!bh) return -EIO;
    affs_inode_info* ai = AFFS_I(i);
    down(&ai->i_link_lock);
    down(&AFFS_I(dir)->i_hash_lock);
    int error = 0;
    // The type on disk decides whether the emptiness check applies, which is why unlink and rmdir
    // can share this path. A directory with entries stops here with -ENOTEMPTY, still in its
    // parent.
    if (s32(be32_to_cpu(AFFS_TAIL(sb, bh)->stype)) == ST_USERDIR) {
        down(&ai->i_hash_lock);
        error = empty_dir(i);
        up(&ai->i_hash_lock);
    }
    if (!error) error = affs_remove_hash(dir, bh);
    if (!error) {
        affs_fix_checksum(sb, bh);
        mark_buffer_dirty(bh);
    }
    // Has to be released before remove_link, which may lock the same directory: the first link can
    // live beside the name being removed.
    up(&AFFS_I(dir)->i_hash_lock);
    if (!error) {
        // More than one link means that other names remain, so only a link header goes. Otherwise
        // a count of 0 lets affs_delete_inode free the object when its last user leaves.
        if (i->i_nlink > 1)
            error = remove_link(d);
        else
            i->i_nlink = 0;
        i->i_ctime = xtime.tv_sec;
        mark_inode_dirty(i);
    }
    up(&ai->i_link_lock);
    affs_brelse(bh);
    return error;
}

extern "C" dentry* affs_lookup(inode* dir, dentry* d) {
    super_block* sb = dir->i_sb;
    down(&AFFS_I(dir)->i_hash_lock);
    buffer_head* bh = affs_find_entry(dir, d);
    up(&AFFS_I(dir)->i_hash_lock);
    if (IS_ERR(bh)) return ERR_PTR<dentry>(PTR_ERR(bh));
    inode* i = nullptr;
    if (bh) {
        u32 ino = bh->b_block;
        // The dentry keeps the block of the header found, even when the inode below comes from the
        // original, so that a later unlink or rename acts on this name and not on the object's
        // own.
        set_dentry_block(d, ino);
        if (s32(be32_to_cpu(AFFS_TAIL(sb, bh)->stype)) == ST_LINKFILE) ino = be32_to_cpu(AFFS_TAIL(sb, bh)->original);
        affs_brelse(bh);
        // The root as an entry makes a directory its own descendant; removing it would free it.
        if (ino == AFFS_SB(sb)->s_root_block) {
            affs_error(sb, "lookup", "Entry %u names the root block", dentry_block(d));
            return ERR_PTR<dentry>(-EIO);
        }
        i = iget(sb, ino);
        if (!i) return ERR_PTR<dentry>(-EACCES);
    }
    // Set before d_add makes the dentry visible, since names are compared through these
    // operations. A name not found gets here with a null inode and is cached as a negative entry.
    d->d_ops = (AFFS_SB(sb)->s_flags & SF_INTL) ? &affs_intl_dentry_operations : &affs_dentry_operations;
    d_add(d, i);
    return nullptr;
}

namespace {

int add_new(inode* dir, inode* i, dentry* d, s32 type) {
    int error = affs_add_entry(dir, i, d, type);
    if (error) {
        // With no links left, the final iput leads to affs_delete_inode, which frees the header
        // block taken by affs_new_inode. On success the reference has passed to the dentry.
        i->i_nlink = 0;
        mark_inode_dirty(i);
        iput(i);
    }
    return error;
}

}  // namespace

extern "C" int affs_create(inode* dir, dentry* d, int mode) {
    inode* i = affs_new_inode(dir);
    if (!i) return -ENOSPC;
    i->i_mode = u16(mode);
    // affs_write_inode stores i_protect and not i_mode, so the bits are derived before the inode
    // is marked dirty.
    affs_mode_to_prot(i);
    mark_inode_dirty(i);
    i->i_ops = &affs_file_inode_operations;
    i->i_fops = &affs_file_operations;
    i->i_data.a_ops = (AFFS_SB(dir->i_sb)->s_flags & SF_OFS) ? &affs_aops_ofs : &affs_aops;
    return add_new(dir, i, d, ST_FILE);
}

extern "C" int affs_mkdir(inode* dir, dentry* d, int mode) {
    inode* i = affs_new_inode(dir);
    if (!i) return -ENOSPC;
    i->i_mode = u16(S_IFDIR | (u32(mode) & 07777));
    affs_mode_to_prot(i);
    // The operations must be in place before add_new, whose d_instantiate makes the directory
    // reachable.
    i->i_ops = &affs_dir_inode_operations;
    i->i_fops = &affs_dir_operations;
    return add_new(dir, i, d, ST_USERDIR);
}

extern "C" int affs_unlink(inode*, dentry* d) {
    if (!d->d_inode) return -ENOENT;
    return affs_remove_header(d);
}

extern "C" int affs_rmdir(inode*, dentry* d) {
    if (!d->d_inode) return -ENOENT;
    return affs_remove_header(d);
}

extern "C" int affs_link(dentry* old, inode* dir, dentry* d) {
    inode* i = old->d_inode;
    // A directory reachable by two names could become its own descendant, so only other objects
    // are linked.
    if (S_ISDIR(i->i_mode)) return -EPERM;
    return affs_add_entry(dir, i, d, ST_LINKFILE);
}

// Moves the header that the old dentry names, so renaming a hard link moves the link header and
// leaves the object's own where it is. The two directory locks are held one after the other, never
// together, so source and target may be the same directory.
extern "C" int affs_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d) {
    super_block* sb = old_dir->i_sb;
    int error = affs_check_name(new_d->d_name.name, int(new_d->d_name.len));
    if (error) return error;
    if (is_bad_inode(old_d->d_inode)) return -EIO;
    if (new_d->d_inode) {
        // An existing target is removed first. If that is refused, as for a directory with
        // entries, the source has not been touched.
        error = affs_remove_header(new_d);
        if (error) return error;
    }
    buffer_head* bh = affs_bread(sb, dentry_block(old_d));
    if (!bh) return -EIO;
    down(&AFFS_I(old_dir)->i_hash_lock);
    error = affs_remove_hash(old_dir, bh);
    up(&AFFS_I(old_dir)->i_hash_lock);
    if (!error) {
        // The old name is kept because the header's copy is overwritten before it is known whether
        // the new directory takes it.
        u8 old_name[32];
        memcpy(old_name, AFFS_TAIL(sb, bh)->name, sizeof old_name);
        affs_copy_name(AFFS_TAIL(sb, bh)->name, new_d);
        affs_fix_checksum(sb, bh);
        down(&AFFS_I(new_dir)->i_hash_lock);
        error = affs_insert_hash(new_dir, bh);
        up(&AFFS_I(new_dir)->i_hash_lock);
        if (error) {
            // Out of the old directory but not in the new one: put it back rather than lose it.
            memcpy(AFFS_TAIL(sb, bh)->name, old_name, sizeof old_name);
            down(&AFFS_I(old_dir)->i_hash_lock);
            affs_insert_hash(old_dir, bh);
            up(&AFFS_I(old_dir)->i_hash_lock);
        }
    }
    // The failed path may have put the old name back after the checksum was computed for the new
    // one, so it is computed again.
    if (error) affs_fix_checksum(sb, bh);
    mark_buffer_dirty(bh);
    // Queued on the directory that now holds the entry, so that syncing that directory also writes
    // the moved header.
    buffer_insert_inode_queue(bh, error ? old_dir : new_dir);
    affs_brelse(bh);
    return error;
}

// affs_read_inode installs this table for the root and for user directories, affs_mkdir for new
// ones.
extern "C" constinit const inode_operations affs_dir_inode_operations = {
    .create = affs_create,
    .lookup = affs_lookup,
    .link = affs_link,
    .unlink = affs_unlink,
    .symlink = affs_symlink,
    .mkdir = affs_mkdir,
    .rmdir = affs_rmdir,
    .rename = affs_rename,
    .setattr = affs_notify_change,
};
