// Directory notification: registrations made through fcntl on an open directory, and the
// signal their owners get when an event they watch happens in it.
#include <tavek/dnotify.h>
#include <tavek/fasync.h>
#include <tavek/fs.h>
#include <tavek/file_table.h>
#include <tavek/slab.h>
#include <tavek/sched.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/init.h>
#include <tavek/initcalls.h>
#include <tavek/export.h>

namespace {

// Keeps a list of registrations on each directory inode, one per pair of open file and owner, and
// beside it i_dnotify_mask, the union of the events they watch. fcntl_dirnotify adds or widens a
// registration, inode_dir_notify signals and drops it, and dnotify_flush removes it. The list and
// the mask must change together.
constinit kmem_cache* dnotify_cache = nullptr;

// Rebuilt from the whole list because entries share bits: with masks 0x2 and 0x6, removing the
// second must leave 0x2, which clearing its bits would lose.
void dnotify_mask_update(inode* dir) {
    u32 mask = 0;
    for (dnotify_struct* e = dir->i_dnotify; e; e = e->dn_next) mask |= e->dn_mask;
    dir->i_dnotify_mask = mask & ~NOTIFY_MULTISHOT;
}

}  // namespace

extern "C" {

constinit int dir_notify_enable = 1;

void dnotify_flush(file* f, files_struct* owner) {
    inode* dir = f->f_dentry->d_inode;
    if (!S_ISDIR(dir->i_mode)) return;
    for (dnotify_struct** link = &dir->i_dnotify; *link; link = &(*link)->dn_next) {
        dnotify_struct* e = *link;
        if (e->dn_file != f || e->dn_owner != owner) continue;
        *link = e->dn_next;
        kmem_cache_free(dnotify_cache, e);
        dnotify_mask_update(dir);
        // One match is enough, since fcntl_dirnotify widens an existing entry instead of adding a
        // second for the same file and owner.
        return;
    }
}

long fcntl_dirnotify(int fd, file* f, unsigned long arg) {
    files_struct* owner = current->files;
    // No event bits means cancel. This comes before the enable test, so registrations can be
    // removed even while new ones are refused.
    if (!(arg & ~u32(NOTIFY_MULTISHOT))) {
        dnotify_flush(f, owner);
        return 0;
    }
    if (!dir_notify_enable) return -EINVAL;
    inode* dir = f->f_dentry->d_inode;
    if (!S_ISDIR(dir->i_mode)) return -ENOTDIR;
    u32 events = u32(arg) & ~NOTIFY_MULTISHOT;
    for (dnotify_struct* e = dir->i_dnotify; e; e = e->dn_next) {
        if (e->dn_file != f || e->dn_owner != owner) continue;
        e->dn_fd = fd;
        // Events add up over calls, and once the multishot bit is set here it stays until the
        // entry goes.
        e->dn_mask |= u32(arg);
        dir->i_dnotify_mask |= events;
        return 0;
    }
    auto* e = static_cast<dnotify_struct*>(kmem_cache_alloc(dnotify_cache, gfp_kernel));
    if (!e) return -ENOMEM;
    f->f_owner.fo_pid = current->pid;
    f->f_owner.fo_uid = current->uid;
    f->f_owner.fo_euid = current->euid;
    e->dn_mask = u32(arg);
    e->dn_fd = fd;
    e->dn_file = f;
    e->dn_owner = owner;
    e->dn_next = dir->i_dnotify;
    dir->i_dnotify = e;
    dir->i_dnotify_mask |= events;
    return 0;
}

void inode_dir_notify(inode* dir, u32 events) {
    bool removed = false;
    for (dnotify_struct** link = &dir->i_dnotify; *link;) {
        dnotify_struct* e = *link;
        if (!(e->dn_mask & events)) {
            link = &e->dn_next;
            continue;
        }
        if (e->dn_file->f_owner.fo_pid) send_sigio(&e->dn_file->f_owner, e->dn_fd, POLL_MSG);
        // Without the multishot bit an entry fires once and is unlinked. Then link stays where it
        // is, because it already leads to the next entry.
        if (e->dn_mask & NOTIFY_MULTISHOT) {
            link = &e->dn_next;
            continue;
        }
        *link = e->dn_next;
        kmem_cache_free(dnotify_cache, e);
        removed = true;
    }
    if (removed) dnotify_mask_update(dir);
}

int __init dnotify_cache_init() {
    dnotify_cache = kmem_cache_create("dnotify_cache", sizeof(dnotify_struct), 0, 0, nullptr,
                                      nullptr);
    if (!dnotify_cache) panic("cannot create dnotify slab cache");
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(inode_dir_notify);
