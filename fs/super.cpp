// Super blocks: made for a type (anonymous, single or over a block device), filled by the
// type's read_super, found by device, synced, remounted and killed.
#include <tavek/super.h>
#include <tavek/writeback.h>
#include <tavek/mount.h>
#include <tavek/namei.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/file_table.h>
#include <tavek/blkdev.h>
#include <tavek/block_dev.h>
#include <tavek/statfs.h>
#include <tavek/module.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/uaccess.h>

extern "C" {
// mount_fs_type picks one of three makers by the type's flags; they find or allocate a super
// block, fill it through read_super and return it with sb_umount held for writing. Two counts
// govern its life: sb_active counts users such as mounts, and together these hold SB_BIAS in
// sb_count, while passing lookups add single references. When the last active user leaves,
// kill_super_block turns the bias into one plain reference, tears the instance down and unlinks
// it. The memory goes when sb_count reaches 0.
constinit list_link super_blocks = LIST_HEAD_INIT(super_blocks);
}

namespace {

// One bit per anonymous device number: get_anon_super_block sets it and put_anon_dev clears it.
constinit u32 unnamed_dev_in_use[256 / 32] = {};

void put_super_ref(super_block* sb) {
    if (--sb->sb_count == 0) kfree(sb);
}

void fs_type_hold(file_system_type* fs) {
    if (!fs->owner) return;
    module_ref_take(fs->owner);
}

// The hold on the type lasts as long as the super block is listed; remove_super_block gives it
// back.
void insert_super_block(super_block* sb, file_system_type* type) {
    sb->sb_type = type;
    list_add_tail(&sb->sb_list, &super_blocks);
    list_add(&sb->sb_instances, &type->fs_supers);
    fs_type_hold(type);
}

void put_anon_dev(dev_t dev) { unnamed_dev_in_use[(dev & 0xff) / 32] &= ~(1u << (dev & 31)); }

// Called with sb_umount held for writing, which it releases.
void remove_super_block(super_block* sb) {
    // These fields are read first because put_super_ref may free sb. The lock is released before
    // that for the same reason.
    dev_t dev = sb->sb_dev;
    bdev* b = sb->sb_bdev;
    file_system_type* type = sb->sb_type;
    list_del(&sb->sb_list);
    list_del(&sb->sb_instances);
    up_write(&sb->sb_umount);
    put_super_ref(sb);
    fs_type_put(type);
    if (b)
        blkdev_put(b, BDEV_FS);
    else
        put_anon_dev(dev);
}

// Undoes the active reference a new super block is born with. sb_count falls from SB_BIAS to 1,
// plus any waiting lookups, and remove_super_block then drops that 1.
void deactivate_new(super_block* sb) {
    if (__atomic_sub_fetch(&sb->sb_active, 1, __ATOMIC_SEQ_CST) == 0) sb->sb_count -= SB_BIAS - 1;
}

// 1 with sb_umount held for writing and the super block active; 0 when it is going away.
int grab_super_block(super_block* sb) {
    // The extra reference keeps sb allocated while down_write sleeps. Afterwards a null root or a
    // count without the bias shows that the instance was torn down or is about to be. On success
    // the active reference replaces the temporary one.
    sb->sb_count++;
    down_write(&sb->sb_umount);
    if (sb->sb_root && sb->sb_count > SB_BIAS) {
        __atomic_add_fetch(&sb->sb_active, 1, __ATOMIC_SEQ_CST);
        sb->sb_count--;
        return 1;
    }
    up_write(&sb->sb_umount);
    put_super_ref(sb);
    return 0;
}

int match_any_super(super_block*, void*) { return 1; }

// A matching or a new anonymous super block, returned with sb_umount held for writing.
super_block* get_anon_super_block(file_system_type* type, int (*match)(super_block*, void*),
                                  void* data) {
    // Allocated before the search, so that nothing sleeps in the allocator between finding no
    // match and inserting. It comes with sb_umount held, as a found one does after
    // grab_super_block; callers tell them apart by the null sb_root of a new one.
    super_block* s = alloc_super_block();
    if (!s) return ERR_PTR<super_block>(-ENOMEM);
retry:
    if (match) {
        list_for_each(l, &type->fs_supers) {
            super_block* old = list_entry(l, super_block, sb_instances);
            if (!match(old, data)) continue;
            // Waiting for the lock may have let the list change, so the search starts again from
            // its head.
            if (!grab_super_block(old)) goto retry;
            kfree(s);
            return old;
        }
    }
    // Number 0 means "no device" to every reader of a device number: it is never given out.
    for (int n = 1; n < 256; ++n) {
        if (unnamed_dev_in_use[n / 32] & (1u << (n % 32))) continue;
        unnamed_dev_in_use[n / 32] |= 1u << (n % 32);
        s->sb_dev = dev_t(n);
        insert_super_block(s, type);
        return s;
    }
    kfree(s);
    return ERR_PTR<super_block>(-EMFILE);
}

// Fills a new super block; it stays held for writing on success and is removed on failure.
super_block* read_new_super(super_block* s, int flags, void* data) {
    // The flags are in place before read_super runs and may be read or changed by it; SB_ACTIVE is
    // added after it succeeds.
    s->sb_flags = flags;
    if (!s->sb_type->read_super(s, data, (flags & SB_VERBOSE) ? 1 : 0)) {
        deactivate_new(s);
        remove_super_block(s);
        return ERR_PTR<super_block>(-EINVAL);
    }
    s->sb_flags |= SB_ACTIVE;
    return s;
}

super_block* super_block_nodev(file_system_type* type, int flags, const char*, void* data) {
    super_block* s = get_anon_super_block(type, nullptr, nullptr);
    if (IS_ERR(s)) return s;
    return read_new_super(s, flags, data);
}

super_block* super_block_single(file_system_type* type, int flags, const char*, void* data) {
    super_block* s = get_anon_super_block(type, match_any_super, nullptr);
    if (IS_ERR(s)) return s;
    if (!s->sb_root) {
        s = read_new_super(s, flags, data);
        if (IS_ERR(s)) return s;
    }
    // Options the instance refuses fail the mount rather than pass unseen.
    int error = remount_super_block(s, flags, data);
    if (error) {
        // kill_super_block takes sb_umount itself, so it must be released first. The call gives
        // back the active reference gained above.
        up_write(&s->sb_umount);
        kill_super_block(s);
        return ERR_PTR<super_block>(error);
    }
    return s;
}

super_block* super_block_for_device(file_system_type* type, int flags, const char* dev_name,
                                    void* data) {
    if (!dev_name || !*dev_name) return ERR_PTR<super_block>(-EINVAL);
    path_walk_state walk;
    int error = path_init_walk(dev_name, WALK_FOLLOW | WALK_POSITIVE, &walk);
    if (error) return ERR_PTR<super_block>(error);
    inode* i = walk.pw_dentry->d_inode;
    super_block* result;
    bdev* b = nullptr;
    dev_t dev = i->i_rdev;
    int mode = (flags & SB_RDONLY) ? 1 : 3;
    if (!S_ISBLK(i->i_mode)) {
        result = ERR_PTR<super_block>(-ENOTBLK);
        goto out;
    }
    if (walk.pw_mount->mnt_flags & MNTF_NODEV) {
        result = ERR_PTR<super_block>(-EACCES);
        goto out;
    }
    b = bdev_attach_inode(i);
    if (!b) {
        result = ERR_PTR<super_block>(-ENOMEM);
        goto out;
    }
    // If this fails the device was not opened, so the exit skips out_close.
    if ((error = blkdev_get(b, mode, 0, BDEV_FS))) {
        result = ERR_PTR<super_block>(error);
        goto out;
    }
    check_disk_change(dev);
    if (!(flags & SB_RDONLY) && is_read_only(dev)) {
        result = ERR_PTR<super_block>(-EACCES);
        goto out_close;
    }
    {
        super_block* s = alloc_super_block();
        if (!s) {
            result = ERR_PTR<super_block>(-ENOMEM);
            goto out_close;
        }
    restart:
        list_for_each(l, &super_blocks) {
            super_block* old = list_entry(l, super_block, sb_list);
            if (old->sb_dev != dev) continue;
            // One device carries one super block, so a second mount has to agree on the type and
            // on being read-only or not.
            if (old->sb_type != type || ((old->sb_flags ^ flags) & SB_RDONLY)) {
                kfree(s);
                result = ERR_PTR<super_block>(-EBUSY);
                goto out_close;
            }
            if (!grab_super_block(old)) goto restart;
            kfree(s);
            // The instance found holds its own opening of the device, so the one made here is
            // given back.
            blkdev_put(b, BDEV_FS);
            result = old;
            goto out;
        }
        s->sb_dev = dev;
        // From here the super block owns the opening, and remove_super_block closes it, which is
        // why the path below goes to out and not to out_close.
        s->sb_bdev = b;
        insert_super_block(s, type);
        result = read_new_super(s, flags, data);  // a failure closes the device
    }
    goto out;
out_close:
    blkdev_put(b, BDEV_FS);
out:
    path_release(&walk);
    return result;
}

}  // namespace

