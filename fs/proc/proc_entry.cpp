// The tree of registered /proc entries: their inode numbers, creation, removal and the use
// counts that keep a removed entry's record alive while inodes still point at it.
#include <tavek/proc_fs.h>
#include <tavek/dcache.h>
#include <tavek/file_table.h>
#include <tavek/mount.h>
#include <tavek/super.h>
#include <tavek/module.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

extern "C" {
constinit proc_entry proc_root = {
    .low_ino = PROC_ROOT_INODE,
    .namelen = 5,
    .name = "/proc",
    .mode = S_IFDIR | 0555,
    .nlink = 2,
    .proc_iops = const_cast<inode_operations*>(&proc_root_inode_operations),
    .proc_fops = const_cast<file_operations*>(&proc_root_operations),
    .parent = &proc_root,
};
constinit proc_entry* proc_net = nullptr;
constinit proc_entry* proc_sys_root = nullptr;
constinit proc_entry* proc_root_fs = nullptr;
constinit proc_entry* proc_root_driver = nullptr;
constinit proc_entry* proc_bus = nullptr;
constinit proc_entry* proc_tty_ldisc = nullptr;
constinit proc_entry* proc_tty_driver = nullptr;
constinit proc_entry* proc_root_kcore = nullptr;
}

namespace {

constinit u32 proc_alloc_map[PROC_DYNAMIC_COUNT / 32] = {};

// 0 when every dynamic number is taken.
u32 make_inode_number() {
    for (u32 word = 0; word < PROC_DYNAMIC_COUNT / 32; word++) {
        if (proc_alloc_map[word] == ~0u) continue;
        u32 bit = u32(__builtin_ctz(~proc_alloc_map[word]));
        proc_alloc_map[word] |= 1u << bit;
        return PROC_DYNAMIC_BASE + word * 32 + bit;
    }
    return 0;
}

void release_inode_number(u32 ino) {
    if (ino < PROC_DYNAMIC_BASE || ino >= PROC_DYNAMIC_BASE + PROC_DYNAMIC_COUNT) return;
    u32 n = ino - PROC_DYNAMIC_BASE;
    proc_alloc_map[n / 32] &= ~(1u << (n % 32));
}

bool name_is(const proc_entry* de, const char* name, size_t len) {
    return de->namelen == len && !memcmp(de->name, name, len);
}

// Resolves every component before the last slash; the parent and the last component, or
// false when a directory on the way is missing.
bool proc_path_parent(const char* name, proc_entry** parent, const char** last) {
    proc_entry* de = &proc_root;
    const char* cp = name;
    for (const char* slash; (slash = strchr(cp, '/')) != nullptr; cp = slash + 1) {
        size_t len = size_t(slash - cp);
        proc_entry* child = de->subdir;
        while (child && !name_is(child, cp, len)) child = child->next;
        if (!child) return false;
        de = child;
    }
    *parent = de;
    *last = cp;
    return true;
}

void free_proc_entry(proc_entry* de) {
    if (de->low_ino < PROC_DYNAMIC_BASE || de->low_ino >= PROC_DYNAMIC_BASE + PROC_DYNAMIC_COUNT)
        return;
    release_inode_number(de->low_ino);
    if (S_ISLNK(de->mode) && de->data) kfree(de->data);
    kfree(de);
}

// A zeroed record with a copy of the last path component behind it.
proc_entry* proc_create(proc_entry** parent, const char* name, u32 mode, u16 nlink) {
    if (!name || !*name) return nullptr;
    const char* last = name;
    if (!*parent && !proc_path_parent(name, parent, &last)) return nullptr;
    size_t len = strlen(last);
    if (!len || len > 0xffff) return nullptr;
    auto* de = static_cast<proc_entry*>(kmalloc(sizeof(proc_entry) + len + 1, gfp_kernel));
    if (!de) return nullptr;
    memset(de, 0, sizeof *de);
    char* copy = reinterpret_cast<char*>(de + 1);
    memcpy(copy, last, len + 1);
    de->name = copy;
    de->namelen = u16(len);
    de->mode = mode;
    de->nlink = nlink;
    return de;
}

int proc_register(proc_entry* dir, proc_entry* de) {
    u32 ino = make_inode_number();
    if (!ino) return -EAGAIN;
    de->low_ino = u16(ino);
    de->next = dir->subdir;
    de->parent = dir;
    dir->subdir = de;
    if (S_ISDIR(de->mode)) {
        if (!de->proc_iops) {
            de->proc_fops = const_cast<file_operations*>(&proc_dir_operations);
            de->proc_iops = const_cast<inode_operations*>(&proc_dir_inode_operations);
        }
        dir->nlink++;
    } else if (S_ISLNK(de->mode)) {
        if (!de->proc_iops)
            de->proc_iops = const_cast<inode_operations*>(&proc_link_inode_operations);
    } else if (S_ISREG(de->mode)) {
        if (!de->proc_fops) de->proc_fops = const_cast<file_operations*>(&proc_file_operations);
    }
    return 0;
}

// Creation ends here: a record that cannot be linked is freed, so callers see none.
proc_entry* register_or_free(proc_entry* parent, proc_entry* de) {
    if (proc_register(parent, de) == 0) return de;
    if (S_ISLNK(de->mode) && de->data) kfree(de->data);
    kfree(de);
    return nullptr;
}

// Open files of the entry lose their operations: the owner's routines may be gone soon. Each
// is released now, while they are still there, since its last fput will find no release.
void proc_kill_inodes(proc_entry* de) {
    if (!proc_mnt) return;
    super_block* sb = proc_mnt->mnt_sb;
    list_for_each(l, &sb->sb_files) {
        file* f = list_entry(l, file, f_link);
        dentry* d = f->f_dentry;
        if (!d || d->d_ops != &proc_dentry_operations) continue;
        if (!d->d_inode || proc_is_pid_inode(d->d_inode->i_ino)) continue;
        if (proc_entry_of(d->d_inode) != de) continue;
        const file_operations* ops = f->f_ops;
        if (ops && ops->release) ops->release(d->d_inode, f);
        f->f_ops = nullptr;
        if (ops && ops->owner) __atomic_sub_fetch(&ops->owner->use_count, 1, __ATOMIC_SEQ_CST);
    }
}

}  // namespace

