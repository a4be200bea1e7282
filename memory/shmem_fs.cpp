// The tmpfs and shm file systems: inodes and their limits, the directory operations over the
// dentry cache, links, mounting with options, and the internal mount behind segments and shared
// anonymous memory.
#include <tavek/buffer_head.h>
#include "shmem_internal.h"
#include "page_ref.h"
#include <tavek/dcache.h>
#include <tavek/namei.h>
#include <tavek/readdir.h>
#include <tavek/file_table.h>
#include <tavek/mount.h>
#include <tavek/statfs.h>
#include <tavek/sysinfo.h>
#include <tavek/pagemap.h>
#include <tavek/vm_area.h>
#include <tavek/sched.h>
#include <tavek/time.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/fcntl.h>
#include <tavek/init.h>
#include <tavek/chrdev.h>

extern "C" {
constinit list_link shmem_inode_list = LIST_HEAD_INIT(shmem_inode_list);
constinit vfsmount* shmem_internal_mount = nullptr;
}

namespace {

constexpr u32 dir_entry_size = 20;

void touch_dir(inode* dir, long change) {
    dir->i_size += change;
    dir->i_ctime = dir->i_mtime = xtime.tv_sec;
}

void shmem_inode_delete(inode* i) {
    if (i->i_ops && i->i_ops->truncate == shmem_truncate_pages) {
        list_del(&SHMEM_I(i)->list_link);
        i->i_size = 0;
        shmem_truncate_pages(i);
    }
    SHMEM_SB(i->i_sb)->free_inodes++;
    clear_inode(i);
}

int shmem_fs_statfs(super_block* sb, statfs* buf) {
    shmem_sb_info* info = SHMEM_SB(sb);
    buf->f_type = TMPFS_MAGIC;
    buf->f_bsize = PAGE_SIZE;
    buf->f_blocks = info->max_blocks;
    buf->f_bavail = buf->f_bfree = info->free_blocks;
    buf->f_files = info->max_inodes;
    buf->f_ffree = info->free_inodes;
    buf->f_namelen = 255;
    return 0;
}

int shmem_fs_remount(super_block* sb, int*, char* data) {
    shmem_sb_info* info = SHMEM_SB(sb);
    u32 blocks = info->max_blocks, inodes = info->max_inodes;
    if (shmem_parse_mount_options(data, nullptr, nullptr, nullptr, &blocks, &inodes))
        return -EINVAL;
    return shmem_set_limits(info, blocks, inodes);
}

constexpr super_operations shmem_super_operations = {
    .put_inode = force_delete,
    .delete_inode = shmem_inode_delete,
    .statfs = shmem_fs_statfs,
    .remount_fs = shmem_fs_remount,
};

dentry* shmem_dir_lookup(inode*, dentry* d) {
    d_add(d, nullptr);
    return nullptr;
}

int shmem_dir_mknod(inode* dir, dentry* d, int mode, int dev) {
    inode* i = shmem_inode_new(dir->i_sb, mode, dev);
    if (!i) return -ENOSPC;
    touch_dir(dir, dir_entry_size);
    d_instantiate(d, i);
    dget(d);  // the name's own reference, dropped when it is removed
    return 0;
}

int shmem_dir_create(inode* dir, dentry* d, int mode) {
    return shmem_dir_mknod(dir, d, (mode & ~S_IFMT) | S_IFREG, 0);
}

int shmem_dir_mkdir(inode* dir, dentry* d, int mode) {
    int error = shmem_dir_mknod(dir, d, (mode & ~S_IFMT) | S_IFDIR, 0);
    if (!error) dir->i_nlink++;
    return error;
}

int shmem_dir_link(dentry* old, inode* dir, dentry* d) {
    inode* i = old->d_inode;
    if (S_ISDIR(i->i_mode)) return -EPERM;
    touch_dir(dir, dir_entry_size);
    i->i_ctime = xtime.tv_sec;
    i->i_nlink++;
    __atomic_add_fetch(&i->i_count, 1, __ATOMIC_SEQ_CST);
    dget(d);
    d_instantiate(d, i);
    return 0;
}

int shmem_dir_unlink(inode* dir, dentry* d) {
    touch_dir(dir, -long(dir_entry_size));
    inode* i = d->d_inode;
    i->i_ctime = xtime.tv_sec;
    i->i_nlink--;
    dput(d);
    return 0;
}

int shmem_dir_rmdir(inode* dir, dentry* d) {
    if (!dcache_dir_empty(d)) return -ENOTEMPTY;
    dir->i_nlink--;
    return shmem_dir_unlink(dir, d);
}

int shmem_dir_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d) {
    bool is_dir = S_ISDIR(old_d->d_inode->i_mode);
    if (inode* target = new_d->d_inode) {
        if (S_ISDIR(target->i_mode)) {
            if (!dcache_dir_empty(new_d)) return -ENOTEMPTY;
            old_dir->i_nlink--;
        }
        shmem_dir_unlink(new_dir, new_d);
    } else if (is_dir) {
        old_dir->i_nlink--;
        new_dir->i_nlink++;
    }
    touch_dir(old_dir, -long(dir_entry_size));
    touch_dir(new_dir, dir_entry_size);
    old_d->d_inode->i_ctime = xtime.tv_sec;
    return 0;
}

