// The mount and umount calls: new mounts, binds, moves and remounts, and unmounting.
#include "mount_internal.h"
#include <tavek/super.h>
#include <tavek/inode.h>
#include <tavek/fs_struct.h>
#include <tavek/sched.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

// A page of user options, zero after what could be read; none for a null pointer.
long copy_mount_options(const void* user, unsigned long* page_out) {
    *page_out = 0;
    // Success with a page of 0, which sys_mount passes on as a null pointer. A missing type or
    // bind source is refused later, by the call that needs it.
    if (!user) return 0;
    unsigned long page = __get_free_page(gfp_kernel);
    if (!page) return -ENOMEM;
    unsigned long address = (unsigned long)user;
    unsigned long size = PAGE_SIZE;
    if (current->thread.address_limit != 0) {
        // The read stops at the top of user space: an address 100 bytes below it gives a size of
        // 100, and one at or past it gives 0, which ends in -EFAULT below.
        if (address >= user_space_top) size = 0;
        else if (user_space_top - address < size) size = user_space_top - address;
    }
    // Byte by byte past the first fault, so options that end before an unreadable page count.
    unsigned long left = user_read_block(reinterpret_cast<void*>(page), user, size);
    unsigned long copied = size - left;
    if (left) {
        while (copied < size) {
            u8 c;
            if (user_read_value(c, static_cast<const u8*>(user) + copied)) break;
            reinterpret_cast<u8*>(page)[copied++] = c;
        }
    }
    // Only a read that got nothing fails; a partial one counts as the whole text.
    if (!copied) {
        free_page(page);
        return -EFAULT;
    }
    // The page comes with old contents, which must not reach a file system as options.
    memset(reinterpret_cast<u8*>(page) + copied, 0, PAGE_SIZE - copied);
    // File systems parse the options as a string: a full page must still end in one.
    reinterpret_cast<char*>(page)[PAGE_SIZE - 1] = 0;
    *page_out = page;
    return 0;
}

// False for null as well. The longest string accepted has PAGE_SIZE - 1 characters.
bool terminated_in_page(const char* s) { return s && strnlen(s, PAGE_SIZE) < PAGE_SIZE; }

// The path must be the root of a mount, not a directory inside one. The remount acts on the super
// block, and so on every mount that shares it, while mnt_flags changes for this mount alone and
// only on success. The new flags replace the old set, so a flag not given again is lost.
int do_remount_mount(path_walk_state* walk, int flags, u32 mnt_flags, void* data) {
    if (!mount_permitted()) return -EPERM;
    if (!mount_in_namespace(walk->pw_mount)) return -EINVAL;
    if (walk->pw_dentry != walk->pw_mount->mnt_root) return -EINVAL;
    super_block* sb = walk->pw_mount->mnt_sb;
    down_write(&sb->sb_umount);
    int error = remount_super_block(sb, flags, data);
    if (!error) walk->pw_mount->mnt_flags = mnt_flags;
    up_write(&sb->sb_umount);
    return error;
}

int do_new_mount(path_walk_state* walk, const char* type, int flags, u32 mnt_flags,
                 const char* dev_name, void* data) {
    if (!terminated_in_page(type)) return -EINVAL;
    if (!mount_permitted()) return -EPERM;
    // The file system is read in before ns_sem is taken, so slow device work does not hold up
    // other changes to the namespace.
    vfsmount* mnt = mount_fs_type(type, flags, dev_name, data);
    if (IS_ERR(mnt)) return PTR_ERR(mnt);
    namespace_* ns = current->name_space;
    down_write(&ns->ns_sem);
    // Another mount may have landed on this point before the lock was taken, so the walk moves to
    // the topmost one and the checks apply to that.
    walk_to_top_mount(walk);
    int error = -EINVAL;
    if (mount_in_namespace(walk->pw_mount)) {
        error = -EBUSY;
        // Refuses to stack a file system directly on its own root, as when the same device is
        // mounted twice in one place.
        if (walk->pw_mount->mnt_sb != mnt->mnt_sb || walk->pw_mount->mnt_root != walk->pw_dentry) {
            // Set before grafting, so that the mount is not reachable for a moment without its
            // restrictions.
            mnt->mnt_flags = mnt_flags;
            error = graft_mount_tree(mnt, walk);
        }
    }
    up_write(&ns->ns_sem);
    // Drops the reference from mount_fs_type on both outcomes: a grafted mount lives on through
    // the tree, and a refused one goes away here.
    mount_put(mnt);
    return error;
}

