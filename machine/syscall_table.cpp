// The system-call table: 256 slots, named by the services that fill them. A service that is
// not linked into this kernel leaves its slot empty, and the dispatcher answers -ENOSYS.
#include <asm/ptrace.h>
#include <asm/syscall.h>

extern "C" {
[[gnu::weak]] long select_entry(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_access(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_acct(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_adjtimex(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_alarm(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_bdflush(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_brk(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_capget(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_capset(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_chdir(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_chmod(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_chown(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_chroot(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_clone(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_close(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_creat(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_create_module(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_delete_module(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_dup(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_dup2(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_execve(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_exit(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_fchdir(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_fchmod(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_fchown(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_fcntl(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_fcntl64(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_fdatasync(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_fgetxattr(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_flistxattr(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_flock(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_fork(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_fremovexattr(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_fsetxattr(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_fstat(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_fstat64(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_fstatfs(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_fsync(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_ftruncate(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_ftruncate64(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_get_kernel_syms(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_getcwd(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_getdents(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_getdents64(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_getegid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_geteuid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_getgid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_getgroups(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_getitimer(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_getpgid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_getpgrp(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_getpid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_getppid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_getpriority(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_getresgid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_getresuid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_getrlimit(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_getrusage(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_getsid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_gettid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_gettimeofday(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_getuid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_getxattr(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_init_module(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_ioctl(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_ioperm(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_iopl(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_ipc(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_kill(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_lchown(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_lgetxattr(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_link(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_listxattr(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_llistxattr(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_llseek(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_lremovexattr(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_lseek(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_lsetxattr(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_lstat(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_lstat64(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_madvise(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_mincore(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_mkdir(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_mknod(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_mlock(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_mlockall(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_mmap(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_mmap2(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_modify_ldt(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_mount(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_mprotect(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_mremap(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_msync(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_munlock(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_munlockall(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_munmap(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_nanosleep(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_newfstat(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_newlstat(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_newstat(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_newuname(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_nfsservctl(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_nice(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_old_getrlimit(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_old_readdir(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_oldumount(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_olduname(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_open(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_pause(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_pciconfig_iobase(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_pciconfig_read(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_pciconfig_write(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_personality(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_pipe(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_pivot_root(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_poll(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_prctl(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_pread(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_ptrace(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_pwrite(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_query_module(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_quotactl(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_read(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_readahead(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_readlink(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_readv(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_reboot(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_removexattr(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_rename(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_rmdir(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_rt_sigaction(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_rt_sigpending(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_rt_sigprocmask(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_rt_sigqueueinfo(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_rt_sigreturn(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_rt_sigsuspend(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_rt_sigtimedwait(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_sched_get_priority_max(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_sched_get_priority_min(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_sched_getparam(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_sched_getscheduler(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_sched_rr_get_interval(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_sched_setparam(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_sched_setscheduler(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_sched_yield(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_sendfile(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_setdomainname(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_setfsgid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_setfsuid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_setgid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_setgroups(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_sethostname(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_setitimer(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_setpgid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_setpriority(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_setregid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_setresgid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_setresuid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_setreuid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_setrlimit(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_setsid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_settimeofday(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_setuid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_setxattr(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_sgetmask(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_sigaction(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_sigaltstack(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_signal(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_sigpending(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_sigprocmask(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_sigreturn(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_sigsuspend(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_socketcall(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_ssetmask(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_stat(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_stat64(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_statfs(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_stime(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_swapoff(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_swapon(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_symlink(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_sync(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_sysctl(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_sysfs(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_sysinfo(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_syslog(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_time(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_times(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_tkill(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_truncate(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_truncate64(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_umask(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_umount(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_uname(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_unlink(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_uselib(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_ustat(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_utime(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_vfork(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_vhangup(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_vm86(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_wait4(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_waitpid(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_write(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_writev(long, long, long, long, long, long, exception_frame*);
[[gnu::weak]] long sys_ni_syscall(long, long, long, long, long, long, exception_frame*);
}

constinit syscall_service sys_call_table[syscall_slots] = {
    sys_ni_syscall,
    sys_exit,
    sys_fork,
    sys_read,
    sys_write,
    sys_open,
    sys_close,
    sys_waitpid,
    sys_creat,
    sys_link,
    sys_unlink,
    sys_execve,
    sys_chdir,
    sys_time,
    sys_mknod,
    sys_chmod,
    sys_lchown,
    sys_ni_syscall,
    sys_stat,
    sys_lseek,
    sys_getpid,
    sys_mount,
    sys_oldumount,
    sys_setuid,
    sys_getuid,
    sys_stime,
    sys_ptrace,
    sys_alarm,
    sys_fstat,
    sys_pause,
    sys_utime,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_access,
    sys_nice,
    sys_ni_syscall,
    sys_sync,
    sys_kill,
    sys_rename,
    sys_mkdir,
    sys_rmdir,
    sys_dup,
    sys_pipe,
    sys_times,
    sys_ni_syscall,
    sys_brk,
    sys_setgid,
    sys_getgid,
    sys_signal,
    sys_geteuid,
    sys_getegid,
    sys_acct,
    sys_umount,
    sys_ni_syscall,
    sys_ioctl,
    sys_fcntl,
    sys_ni_syscall,
    sys_setpgid,
    sys_ni_syscall,
    sys_olduname,
    sys_umask,
    sys_chroot,
    sys_ustat,
    sys_dup2,
    sys_getppid,
    sys_getpgrp,
    sys_setsid,
    sys_sigaction,
    sys_sgetmask,
    sys_ssetmask,
    sys_setreuid,
    sys_setregid,
    sys_sigsuspend,
    sys_sigpending,
    sys_sethostname,
    sys_setrlimit,
    sys_old_getrlimit,
    sys_getrusage,
    sys_gettimeofday,
    sys_settimeofday,
    sys_getgroups,
    sys_setgroups,
    select_entry,
    sys_symlink,
    sys_lstat,
    sys_readlink,
    sys_uselib,
    sys_swapon,
    sys_reboot,
    sys_old_readdir,
    sys_mmap,
    sys_munmap,
    sys_truncate,
    sys_ftruncate,
    sys_fchmod,
    sys_fchown,
    sys_getpriority,
    sys_setpriority,
    sys_ni_syscall,
    sys_statfs,
    sys_fstatfs,
    sys_ioperm,
    sys_socketcall,
    sys_syslog,
    sys_setitimer,
    sys_getitimer,
    sys_newstat,
    sys_newlstat,
    sys_newfstat,
    sys_uname,
    sys_iopl,
    sys_vhangup,
    sys_ni_syscall,
    sys_vm86,
    sys_wait4,
    sys_swapoff,
    sys_sysinfo,
    sys_ipc,
    sys_fsync,
    sys_sigreturn,
    sys_clone,
    sys_setdomainname,
    sys_newuname,
    sys_modify_ldt,
    sys_adjtimex,
    sys_mprotect,
    sys_sigprocmask,
    sys_create_module,
    sys_init_module,
    sys_delete_module,
    sys_get_kernel_syms,
    sys_quotactl,
    sys_getpgid,
    sys_fchdir,
    sys_bdflush,
    sys_sysfs,
    sys_personality,
    sys_ni_syscall,
    sys_setfsuid,
    sys_setfsgid,
    sys_llseek,
    sys_getdents,
    select_entry,
    sys_flock,
    sys_msync,
    sys_readv,
    sys_writev,
    sys_getsid,
    sys_fdatasync,
    sys_sysctl,
    sys_mlock,
    sys_munlock,
    sys_mlockall,
    sys_munlockall,
    sys_sched_setparam,
    sys_sched_getparam,
    sys_sched_setscheduler,
    sys_sched_getscheduler,
    sys_sched_yield,
    sys_sched_get_priority_max,
    sys_sched_get_priority_min,
    sys_sched_rr_get_interval,
    sys_nanosleep,
    sys_mremap,
    sys_setresuid,
    sys_getresuid,
    sys_query_module,
    sys_poll,
    sys_nfsservctl,
    sys_setresgid,
    sys_getresgid,
    sys_prctl,
    sys_rt_sigreturn,
    sys_rt_sigaction,
    sys_rt_sigprocmask,
    sys_rt_sigpending,
    sys_rt_sigtimedwait,
    sys_rt_sigqueueinfo,
    sys_rt_sigsuspend,
    sys_pread,
    sys_pwrite,
    sys_chown,
    sys_getcwd,
    sys_capget,
    sys_capset,
    sys_sigaltstack,
    sys_sendfile,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_vfork,
    sys_getrlimit,
    sys_readahead,
    sys_mmap2,
    sys_truncate64,
    sys_ftruncate64,
    sys_stat64,
    sys_lstat64,
    sys_fstat64,
    sys_pciconfig_read,
    sys_pciconfig_write,
    sys_pciconfig_iobase,
    sys_ni_syscall,
    sys_getdents64,
    sys_pivot_root,
    sys_fcntl64,
    sys_madvise,
    sys_mincore,
    sys_gettid,
    sys_tkill,
    sys_setxattr,
    sys_lsetxattr,
    sys_fsetxattr,
    sys_getxattr,
    sys_lgetxattr,
    sys_fgetxattr,
    sys_listxattr,
    sys_llistxattr,
    sys_flistxattr,
    sys_removexattr,
    sys_lremovexattr,
    sys_fremovexattr,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
    sys_ni_syscall,
};