int shmem_readlink_inline(dentry* d, char* buffer, int len) {
    return vfs_readlink(d, buffer, len, reinterpret_cast<const char*>(SHMEM_I(d->d_inode)));
}

int shmem_follow_inline(dentry* d, path_walk_state* walk) {
    return vfs_follow_link(walk, reinterpret_cast<const char*>(SHMEM_I(d->d_inode)));
}

int shmem_readlink_page(dentry* d, char* buffer, int len) {
    page* p = nullptr;
    int error = shmem_page_get(d->d_inode, 0, &p);
    if (error) return error;
    error = vfs_readlink(d, buffer, len, static_cast<const char*>(page_address(p)));
    page_release(p);
    return error;
}

int shmem_follow_page(dentry* d, path_walk_state* walk) {
    page* p = nullptr;
    int error = shmem_page_get(d->d_inode, 0, &p);
    if (error) return error;
    error = vfs_follow_link(walk, static_cast<const char*>(page_address(p)));
    page_release(p);
    return error;
}

int shmem_dir_symlink(inode* dir, dentry* d, const char* target) {
    u32 length = u32(strnlen(target, PAGE_SIZE)) + 1;
    if (length > PAGE_SIZE) return -ENAMETOOLONG;
    inode* i = shmem_inode_new(dir->i_sb, S_IFLNK | 0777, 0);
    if (!i) return -ENOSPC;
    shmem_inode_info* info = SHMEM_I(i);
    i->i_size = length - 1;
    if (length <= SHMEM_INLINE_LINK) {
        memcpy(info, target, length);
        i->i_ops = &shmem_symlink_inline_operations;
    } else {
        page* p;
        {
            semaphore_guard held(&info->sem);
            p = shmem_page_locked(info, i, 0);
        }
        if (IS_ERR(p)) {
            iput(i);
            return int(long(p));
        }
        i->i_ops = &shmem_symlink_page_operations;
        list_add_tail(&info->list_link, &shmem_inode_list);
        memcpy(page_address(p), target, length);
        set_page_dirty(p);
        unlock_page(p);
        page_release(p);
    }
    touch_dir(dir, dir_entry_size);
    d_instantiate(d, i);
    dget(d);
    return 0;
}

constexpr inode_operations shmem_dir_inode_operations = {
    .create = shmem_dir_create,
    .lookup = shmem_dir_lookup,
    .link = shmem_dir_link,
    .unlink = shmem_dir_unlink,
    .symlink = shmem_dir_symlink,
    .mkdir = shmem_dir_mkdir,
    .rmdir = shmem_dir_rmdir,
    .mknod = shmem_dir_mknod,
    .rename = shmem_dir_rename,
};

// A number with the memory suffixes that fits in 32 bits, shifted down by shift.
bool option_count(char* value, u32 shift, u32* out) {
    char* end;
    unsigned long long n = memparse(value, &end);
    if (*end || end == value) return false;
    n >>= shift;
    if (n > 0xffffffffull) return false;
    *out = u32(n);
    return true;
}

bool option_number(char* value, unsigned base, u32* out) {
    char* end;
    unsigned long n = simple_strtoul(value, &end, base);
    if (*end || end == value) return false;
    *out = u32(n);
    return true;
}

super_block* shmem_fs_read_super(super_block* sb, void* data, int) {
    sysinfo si;
    si_meminfo(&si);
    u32 blocks = si.totalram / 2, inodes = si.totalram / 2;
    u32 mode = S_ISVTX | 0777;
    uid_t uid = current->fsuid;
    gid_t gid = current->fsgid;
    if (shmem_parse_mount_options(static_cast<char*>(data), &mode, &uid, &gid, &blocks, &inodes))
        return nullptr;
    shmem_sb_info* info = SHMEM_SB(sb);
    *info = {.max_blocks = blocks, .free_blocks = blocks, .max_inodes = inodes,
             .free_inodes = inodes, .stat_lock = 0};
    sb->sb_maxbytes = SHMEM_MAX_BYTES;
    sb->sb_blocksize = PAGE_SIZE;
    sb->sb_blocksize_bits = PAGE_SHIFT;
    sb->sb_magic = TMPFS_MAGIC;
    sb->sb_op = &shmem_super_operations;
    inode* root = shmem_inode_new(sb, int(S_IFDIR | (mode & ~S_IFMT)), 0);
    if (!root) return nullptr;
    root->i_uid = uid;
    root->i_gid = gid;
    dentry* d = d_alloc_root(root);
    if (!d) {
        iput(root);
        return nullptr;
    }
    sb->sb_root = d;
    return sb;
}

