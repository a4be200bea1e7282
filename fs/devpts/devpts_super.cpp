// devpts: the single instance mounted inside the kernel at boot, its mount options, and the
// super-block operations that every user mount shares.
#include "devpts_internal.h"
#include <tavek/devpts_fs.h>
#include <tavek/super.h>
#include <tavek/mount.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/statfs.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/time.h>
#include <tavek/errno.h>
#include <tavek/init.h>
#include <tavek/initcalls.h>

namespace devpts {
// Builds and tears down the super-block whose private data is a devpts_sb_info: the mount options
// and the table of terminal inodes. init_devpts_fs registers the type and mounts it, which reaches
// devpts_read_super; the resulting mount is kept in kernel_mount, through which the terminal
// driver's calls find the table. Options pass through devpts_parse_options both at mount and at
// remount.
constinit vfsmount* kernel_mount = nullptr;
}

namespace {

// A number with nothing after it; false for an empty value or trailing characters.
bool option_number(const char* value, unsigned base, u32* out) {
    if (!value || !*value) return false;
    char* end;
    // With base 0 the prefix picks the radix, so "0x10" gives 16 and "010" gives 8. The end
    // pointer shows whether the whole value was used: "5x" stops at the x and is refused.
    unsigned long n = simple_strtoul(value, &end, base);
    if (*end) return false;
    *out = u32(n);
    return true;
}

}  // namespace

// Returns 0, or 1 for an unknown word or a bad number. Values collect in locals and reach info
// only once the whole string has parsed, so a failure leaves the old settings alone. What the
// string does not name goes back to its default: a remount with just "mode=620" also drops an
// earlier uid. A null or empty string sets all defaults.
extern "C" int devpts_parse_options(char* options, devpts_sb_info* info) {
    u32 setuid = 0, setgid = 0, uid = 0, gid = 0, mode = 0600;
    for (char* word = options; word && *word;) {
        char* comma = strchr(word, ',');
        // The string is cut in place: "uid=5,mode=620" is first seen as "uid" and "5". Both
        // separators are put back before any return, so the caller gets its text unchanged.
        if (comma) *comma = 0;
        char* value = strchr(word, '=');
        if (value) *value++ = 0;
        bool ok;
        if (!strcmp(word, "uid")) {
            ok = option_number(value, 0, &uid);
            setuid = 1;
        } else if (!strcmp(word, "gid")) {
            ok = option_number(value, 0, &gid);
            setgid = 1;
        } else if (!strcmp(word, "mode")) {
            ok = option_number(value, 8, &mode);
            mode &= 0xffff;
        } else {
            ok = false;
        }
        if (value) value[-1] = '=';
        if (!comma) {
            if (!ok) return 1;
            break;
        }
        *comma = ',';
        if (!ok) return 1;
        // A trailing comma leaves an empty word here and ends the loop without error, while an
        // empty word between two commas matches no option and fails.
        word = comma + 1;
    }
    info->setuid = setuid;
    info->setgid = setgid;
    info->uid = uid;
    info->gid = gid;
    info->mode = u16(mode & 07777);
    return 0;
}