extern "C" {

super_block* alloc_super_block() {
    auto* s = static_cast<super_block*>(kmalloc(sizeof(super_block), gfp_user));
    if (!s) return nullptr;
    memset(s, 0, sizeof *s);
    list_init(&s->sb_dirty);
    list_init(&s->sb_locked_inodes);
    list_init(&s->sb_files);
    list_init(&s->sb_instances);
    list_init(&s->sb_list);
    init_rwsem(&s->sb_umount);
    // Handed out locked, so a lookup that finds it on a list waits until it has been filled or
    // removed.
    down_write(&s->sb_umount);
    sema_init(&s->sb_lock, 1);
    s->sb_count = SB_BIAS;
    s->sb_active = 1;
    sema_init(&s->sb_rename_sem, 1);
    sema_init(&s->sb_free_path_sem, 1);
    sema_init(&s->sb_quota.dqio_sem, 1);
    sema_init(&s->sb_quota.dqoff_sem, 1);
    // The bound generic_file_llseek applies, 2 GB less one byte, unless read_super sets another.
    s->sb_maxbytes = 0x7FFFFFFF;
    return s;
}

// Returns the super block held for reading with one extra reference; drop_super releases both.
// Device 0 matches nothing.
super_block* get_super(dev_t dev) {
    if (!dev) return nullptr;
restart:
    list_for_each(l, &super_blocks) {
        super_block* s = list_entry(l, super_block, sb_list);
        if (s->sb_dev != dev) continue;
        s->sb_count++;
        down_read(&s->sb_umount);
        // Teardown unlinks the super block before releasing the lock, so one seen here without a
        // root is already off the list and the restart does not meet it again.
        if (s->sb_root) return s;
        drop_super(s);
        goto restart;
    }
    return nullptr;
}

void drop_super(super_block* sb) {
    up_read(&sb->sb_umount);
    put_super_ref(sb);
}

}  // extern "C"

