// The proc super block: inodes made for entries, the mount and its options, statfs.
#include <tavek/proc_fs.h>
#include <tavek/super.h>
#include <tavek/dcache.h>
#include <tavek/chrdev.h>
#include <tavek/module.h>
#include <tavek/statfs.h>
#include <tavek/sched.h>
#include <tavek/time.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

namespace {

// Ties the life of inodes to the proc entries they show. proc_iget takes a use of the entry, and
// of its owner module if there is one, when it first sets up an inode; proc_delete_inode gives
// both back. Mounting makes the root inode through the same path and then applies the mount
// options to it.
void proc_read_inode(inode* i) { i->i_atime = i->i_mtime = i->i_ctime = xtime.tv_sec; }

void proc_delete_inode(inode* i) {
    clear_inode(i);
    if (proc_is_pid_inode(i->i_ino)) {
        proc_pid_delete_inode(i);
        return;
    }
    proc_entry* de = proc_entry_of(i);
    if (!de) return;
    // The owner is reached through the entry, so its use is dropped before de_put gives up the
    // hold on that entry.
    if (de->owner) __atomic_sub_fetch(&de->owner->use_count, 1, __ATOMIC_SEQ_CST);
    de_put(de);
}

int proc_statfs(super_block*, statfs* buf) {
    buf->f_type = PROC_FS_MAGIC;
    buf->f_bsize = 1024;
    buf->f_bfree = 0;
    buf->f_bavail = 0;
    buf->f_ffree = 0;
    buf->f_namelen = 255;
    return 0;
}

constexpr super_operations proc_super_operations = {
    .read_inode = proc_read_inode,
    .put_inode = force_delete,
    .delete_inode = proc_delete_inode,
    .statfs = proc_statfs,
};

// "uid=N,gid=N"; a bad option ends the parse with the values taken so far.
void proc_parse_options(char* options, uid_t* uid, gid_t* gid) {
    *uid = current->uid;
    *gid = current->gid;
    if (!options) return;
    for (char* opt = options; opt;) {
        char* comma = strchr(opt, ',');
        if (comma) *comma++ = '\0';
        // Empty pieces, as in "uid=5,,gid=6", are skipped and do not end the parse.
        if (!*opt) {
            opt = comma;
            continue;
        }
        char* value = strchr(opt, '=');
        if (value) *value++ = '\0';
        bool is_uid = !strcmp(opt, "uid"), is_gid = !strcmp(opt, "gid");
        if (!is_uid && !is_gid) return;
        if (!value || !*value) return;
        char* end;
        // Base 0 lets the prefix choose the base, so 0x10 is 16 and 010 is 8.
        unsigned long n = simple_strtoul(value, &end, 0);
        if (is_uid)
            *uid = uid_t(n);
        else
            *gid = gid_t(n);
        if (*end) return;
        opt = comma;
    }
}

super_block* proc_read_super(super_block* sb, void* data, int) {
    sb->sb_blocksize = 1024;
    sb->sb_blocksize_bits = 10;
    sb->sb_magic = PROC_FS_MAGIC;
    sb->sb_op = &proc_super_operations;
    inode* root = proc_iget(sb, PROC_ROOT_INODE, &proc_root);
    if (!root) {
        printk("proc_read_super: get root inode failed\n");
        return nullptr;
    }
    // Adds one link for each task directory; tasks with pid 0 are left out.
    for_each_task(p) if (p->pid) root->i_nlink++;
    sb->sb_root = d_alloc_root(root);
    if (!sb->sb_root) {
        printk("proc_read_super: get root inode failed\n");
        iput(root);
        return nullptr;
    }
    // Runs after proc_iget, which may have set the ids from proc_root, so the options or the
    // mounting task's ids win.
    proc_parse_options(static_cast<char*>(data), &root->i_uid, &root->i_gid);
    return sb;
}

}  // namespace

extern "C" {

constinit vfsmount* proc_mnt = nullptr;

constinit file_system_type proc_fs_type = {"proc", FSTYPE_SINGLE, proc_read_super, nullptr,
                                           nullptr, {nullptr, nullptr}};

inode* proc_iget(super_block* sb, u32 ino, proc_entry* de) {
    // The use is taken before iget and given back on failure or when the inode already holds one.
    // Only a newly set up inode keeps it, until proc_delete_inode.
    de_get(de);
    if (de->deleted)
        printk("proc_iget: using deleted entry %s, count=%d\n", de->name, de->count);
    inode* i = iget(sb, ino);
    if (!i) {
        de_put(de);
        return nullptr;
    }
    // Already made for this entry: it holds its use of the entry and owner once.
    if (i->i_fs_info.pointer == de) {
        de_put(de);
        return i;
    }
    i->i_fs_info.pointer = de;
    // A zero mode, size or link count in the entry leaves what the inode already has.
    if (de->mode) {
        i->i_mode = u16(de->mode);
        i->i_uid = de->uid;
        i->i_gid = de->gid;
    }
    if (de->size) i->i_size = de->size;
    if (de->nlink) i->i_nlink = de->nlink;
    if (de->owner) {
        __atomic_add_fetch(&de->owner->use_count, 1, __ATOMIC_SEQ_CST);
        de->owner->flags |= MODULE_USED_ONCE;
    }
    if (de->proc_iops) i->i_ops = de->proc_iops;
    // The entry's own file operations come first; a device or fifo mode gets the special setup
    // only without them.
    if (de->proc_fops) {
        i->i_fops = de->proc_fops;
    } else if (S_ISBLK(de->mode) || S_ISCHR(de->mode) || S_ISFIFO(de->mode)) {
        init_special_inode(i, de->mode, de->rdev);
    }
    return i;
}

}  // extern "C"
