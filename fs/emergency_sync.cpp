// The emergency sync and read-only remount that the SysRq key asks for: the request is left
// for the buffer flusher, which carries it out in process context, local disks first.
#include <tavek/writeback.h>
#include <tavek/super.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>
#include <tavek/kdev_t.h>
#include <tavek/kernel.h>
#include <tavek/list.h>
#include <tavek/console.h>

namespace {

// Carries a request from emergency_sync_start to emergency_sync_or_remount through one variable: 0
// for none, 1 for sync, 2 for read-only remount. The second function walks the super-blocks twice,
// local disks before other devices, and hands each to emergency_one.
constexpr u32 SB_READ_ONLY = 1;

// Disks on this machine go first: they are the ones worth saving.
bool local_disk_major(unsigned major) {
    static constexpr u8 majors[] = {3, 8, 13, 22, 33, 34, 56, 57, 65, 66, 67, 68, 69, 70, 71,
                                    88, 89, 90, 91};
    for (u8 m : majors)
        if (m == major) return true;
    return false;
}

void emergency_one(super_block* sb, bool remount) {
    int saved = console_level();
    // Level 7 lets the "<6>" messages reach the console; the old level is put back at the end.
    console_level() = 7;
    printk("<6>%sing device %s ... ", remount ? "Remount" : "Sync", kdevname(sb->sb_dev));
    if (!remount) {
        fsync_dev(sb->sb_dev);
        printk("OK\n");
    } else if (sb->sb_flags & SB_READ_ONLY) {
        printk("R/O\n");
    } else {
        list_for_each(l, &sb->sb_files) {
            file* f = list_entry(l, file, f_link);
            if (f->f_dentry && f->f_count && f->f_dentry->d_inode &&
                (f->f_dentry->d_inode->i_mode & S_IFMT) == S_IFREG)
                f->f_mode &= ~2u;
        }
        // Data is written out before the file system is asked to turn read-only.
        fsync_dev(sb->sb_dev);
        int flags = SB_READ_ONLY;
        if (sb->sb_op && sb->sb_op->remount_fs) {
            int r = sb->sb_op->remount_fs(sb, &flags, nullptr);
            if (r) {
                printk("error %d\n", r);
            } else {
                // Only the bits in 0xc51 are taken from flags, the rest stay: sb_flags 0x2400 with
                // flags 1 becomes 0x2001. An error leaves them as they were.
                sb->sb_flags = (sb->sb_flags & ~0xc51u) | (u32(flags) & 0xc51u);
                printk("OK\n");
            }
        } else {
            printk("nothing to do\n");
        }
    }
    console_level() = saved;
}

}

extern "C" {

constinit volatile int emergency_sync_request = 0;

void emergency_sync_start(bool remount) {
    // Stored before the wake-up, so the flusher finds the request when it runs.
    emergency_sync_request = remount ? 2 : 1;
    wake_buffer_flusher();
}

void emergency_sync_or_remount() {
    bool remount = emergency_sync_request == 2;
    // Cleared before the work starts, so a request made meanwhile is kept for another run.
    emergency_sync_request = 0;
    list_for_each(l, &super_blocks) {
        super_block* sb = list_entry(l, super_block, sb_list);
        if (local_disk_major(sb->sb_dev >> 8)) emergency_one(sb, remount);
    }
    list_for_each(l, &super_blocks) {
        super_block* sb = list_entry(l, super_block, sb_list);
        unsigned major = sb->sb_dev >> 8;
        // Major 0 has no device behind it and is skipped. The major is the high part of sb_dev:
        // 0x0301 gives 3, handled in the first pass.
        if (major && !local_disk_major(major)) emergency_one(sb, remount);
    }
    int saved = console_level();
    console_level() = 7;
    printk("<6>Done.\n");
    console_level() = saved;
}

}