int do_bind_mount(path_walk_state* walk, const char* source, int recurse) {
    if (!mount_permitted()) return -EPERM;
    if (!source || !*source) return -EINVAL;
    path_walk_state old;
    int error = path_init_walk(source, WALK_FOLLOW | WALK_POSITIVE, &old);
    if (error) return error;
    namespace_* ns = current->name_space;
    down_write(&ns->ns_sem);
    error = -EINVAL;
    // The target must belong to the caller's namespace in either case; the source must too only
    // for a recursive bind, which copies the mounts below it.
    if (mount_in_namespace(walk->pw_mount) && (!recurse || mount_in_namespace(old.pw_mount))) {
        vfsmount* copy = recurse ? copy_mount_tree(old.pw_mount, old.pw_dentry)
                                 : clone_mount(old.pw_mount, old.pw_dentry);
        error = -ENOMEM;
        if (copy) {
            error = graft_mount_tree(copy, walk);
            // A recursive copy can hold many mounts, so a failed graft takes the whole copy apart.
            // After success only the creator's reference is dropped.
            if (error)
                detach_mount_tree(copy);
            else
                mount_put(copy);
        }
    }
    up_write(&ns->ns_sem);
    path_release(&old);
    return error;
}

// Climbs from "of" towards the top, counting a mount as its own ancestor. The topmost mount is its
// own parent, which ends the loop.
bool mount_is_ancestor(vfsmount* mnt, vfsmount* of) {
    for (vfsmount* p = of;; p = p->mnt_parent) {
        if (p == mnt) return true;
        if (p->mnt_parent == p) return false;
    }
}

// Moves an existing mount without copying it. Each test sets its error code first, so falling out
// of any level returns the right one, and nothing changes until all have passed.
int do_move_mount(path_walk_state* walk, const char* source) {
    if (!mount_permitted()) return -EPERM;
    if (!source || !*source) return -EINVAL;
    path_walk_state old;
    int error = path_init_walk(source, WALK_FOLLOW | WALK_POSITIVE, &old);
    if (error) return error;
    namespace_* ns = current->name_space;
    down_write(&ns->ns_sem);
    walk_to_top_mount(walk);
    mount_path parent_path = {};
    error = -EINVAL;
    if (mount_in_namespace(walk->pw_mount) && mount_in_namespace(old.pw_mount)) {
        inode* i = walk->pw_dentry->d_inode;
        // Held from the dead-directory check through the attach, so that the mount point cannot be
        // removed in between.
        semaphore_guard held(&i->i_dirop_sem);
        error = -ENOENT;
        if (!(i->i_flags & INODE_FLAG_DEAD_DIR) &&
            (IS_ROOT(walk->pw_dentry) || !d_unhashed(walk->pw_dentry))) {
            error = -EINVAL;
            // The source must be the root of a mount that has a parent, which rules out the
            // topmost mount, and a directory can only cover a directory.
            if (old.pw_dentry == old.pw_mount->mnt_root && old.pw_mount->mnt_parent != old.pw_mount &&
                S_ISDIR(i->i_mode) == S_ISDIR(old.pw_dentry->d_inode->i_mode)) {
                error = -ELOOP;
                // Moving the mount at /a onto /a/b would hang it beneath itself, a loop cut off
                // from the rest of the tree.
                if (!mount_is_ancestor(old.pw_mount, walk->pw_mount)) {
                    detach_mount(old.pw_mount, &parent_path);
                    attach_mount(old.pw_mount, walk->pw_mount, walk->pw_dentry);
                    error = 0;
                }
            }
        }
    }
    up_write(&ns->ns_sem);
    // detach_mount fills parent_path with the place the mount left. That is released only after
    // ns_sem is dropped, and only if the move happened.
    if (!error) mount_path_put(&parent_path);
    path_release(&old);
    return error;
}

