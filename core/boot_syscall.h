// System calls made by boot-time kernel code through the system-call vector, as a program
// makes them: services that are not built in answer -ENOSYS, and an exec that succeeds does
// not come back.
#pragma once

enum boot_syscall_nr : long {
    NR_exit = 1,
    NR_read = 3,
    NR_write = 4,
    NR_open = 5,
    NR_close = 6,
    NR_waitpid = 7,
    NR_unlink = 10,
    NR_execve = 11,
    NR_chdir = 12,
    NR_mknod = 14,
    NR_lseek = 19,
    NR_mount = 21,
    NR_mkdir = 39,
    NR_dup = 41,
    NR_umount = 52,
    NR_ioctl = 54,
    NR_chroot = 61,
    NR_setsid = 66,
    NR_fchdir = 133,
};

// The result, or a negative error number.
extern "C" long boot_syscall(long nr, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0,
                             long a4 = 0);

template <typename T> inline long boot_arg(T v) { return (long)v; }
