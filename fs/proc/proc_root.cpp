// The /proc root: registered entries first, then the process directories; and the boot-time
// mount with the directories other parts of the kernel register into.
#include <tavek/proc_fs.h>
#include <tavek/super.h>
#include <tavek/dcache.h>
#include <tavek/read_write.h>
#include <tavek/fork.h>
#include <tavek/errno.h>

namespace {

// Joins two sources in the root directory, the registered entries and the processes, asking the
// registered ones first in both lookup and listing. At boot the file system is registered and
// mounted before entries are created.
dentry* proc_root_lookup(inode* dir, dentry* d) {
    // Tasks come and go without touching this inode, so its link count is worked out again on each
    // lookup.
    if (dir->i_ino == PROC_ROOT_INODE) dir->i_nlink = u16(proc_root.nlink + task_count);
    dentry* result = proc_lookup(dir, d);
    if (!IS_ERR(result)) return result;
    return proc_pid_lookup(dir, d);
}

int proc_root_readdir(file* f, void* buffer, readdir_callback fill) {
    if (f->f_pos < PID_DIR_FIRST_ENTRY) {
        int result = proc_readdir(f, buffer, fill);
        // Only 1 says that the registered entries are finished. The jump to PID_DIR_FIRST_ENTRY
        // then makes later calls go straight to the processes.
        if (result != 1) return result;
        f->f_pos = PID_DIR_FIRST_ENTRY;
    }
    return proc_pid_readdir(f, buffer, fill);
}

}  // namespace

extern "C" {

constexpr file_operations proc_root_operations = {
    .read = generic_read_dir,
    .readdir = proc_root_readdir,
};

constexpr inode_operations proc_root_inode_operations = {
    .lookup = proc_root_lookup,
};

void proc_boot_init() {
    if (register_filesystem(&proc_fs_type)) return;
    vfsmount* mnt = kern_mount(&proc_fs_type);
    if (IS_ERR(mnt) || !mnt) {
        unregister_filesystem(&proc_fs_type);
        return;
    }
    proc_mnt = mnt;
    proc_misc_boot_init();
    proc_net = proc_mkdir("net", nullptr);
    proc_mkdir("sysvipc", nullptr);
    // Each parent directory is made before the paths below it.
    proc_sys_root = proc_mkdir("sys", nullptr);
    proc_mkdir("sys/fs", nullptr);
    proc_mkdir("sys/fs/binfmt_misc", nullptr);
    proc_root_fs = proc_mkdir("fs", nullptr);
    proc_root_driver = proc_mkdir("driver", nullptr);
    proc_tty_boot_init();
    proc_bus = proc_mkdir("bus", nullptr);
}

}  // extern "C"