long do_mount(const char* dev_name, const char* dir_name, const char* type, unsigned long flags,
              void* data) {
    // Callers may pass a magic number in the bits of this mask; they are cleared so as not to be
    // taken for flags.
    if ((flags & MOUNT_MAGIC_MASK) == MOUNT_MAGIC) flags &= ~MOUNT_MAGIC_MASK;
    if (!dir_name || !*dir_name || !terminated_in_page(dir_name)) return -EINVAL;
    if (dev_name && !terminated_in_page(dev_name)) return -EINVAL;
    u32 mnt_flags = 0;
    if (flags & MOUNT_NOSUID) mnt_flags |= MNTF_NOSUID;
    if (flags & MOUNT_NODEV) mnt_flags |= MNTF_NODEV;
    if (flags & MOUNT_NOEXEC) mnt_flags |= MNTF_NOEXEC;
    // These three now live in mnt_flags, as properties of one mount, and must not reach the file
    // system's own flags.
    flags &= ~(MOUNT_NOSUID | MOUNT_NODEV | MOUNT_NOEXEC);
    path_walk_state walk;
    int error = path_init_walk(dir_name, WALK_FOLLOW | WALK_POSITIVE, &walk);
    if (error) return error;
    // The order decides when several are given: remount wins over bind, and bind over move. Only
    // remounts and new mounts receive mnt_flags.
    if (flags & MOUNT_REMOUNT)
        error = do_remount_mount(&walk, int(flags & ~MOUNT_REMOUNT), mnt_flags, data);
    else if (flags & MOUNT_BIND)
        error = do_bind_mount(&walk, dev_name, (flags & MOUNT_REC) != 0);
    else if (flags & MOUNT_MOVE)
        error = do_move_mount(&walk, dev_name);
    else
        error = do_new_mount(&walk, type, int(flags), mnt_flags, dev_name, data);
    path_release(&walk);
    return error;
}

int do_umount_mount(vfsmount* mnt, int flags) {
    super_block* sb = mnt->mnt_sb;
    // Runs before any busy check, so a forced unmount can make the file system give up pending
    // work even if the unmount then fails.
    if ((flags & UMOUNT_FORCE) && sb->sb_op && sb->sb_op->umount_begin) sb->sb_op->umount_begin(sb);
    if (mnt == current->fs->root_mnt && !(flags & UMOUNT_DETACH)) {
        // The caller's own root cannot go; it is made read-only instead.
        down_write(&sb->sb_umount);
        int error = 0;
        if (!(sb->sb_flags & SB_RDONLY)) error = remount_super_block(sb, SB_RDONLY, nullptr);
        up_write(&sb->sb_umount);
        return error;
    }
    namespace_* ns = current->name_space;
    down_write(&ns->ns_sem);
    int error = -EBUSY;
    // An idle mount has two references, the tree's and the one held by sys_umount's path walk. A
    // third means somebody is using it; a detach goes ahead regardless.
    if (mnt->mnt_count == 2 || (flags & UMOUNT_DETACH)) {
        // An empty link means the mount had already left the namespace by the time the lock was
        // taken, which counts as success.
        if (!list_empty(&mnt->mnt_ns_link)) detach_mount_tree(mnt);
        error = 0;
    }
    up_write(&ns->ns_sem);
    return error;
}

}  // namespace

extern "C" {

// All four strings or pages are copied in before do_mount runs. Each failure frees only what was
// obtained before it, as copy_mount_options keeps no page when it fails.
long sys_mount(const char* dev_name, const char* dir_name, const char* type, unsigned long flags,
               const void* data) {
    unsigned long type_page, dev_page, data_page;
    long error = copy_mount_options(type, &type_page);
    if (error) return error;
    char* dir = getname(dir_name);
    if (IS_ERR(dir)) {
        free_page(type_page);
        return PTR_ERR(dir);
    }
    error = copy_mount_options(dev_name, &dev_page);
    if (!error) {
        error = copy_mount_options(data, &data_page);
        if (!error) {
            error = do_mount(reinterpret_cast<char*>(dev_page), dir,
                             reinterpret_cast<char*>(type_page), flags,
                             reinterpret_cast<void*>(data_page));
            free_page(data_page);
        }
        free_page(dev_page);
    }
    putname(dir);
    free_page(type_page);
    return error;
}

long sys_umount(const char* name, int flags) {
    path_walk_state walk;
    int error = __user_walk(name, WALK_FOLLOW | WALK_POSITIVE, &walk);
    if (error) return error;
    error = -EINVAL;
    // Only the root of a mount in the caller's namespace can be unmounted; a plain directory gives
    // -EINVAL before permission is considered.
    if (walk.pw_dentry == walk.pw_mount->mnt_root && mount_in_namespace(walk.pw_mount)) {
        error = -EPERM;
        if (mount_permitted()) error = do_umount_mount(walk.pw_mount, flags);
    }
    // The walk's reference keeps the mount alive while it is being detached, so it is released
    // last.
    path_release(&walk);
    return error;
}

long sys_oldumount(const char* name) { return sys_umount(name, 0); }

}  // extern "C"