namespace {
void write_super_locked(super_block* sb) {
    semaphore_guard held(&sb->sb_lock);
    // The dirty flag is tested again under the lock, since another caller may have written the
    // super block meanwhile.
    if (sb->sb_root && sb->sb_dirt && sb->sb_op && sb->sb_op->write_super) sb->sb_op->write_super(sb);
}
}  // namespace

extern "C" {

void sync_super_blocks(dev_t dev, int wait) {
    if (dev) {
        super_block* sb = get_super(dev);
        if (!sb) return;
        if (sb->sb_dirt) write_super_locked(sb);
        if (wait && sb->sb_op && sb->sb_op->sync_fs) sb->sb_op->sync_fs(sb);
        drop_super(sb);
        return;
    }
restart:
    list_for_each(l, &super_blocks) {
        super_block* sb = list_entry(l, super_block, sb_list);
        if (!sb->sb_dirt) continue;
        // The reference keeps sb allocated while down_read sleeps. After drop_super its list links
        // can no longer be relied on, so the walk begins again at the head, where super blocks now
        // clean are skipped.
        sb->sb_count++;
        down_read(&sb->sb_umount);
        write_super_locked(sb);
        if (wait && sb->sb_op && sb->sb_op->sync_fs) sb->sb_op->sync_fs(sb);
        // A file system that keeps itself dirty would hold this loop forever.
        bool still_dirty = sb->sb_dirt && sb->sb_root;
        drop_super(sb);
        if (!still_dirty) goto restart;
        return;
    }
}

int remount_super_block(super_block* sb, int flags, void* data) {
    // A device that is itself read-only cannot get a writable instance.
    if (!(flags & SB_RDONLY) && sb->sb_dev && is_read_only(sb->sb_dev)) return -EACCES;
    shrink_dcache_sb(sb);
    // Writing the instance's dirty data back belongs to the write-back layer; an in-memory
    // instance has nothing to write.
    if ((flags & SB_RDONLY) && !(sb->sb_flags & SB_RDONLY) && !fs_may_remount_ro(sb)) return -EBUSY;
    if (sb->sb_op && sb->sb_op->remount_fs) {
        int error;
        {
            semaphore_guard held(&sb->sb_lock);
            // The operation gets a pointer to flags and may adjust them, so they are merged below,
            // after it has returned. Bits outside SB_REMOUNT_MASK keep their old values.
            error = sb->sb_op->remount_fs(sb, &flags, static_cast<char*>(data));
        }
        if (error) return error;
    }
    sb->sb_flags = (sb->sb_flags & ~SB_REMOUNT_MASK) | (flags & SB_REMOUNT_MASK);
    return 0;
}

vfsmount* mount_fs_type(const char* type_name, int flags, const char* dev_name, void* data) {
    file_system_type* type = get_fs_type(type_name);
    if (!type) return ERR_PTR<vfsmount>(-ENODEV);
    // Allocated before the super block, so running out of memory here leaves no instance to tear
    // down.
    vfsmount* mnt = alloc_vfsmount(dev_name);
    if (!mnt) {
        fs_type_put(type);
        return ERR_PTR<vfsmount>(-ENOMEM);
    }
    super_block* sb;
    if (type->fs_flags & FSTYPE_REQUIRES_DEV)
        sb = super_block_for_device(type, flags, dev_name, data);
    else if (type->fs_flags & FSTYPE_SINGLE)
        sb = super_block_single(type, flags, dev_name, data);
    else
        sb = super_block_nodev(type, flags, dev_name, data);
    if (IS_ERR(sb)) {
        free_vfsmount(mnt);
        fs_type_put(type);
        return ERR_PTR<vfsmount>(PTR_ERR(sb));
    }
    if (type->fs_flags & FSTYPE_NOMOUNT) sb->sb_flags |= SB_NOUSER;
    mnt->mnt_sb = sb;
    // The mount keeps its own reference to the root and takes over the active reference from the
    // maker. Being its own parent marks it as not attached anywhere yet.
    mnt->mnt_root = dget(sb->sb_root);
    mnt->mnt_point = mnt->mnt_root;
    mnt->mnt_parent = mnt;
    up_write(&sb->sb_umount);
    // Drops the hold from get_fs_type; insert_super_block took a separate one for the instance.
    fs_type_put(type);
    return mnt;
}

// The type is looked up again by name, so it has to be one get_fs_type can find.
vfsmount* kern_mount(file_system_type* type) {
    return mount_fs_type(type->name, 0, type->name, nullptr);
}

// Drops one active reference, and the last one tears the instance down. It must be called without
// sb_umount held, because it takes that lock for writing.
void kill_super_block(super_block* sb) {
    if (__atomic_sub_fetch(&sb->sb_active, 1, __ATOMIC_SEQ_CST)) return;
    sb->sb_count -= SB_BIAS - 1;
    down_write(&sb->sb_umount);
    dentry* root = sb->sb_root;
    // Cleared under the lock, so get_super and grab_super_block refuse the instance from now on.
    sb->sb_root = nullptr;
    if (sb->sb_type->fs_flags & FSTYPE_KEEP_TREE) dentry_tree_put(root);
    shrink_dcache_parent(root);
    dput(root);
    // Dirty inodes and buffers go out before the inodes are dropped.
    fsync_super_block(sb);
    {
        semaphore_guard held(&sb->sb_lock);
        sb->sb_flags &= ~SB_ACTIVE;
        // The first pass drops the unused inodes before put_super takes the file system's own
        // state away. The pass after put_super reports what is still in use.
        invalidate_inodes(sb);
        if (const super_operations* op = sb->sb_op) {
            if (op->write_super && sb->sb_dirt) op->write_super(sb);
            if (op->put_super) op->put_super(sb);
        }
        if (invalidate_inodes(sb))
            printk("<3>VFS: Busy inodes after unmount. Self-destruct in 5 seconds.  Have a nice "
                   "day...\n");
    }
    remove_super_block(sb);
}

int vfs_statfs(super_block* sb, statfs* buf) {
    if (!sb) return -ENODEV;
    if (!sb->sb_op || !sb->sb_op->statfs) return -ENOSYS;
    // Fields the file system does not fill in then reach the user as 0.
    memset(buf, 0, sizeof *buf);
    return sb->sb_op->statfs(sb, buf);
}

long sys_ustat(dev_t dev, void* buffer) {
    super_block* sb = get_super(dev);
    if (!sb) return -EINVAL;
    statfs sfs;
    int error = vfs_statfs(sb, &sfs);
    // Done before the error test, so both outcomes release the lock and the reference.
    drop_super(sb);
    if (error) return error;
    u32 record[5] = {sfs.f_bfree, sfs.f_ffree, 0, 0, 0};
    return user_write_block(buffer, record, 20) ? -EFAULT : 0;
}

}  // extern "C"

EXPORT_SYMBOL(get_super);
EXPORT_SYMBOL(drop_super);
EXPORT_SYMBOL(kern_mount);