namespace {

// By now the table's reference should be the last one on each inode; a higher count is reported,
// and the reference is dropped all the same. The inodes go first because the table that leads to
// them is freed next.
void devpts_put_super(super_block* sb) {
    devpts_sb_info* info = devpts_info(sb);
    for (unsigned n = 0; n < info->max_ptys; n++) {
        inode* i = info->inodes[n];
        if (!i) continue;
        if (i->i_count != 1)
            printk("devpts_put_super: badness: entry %d count %d\n", int(n), i->i_count);
        i->i_nlink--;
        iput(i);
    }
    kfree(info->inodes);
    kfree(info);
    sb->sb_u.pointer = nullptr;
}

int devpts_statfs(super_block*, statfs* buf) {
    buf->f_type = DEVPTS_SUPER_MAGIC;
    buf->f_bsize = 1024;
    buf->f_namelen = 255;
    return 0;
}

int devpts_remount(super_block* sb, int*, char* data) {
    if (devpts_parse_options(data, devpts_info(sb))) {
        printk("devpts: called with bogus options\n");
        return -EINVAL;
    }
    return 0;
}

constexpr super_operations devpts_sops = {
    .put_super = devpts_put_super,
    .statfs = devpts_statfs,
    .remount_fs = devpts_remount,
};

// Returns the filled super-block, or null with everything it allocated released. The labels at the
// end undo the steps in reverse order, each falling into the next.
super_block* devpts_read_super(super_block* sb, void* data, int silent) {
    auto* info = static_cast<devpts_sb_info*>(kmalloc(sizeof(devpts_sb_info), gfp_kernel));
    if (!info) return nullptr;
    memset(info, 0, sizeof *info);
    info->magic = DEVPTS_SBI_MAGIC;
    info->max_ptys = DEVPTS_SLOTS;
    info->inodes = static_cast<inode**>(kmalloc(sizeof(inode*) * DEVPTS_SLOTS, gfp_kernel));
    if (!info->inodes) goto fail_info;
    memset(info->inodes, 0, sizeof(inode*) * DEVPTS_SLOTS);

    if (devpts_parse_options(static_cast<char*>(data), info) && !silent) {
        printk("devpts: called with bogus options\n");
        goto fail_table;
    }
    {
        inode* root = get_empty_inode();
        if (!root) goto fail_table;
        // Terminal inodes start at 2, so the root's number never collides with a slot's.
        root->i_ino = 1;
        root->i_mtime = root->i_atime = root->i_ctime = xtime.tv_sec;
        root->i_blocks = 0;
        root->i_blksize = 1024;
        root->i_uid = root->i_gid = 0;
        root->i_mode = S_IFDIR | 0755;
        root->i_ops = &devpts::root_inode_ops;
        root->i_fops = &devpts::root_file_ops;
        root->i_nlink = 2;
        root->i_sb = sb;
        root->i_dev = sb->sb_dev;

        sb->sb_u.pointer = info;
        sb->sb_blocksize = 1024;
        // Must agree with the block size: 1 << 10 is 1024.
        sb->sb_blocksize_bits = 10;
        sb->sb_magic = DEVPTS_SUPER_MAGIC;
        sb->sb_op = &devpts_sops;
        sb->sb_root = d_alloc_root(root);
        if (sb->sb_root) return sb;
        printk("devpts: get root dentry failed\n");
        // The pointer is cleared because info is freed just below.
        sb->sb_u.pointer = nullptr;
        iput(root);
    }
fail_table:
    kfree(info->inodes);
fail_info:
    kfree(info);
    return nullptr;
}

constinit file_system_type devpts_fs_type = {"devpts", FSTYPE_SINGLE, devpts_read_super,
                                             nullptr, nullptr, {nullptr, nullptr}};

}  // namespace

extern "C" int __init init_devpts_fs() {
    int error = register_filesystem(&devpts_fs_type);
    if (error) return error;
    vfsmount* mnt = kern_mount(&devpts_fs_type);
    if (IS_ERR(mnt)) return int(PTR_ERR(mnt));
    // Set only after the mount succeeded, so the driver's calls never see an error pointer.
    devpts::kernel_mount = mnt;
    return 0;
}

extern "C" void exit_devpts_fs() {
    unregister_filesystem(&devpts_fs_type);
    vfsmount* mnt = devpts::kernel_mount;
    // Cleared before the reference is dropped, so the add and remove calls stop using the mount
    // before it can go away.
    devpts::kernel_mount = nullptr;
    if (mnt && __atomic_sub_fetch(&mnt->mnt_count, 1, __ATOMIC_SEQ_CST) == 0) __mntput(mnt);
}
