// devpts: the root directory, whose entries are the slots of the terminal table, and the
// slots themselves, filled and emptied by the pseudo-terminal driver.
#include "devpts_internal.h"
#include <tavek/devpts_fs.h>
#include <tavek/mount.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/chrdev.h>
#include <tavek/readdir.h>
#include <tavek/read_write.h>
#include <tavek/file_table.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/time.h>

namespace {

// Turns slots of the terminal table into directory entries and back. The driver's calls fill and
// clear info->inodes, devpts_root_readdir lists the filled slots, and devpts_root_lookup finds one
// by its decimal name. Slot n has inode number n + 2 throughout, and devpts_revalidate counts on
// that to tell whether a cached name still matches its slot.
constexpr u32 DIRENT_TYPE_CHAR = 2;

// Null while the kernel mount does not exist, which turns the add and remove calls into no-ops.
devpts_sb_info* instance() {
    vfsmount* mnt = devpts::kernel_mount;
    return mnt ? devpts_info(mnt->mnt_sb) : nullptr;
}

int devpts_root_readdir(file* f, void* buffer, readdir_callback fill) {
    inode* dir = f->f_dentry->d_inode;
    devpts_sb_info* info = devpts_info(dir->i_sb);
    // The position doubles as the inode number: slot 5 is listed at position 7 as "5" with inode
    // 7. It advances only after an entry is accepted or an empty slot is passed, so when fill
    // refuses an entry the next call starts again with that same one.
    loff_t nr = f->f_pos;
    switch (nr) {
    case 0:
        if (fill(buffer, ".", 1, nr, dir->i_ino, DIRENT_TYPE_DIR) < 0) return 0;
        f->f_pos = ++nr;
        [[fallthrough]];
    case 1:
        if (fill(buffer, "..", 2, nr, dir->i_ino, DIRENT_TYPE_DIR) < 0) return 0;
        f->f_pos = ++nr;
        [[fallthrough]];
    default:
        while (nr >= 2 && nr - 2 < loff_t(info->max_ptys)) {
            int index = int(nr - 2);
            if (info->inodes[index]) {
                char name[16];
                int len = snprintf(name, sizeof name, "%d", index);
                if (fill(buffer, name, len, nr, u32(nr), DIRENT_TYPE_CHAR) < 0) return 0;
            }
            f->f_pos = ++nr;
        }
    }
    return 0;
}

constexpr dentry_operations devpts_dentry_ops = {.revalidate = devpts_revalidate};

// The slot a name stands for, or -1 for a name that names none.
int name_to_index(const u8* name, u32 len) {
    // Each slot has exactly one spelling: "0" is taken here, and the next test refuses "07" or
    // "+7", so two names never lead to one terminal.
    if (len == 1 && name[0] == '0') return 0;
    if (len == 0 || name[0] < '1' || name[0] > '9') return -1;
    u32 value = 0;
    for (u32 k = 0; k < len; k++) {
        if (name[k] < '0' || name[k] > '9') return -1;
        // Stops before the multiplication can wrap: 0x19999998 is 429496728, and times ten plus 9
        // gives 4294967289, which still fits in 32 bits.
        if (value > 0x19999998u) return -1;
        value = value * 10 + u32(name[k] - '0');
    }
    return value < DEVPTS_SLOTS ? int(value) : -1;
}

dentry* devpts_root_lookup(inode* dir, dentry* d) {
    devpts_sb_info* info = devpts_info(dir->i_sb);
    d->d_ops = &devpts_dentry_ops;
    int index = name_to_index(d->d_name.name, d->d_name.len);
    // Nothing is cached for a name that can never exist.
    if (index < 0 || u32(index) >= info->max_ptys) return nullptr;
    inode* i = info->inodes[index];
    // This reference is for the dentry; the table keeps its own.
    if (i) __atomic_add_fetch(&i->i_count, 1, __ATOMIC_SEQ_CST);
    // An empty slot is entered with a null inode. devpts_revalidate rejects such an entry, so a
    // terminal added later under that name is still found.
    d_add(d, i);
    return nullptr;
}

}  // namespace

namespace devpts {
constinit const inode_operations root_inode_ops = {.lookup = devpts_root_lookup};
constinit const file_operations root_file_ops = {
    .read = generic_read_dir,
    .readdir = devpts_root_readdir,
};
}

extern "C" int devpts_revalidate(dentry* d, int) {
    inode* i = d->d_inode;
    if (!i) return 0;
    devpts_sb_info* info = devpts_info(i->i_sb);
    // A number below 2 wraps to a huge slot and fails the range test.
    u32 slot = i->i_ino - 2;
    return slot < info->max_ptys && info->inodes[slot] == i;
}

extern "C" void devpts_add_pty_inode(int index, u16 device) {
    devpts_sb_info* info = instance();
    if (!info || index < 0 || u32(index) >= info->max_ptys || info->inodes[index]) return;
    inode* i = get_empty_inode();
    if (!i) return;
    super_block* sb = devpts::kernel_mount->mnt_sb;
    i->i_ino = u32(index) + 2;
    i->i_sb = sb;
    i->i_dev = sb->sb_dev;
    i->i_uid = info->setuid ? info->uid : current->fsuid;
    i->i_gid = info->setgid ? info->gid : current->fsgid;
    i->i_mtime = i->i_atime = i->i_ctime = xtime.tv_sec;
    i->i_blocks = 0;
    i->i_blksize = 1024;
    init_special_inode(i, S_IFCHR | info->mode, device);
    // Making the inode may have slept: someone else may have filled the slot meanwhile.
    if (info->inodes[index]) {
        iput(i);
        return;
    }
    info->inodes[index] = i;
}

extern "C" void devpts_remove_pty_inode(int index) {
    devpts_sb_info* info = instance();
    if (!info || index < 0 || u32(index) >= info->max_ptys) return;
    inode* i = info->inodes[index];
    if (!i) return;
    // The slot is emptied before the table's reference is dropped, so a lookup cannot pick up the
    // inode from here any more, and dentries that still hold it fail devpts_revalidate.
    info->inodes[index] = nullptr;
    i->i_nlink--;
    iput(i);
}
