// The record a mount program hands to mount(2) for an "nfs" mount: one fixed layout, words in
// the processor's byte order, the server's socket address as it goes on the wire.
#pragma once
#include <tavek/types.h>

constexpr u32 NFS_MOUNT_VERSION = 4;
constexpr u32 NFS_MOUNT_HOSTNAME_LEN = 256;
constexpr u32 NFS_MOUNT_HANDLE_LEN = 64;
constexpr u32 NFS2_FHSIZE = 32;

struct nfs_mount_handle {
    u16 size;
    u8 data[NFS_MOUNT_HANDLE_LEN];
};

struct nfs_mount_record {
    u32 version;
    u32 fd;                       // not read
    u8 old_root[NFS2_FHSIZE];     // the root handle of layouts 1 to 3
    u32 flags;
    u32 rsize;
    u32 wsize;
    u32 timeo;                    // tenths of a second
    u32 retrans;
    u32 acregmin, acregmax, acdirmin, acdirmax;  // seconds
    u8 addr[16];                  // family, port, address (network order), zeroes
    char hostname[NFS_MOUNT_HOSTNAME_LEN];
    u32 namlen;                   // layout 2 and later
    u32 bsize;                    // layout 3 and later
    nfs_mount_handle root;        // layout 4
};
static_assert(__builtin_offsetof(nfs_mount_record, flags) == 40);
static_assert(__builtin_offsetof(nfs_mount_record, addr) == 76);
static_assert(__builtin_offsetof(nfs_mount_record, hostname) == 92);
static_assert(__builtin_offsetof(nfs_mount_record, namlen) == 348);
static_assert(__builtin_offsetof(nfs_mount_record, bsize) == 352);
static_assert(__builtin_offsetof(nfs_mount_record, root) == 356);
static_assert(sizeof(nfs_mount_record) == 424);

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
