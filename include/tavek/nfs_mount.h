// The record a mount program hands to mount(2) for an "nfs" mount: one fixed layout, words in
// the processor's byte order, the server's socket address as it goes on the wire.
#pragma once
#include <tavek/types.h>
#include <tavek/abi/nfs_mount.h>

// Mount flags; the low 16 bits count.
enum : u32 {
    NFS_MOUNT_SOFT = 0x0001,
    NFS_MOUNT_INTR = 0x0002,
    NFS_MOUNT_SECURE = 0x0004,
    NFS_MOUNT_POSIX = 0x0008,
    NFS_MOUNT_NOCTO = 0x0010,
    NFS_MOUNT_NOAC = 0x0020,
    NFS_MOUNT_TCP = 0x0040,
    NFS_MOUNT_VER3 = 0x0080,
    NFS_MOUNT_KERBEROS = 0x0100,
    NFS_MOUNT_NONLM = 0x0200,
    NFS_MOUNT_BROKEN_SUID = 0x0400,
};
