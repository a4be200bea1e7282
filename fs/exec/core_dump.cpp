// The core-dump entry of signal delivery: names, opens and checks the core file, then lets the
// task's format write it. One core per memory map.
#include <tavek/fs.h>
#include <tavek/binfmt.h>
#include <tavek/dcache.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/mm_struct.h>
#include <tavek/sched.h>

// sysctl kernel "core_uses_pid": name every core "core.PID".
constinit int core_uses_pid = 0;

extern "C" int write_core_dump(long signr, exception_frame* regs) {
    task_struct* self = current;
    binfmt* fmt = self->binfmt;
    mm_struct* map = self->mm;
    if (!fmt || !fmt->core_dump || !map || !map->dumpable) return 0;
    map->dumpable = 0;
    if (self->limits[RLIMIT_CORE].rlim_cur < fmt->min_coredump) return 0;

    char name[16] = "core";
    if (core_uses_pid || map->users > 1) snprintf(name, sizeof name, "core.%d", self->pid);
    file* f = filp_open(name, O_CREAT | O_RDWR | O_NOFOLLOW, 0600);
    if (IS_ERR(f)) return 0;
    dentry* d = f->f_dentry;
    inode* i = d->d_inode;
    int result = 0;
    // A core goes only into a file of the task's own: one that another user set out would
    // receive this task's memory.
    if (i->i_nlink <= 1 && !d_unhashed(d) && S_ISREG(i->i_mode) && i->i_uid == self->fsuid &&
        f->f_ops && f->f_ops->write && do_truncate(d, 0) == 0)
        result = fmt->core_dump(signr, regs, f);
    filp_close(f, self->files);
    return result;
}