extern "C" {

proc_entry* create_proc_entry(const char* name, u32 mode, proc_entry* parent) {
    u16 nlink = 1;
    if (S_ISDIR(mode)) {
        if ((mode & 07777) == 0) mode |= 0555;
        nlink = 2;
    } else {
        if ((mode & S_IFMT) == 0) mode |= S_IFREG;
        if ((mode & 07777) == 0) mode |= 0444;
    }
    proc_entry* de = proc_create(&parent, name, mode, nlink);
    if (!de) return nullptr;
    if (S_ISDIR(mode)) {
        de->proc_fops = const_cast<file_operations*>(&proc_dir_operations);
        de->proc_iops = const_cast<inode_operations*>(&proc_dir_inode_operations);
    }
    return register_or_free(parent, de);
}

proc_entry* proc_mkdir(const char* name, proc_entry* parent) {
    proc_entry* de = proc_create(&parent, name, S_IFDIR | 0555, 2);
    if (!de) return nullptr;
    de->proc_fops = const_cast<file_operations*>(&proc_dir_operations);
    de->proc_iops = const_cast<inode_operations*>(&proc_dir_inode_operations);
    return register_or_free(parent, de);
}

proc_entry* proc_mknod(const char* name, u32 mode, proc_entry* parent, u16 rdev) {
    proc_entry* de = proc_create(&parent, name, mode, 1);
    if (!de) return nullptr;
    de->rdev = rdev;
    return register_or_free(parent, de);
}

proc_entry* proc_symlink(const char* name, proc_entry* parent, const char* target) {
    proc_entry* de = proc_create(&parent, name, S_IFLNK | 0777, 1);
    if (!de) return nullptr;
    size_t len = strlen(target);
    auto* text = static_cast<char*>(kmalloc(len + 1, gfp_kernel));
    if (!text) {
        kfree(de);
        return nullptr;
    }
    memcpy(text, target, len + 1);
    de->data = text;
    de->size = u32(len);
    return register_or_free(parent, de);
}

void remove_proc_entry(const char* name, proc_entry* parent) {
    if (!name || !*name) return;
    const char* last = name;
    if (!parent && !proc_path_parent(name, &parent, &last)) return;
    size_t len = strlen(last);
    for (proc_entry** link = &parent->subdir; *link; link = &(*link)->next) {
        proc_entry* de = *link;
        if (!name_is(de, last, len)) continue;
        *link = de->next;
        de->next = nullptr;
        if (S_ISDIR(de->mode)) parent->nlink--;
        // The number stays taken while the record lives: an inode still cached under it
        // must not be found for a newer entry.
        proc_kill_inodes(de);
        de->nlink = 0;
        if (!__atomic_load_n(&de->count, __ATOMIC_SEQ_CST)) {
            free_proc_entry(de);
        } else {
            de->deleted = 1;
            printk("remove_proc_entry: %s/%s busy, count=%d\n", parent->name, de->name,
                   de->count);
        }
        return;
    }
}

void de_get(proc_entry* de) {
    if (de) __atomic_add_fetch(&de->count, 1, __ATOMIC_SEQ_CST);
}

void de_put(proc_entry* de) {
    if (!de) return;
    if (!__atomic_load_n(&de->count, __ATOMIC_SEQ_CST)) {
        printk("de_put: entry %s already free!\n", de->name);
        return;
    }
    if (__atomic_sub_fetch(&de->count, 1, __ATOMIC_SEQ_CST) == 0 && de->deleted) {
        printk("de_put: deferred delete of %s\n", de->name);
        free_proc_entry(de);
    }
}

}  // extern "C"