constinit file_system_type tmpfs_fs_type = {"tmpfs", FSTYPE_KEEP_TREE, shmem_fs_read_super,
                                            nullptr, nullptr, {nullptr, nullptr}};
constinit file_system_type shm_fs_type = {"shm", FSTYPE_KEEP_TREE, shmem_fs_read_super,
                                          nullptr, nullptr, {nullptr, nullptr}};

}  // namespace

constinit const inode_operations shmem_file_inode_operations = {
    .truncate = shmem_truncate_pages,
};
constinit const inode_operations shmem_symlink_inline_operations = {
    .readlink = shmem_readlink_inline,
    .follow_link = shmem_follow_inline,
};
constinit const inode_operations shmem_symlink_page_operations = {
    .readlink = shmem_readlink_page,
    .follow_link = shmem_follow_page,
    .truncate = shmem_truncate_pages,
};

inode* shmem_inode_new(super_block* sb, int mode, int dev) {
    shmem_sb_info* sbi = SHMEM_SB(sb);
    if (!sbi->free_inodes) return nullptr;
    sbi->free_inodes--;
    inode* i = get_empty_inode();
    if (!i) {
        sbi->free_inodes++;
        return nullptr;
    }
    i->i_sb = sb;
    i->i_dev = sb->sb_dev;
    i->i_blkbits = sb->sb_blocksize_bits;
    i->i_mode = u16(mode);
    i->i_uid = current->fsuid;
    i->i_gid = current->fsgid;
    i->i_blksize = PAGE_SIZE;
    i->i_blocks = 0;
    i->i_rdev = 0;
    i->i_mapping->a_ops = &shmem_aops;
    i->i_atime = i->i_mtime = i->i_ctime = xtime.tv_sec;
    shmem_inode_info* info = SHMEM_I(i);
    *info = {};
    sema_init(&info->sem, 1);
    info->inode = i;
    list_init(&info->list_link);
    switch (mode & S_IFMT) {
    case S_IFREG:
        i->i_ops = &shmem_file_inode_operations;
        i->i_fops = &shmem_file_operations;
        list_add_tail(&info->list_link, &shmem_inode_list);
        break;
    case S_IFDIR:
        i->i_nlink++;
        i->i_size = 2 * dir_entry_size;
        i->i_ops = &shmem_dir_inode_operations;
        i->i_fops = &dcache_dir_ops;
        break;
    case S_IFLNK:
        break;
    default:
        init_special_inode(i, u32(mode), dev);
        break;
    }
    return i;
}

