// Capability checks: a privileged action tests one bit of the effective set, and a granted
// check records that the task used super-user rights.
#pragma once
#include <tavek/sched.h>

enum : int {
    CAP_CHOWN = 0,
    CAP_DAC_OVERRIDE = 1,
    CAP_DAC_READ_SEARCH = 2,
    CAP_FOWNER = 3,
    CAP_FSETID = 4,
    CAP_KILL = 5,
    CAP_SETGID = 6,
    CAP_SETUID = 7,
    CAP_SETPCAP = 8,
    CAP_LINUX_IMMUTABLE = 9,
    CAP_NET_BIND_SERVICE = 10,
    CAP_NET_BROADCAST = 11,
    CAP_NET_ADMIN = 12,
    CAP_NET_RAW = 13,
    CAP_IPC_LOCK = 14,
    CAP_IPC_OWNER = 15,
    CAP_SYS_MODULE = 16,
    CAP_SYS_RAWIO = 17,
    CAP_SYS_CHROOT = 18,
    CAP_SYS_PTRACE = 19,
    CAP_SYS_ADMIN = 21,
    CAP_SYS_BOOT = 22,
    CAP_SYS_NICE = 23,
    CAP_SYS_RESOURCE = 24,
    CAP_SYS_TIME = 25,
    CAP_SYS_TTY_CONFIG = 26,
    CAP_MKNOD = 27,
};

// Bit 4 of the secure bits keeps the set-uid calls from adjusting the capability sets.
constexpr unsigned long SECURE_NO_SETUID_FIXUP = 4;
// The capabilities a file system check uses: bits 0 to 4.
constexpr unsigned long CAP_FS_MASK = 0x1f;

extern "C" {
// Group membership: the fs gid (or effective gid) or one of the supplementary groups.
int in_group_p(gid_t gid);
int in_egroup_p(gid_t gid);
extern unsigned long securebits;
extern unsigned long cap_bset;
}

inline bool capable(int cap) {
    if (current->caps_effective & (1ul << cap)) {
        current->flags |= PF_SUPERPRIV;
        return true;
    }
    return false;
}