extern "C" {

int shmem_parse_mount_options(char* text, u32* mode, uid_t* uid, gid_t* gid, u32* blocks,
                              u32* inodes) {
    // The mount call hands over a page that need not hold a terminator.
    if (text && strnlen(text, PAGE_SIZE) == PAGE_SIZE) {
        printk("<3>tmpfs: Bad mount option %.16s...\n", text);
        return 1;
    }
    while (text && *text) {
        char* option = text;
        text = strchr(text, ',');
        if (text) *text++ = 0;
        if (!*option) continue;
        char* value = strchr(option, '=');
        if (!value) {
            printk("<3>tmpfs: No value for mount option '%s'\n", option);
            return 1;
        }
        *value++ = 0;
        bool good;
        u32 n = 0;
        if (!strcmp(option, "size")) {
            good = option_count(value, PAGE_SHIFT, blocks);
        } else if (!strcmp(option, "nr_blocks")) {
            good = option_count(value, 0, blocks);
        } else if (!strcmp(option, "nr_inodes")) {
            good = option_count(value, 0, inodes);
        } else if (!strcmp(option, "mode")) {
            good = option_number(value, 8, &n);
            if (good && mode) *mode = n & 07777;
        } else if (!strcmp(option, "uid")) {
            good = option_number(value, 0, &n);
            if (good && uid) *uid = uid_t(n);
        } else if (!strcmp(option, "gid")) {
            good = option_number(value, 0, &n);
            if (good && gid) *gid = gid_t(n);
        } else {
            printk("<3>tmpfs: Bad mount option %s\n", option);
            return 1;
        }
        if (!good) {
            printk("<3>tmpfs: Bad value '%s' for mount option '%s'\n", value, option);
            return 1;
        }
    }
    return 0;
}

int shmem_set_limits(shmem_sb_info* info, u32 blocks, u32 inodes) {
    u32 blocks_used = info->max_blocks - info->free_blocks;
    u32 inodes_used = info->max_inodes - info->free_inodes;
    if (blocks < blocks_used || inodes < inodes_used) return -EINVAL;
    info->max_blocks = blocks;
    info->free_blocks = blocks - blocks_used;
    info->max_inodes = inodes;
    info->free_inodes = inodes - inodes_used;
    return 0;
}

file* shmem_file_setup(const char* name, unsigned long long size) {
    if (size > SHMEM_MAX_BYTES) return ERR_PTR<file>(-EINVAL);
    if (!memory_commit_ok((unsigned long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT)))
        return ERR_PTR<file>(-ENOMEM);
    dentry* root = shmem_internal_mount->mnt_sb->sb_root;
    hashed_name qname = {reinterpret_cast<const u8*>(name), u32(strlen(name)), 0};
    qname.hash = full_name_hash(qname.name, qname.len);
    dentry* d = d_alloc(root, &qname);
    if (!d) return ERR_PTR<file>(-ENOMEM);
    file* f = get_empty_filp();
    if (!f) {
        dput(d);
        return ERR_PTR<file>(-ENFILE);
    }
    inode* i = shmem_inode_new(root->d_sb, S_IFREG | 0777, 0);
    if (!i) {
        put_filp(f);
        dput(d);
        return ERR_PTR<file>(-ENOSPC);
    }
    d_instantiate(d, i);
    i->i_size = loff_t(size);
    i->i_nlink = 0;  // unlinked from the start
    f->f_mount = mount_get(shmem_internal_mount);
    f->f_dentry = d;
    f->f_ops = &shmem_file_operations;
    f->f_mode = FMODE_READ | FMODE_WRITE;
    f->f_flags = O_RDWR;
    return f;
}

int setup_shared_zero_area(vm_area_struct* area) {
    file* f = shmem_file_setup("dev/zero", area->end - area->start);
    if (IS_ERR(f)) return int(long(f));
    if (area->file) fput(area->file);
    area->file = f;
    area->ops = &shmem_area_ops;
    return 0;
}

void shmem_unuse_entry(swap_entry entry, page* p) {
    list_for_each(l, &shmem_inode_list) {
        shmem_inode_info* info = list_entry(l, shmem_inode_info, list_link);
        if (!info->swapped) continue;
        swap_entry* slot = nullptr;
        u32 index = 0;
        u32 direct_end = info->next_index < SHMEM_DIRECT ? info->next_index : SHMEM_DIRECT;
        for (u32 k = 0; k < direct_end && !slot; ++k)
            if (info->direct[k] == entry) slot = &info->direct[index = k];
        for (u32 base = SHMEM_DIRECT; !slot && base < info->next_index; base += SHMEM_WORDS) {
            swap_entry* leaf = shmem_entry_slot(info, base, nullptr);
            if (!leaf) continue;
            for (u32 k = 0; k < SHMEM_WORDS; ++k)
                if (leaf[k] == entry) {
                    slot = &leaf[k];
                    index = base + k;
                    break;
                }
        }
        if (!slot) continue;
        // The buffers of its swap I/O cannot go into the file's mapping with it.
        if (!discard_bh_page(p, 0)) return;
        swap_free(entry);
        *slot = 0;
        // The cache's own use of the slot and of the page goes; the file's mapping takes its own.
        swap_cache_remove(p);
        page_cache_add_locked(p, info->inode->i_mapping, index);
        set_page_dirty(p);
        page_set(p, pg_uptodate);
        info->swapped--;
        // The next search starts with this inode.
        list_del(&shmem_inode_list);
        list_add_tail(&shmem_inode_list, l);
        return;
    }
}

int __init tmpfs_init() {
    int error = register_filesystem(&tmpfs_fs_type);
    if (error) {
        printk("<3>Could not register tmpfs\n");
        return error;
    }
    error = register_filesystem(&shm_fs_type);
    if (error) {
        printk("<3>Could not register shm fs\n");
        unregister_filesystem(&tmpfs_fs_type);
        return error;
    }
    vfsmount* mnt = kern_mount(&tmpfs_fs_type);
    if (IS_ERR(mnt)) {
        printk("<3>could not kern_mount tmpfs\n");
        unregister_filesystem(&shm_fs_type);
        unregister_filesystem(&tmpfs_fs_type);
        return int(long(mnt));
    }
    shmem_internal_mount = mnt;
    if (shmem_set_limits(SHMEM_SB(mnt->mnt_sb), 0xffffffff, 0xffffffff))
        printk("<3>could not set limits on internal tmpfs\n");
    return 0;
}

void tmpfs_exit() {
    unregister_filesystem(&shm_fs_type);
    unregister_filesystem(&tmpfs_fs_type);
    mount_put(shmem_internal_mount);
    shmem_internal_mount = nullptr;
}

}
