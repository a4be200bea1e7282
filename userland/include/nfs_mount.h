/* The record an "nfs" mount hands to mount(2) as its data: one fixed layout, 32-bit words in
   the processor's byte order, the server's socket address as it goes on the wire. */
#ifndef _NFS_MOUNT_H
#define _NFS_MOUNT_H
#include <stdint.h>

#define NFS_MOUNT_VERSION 4
#define NFS_MOUNT_HOSTNAME_LEN 256
#define NFS_MOUNT_HANDLE_LEN 64
#define NFS2_FHSIZE 32

/* Mount flags; the kernel reads the low 16 bits. */
#define NFS_MOUNT_SOFT 0x0001
#define NFS_MOUNT_INTR 0x0002
#define NFS_MOUNT_SECURE 0x0004
#define NFS_MOUNT_POSIX 0x0008
#define NFS_MOUNT_NOCTO 0x0010
#define NFS_MOUNT_NOAC 0x0020
#define NFS_MOUNT_TCP 0x0040
#define NFS_MOUNT_VER3 0x0080
#define NFS_MOUNT_KERBEROS 0x0100
#define NFS_MOUNT_NONLM 0x0200
#define NFS_MOUNT_BROKEN_SUID 0x0400

struct nfs_mount_addr {
    uint16_t family; /* 2: IPv4 */
    uint16_t port;   /* network order; 0: ask the server's port mapper */
    uint32_t addr;   /* network order */
    uint8_t zero[8];
};

struct nfs_mount_handle {
    uint16_t size;
    uint8_t data[NFS_MOUNT_HANDLE_LEN];
};

struct nfs_mount_record {
    uint32_t version;
    uint32_t fd;                   /* not read */
    uint8_t old_root[NFS2_FHSIZE]; /* the root handle of layouts 1 to 3 */
    uint32_t flags;
    uint32_t rsize, wsize;         /* bytes, 0: ask the server */
    uint32_t timeo;                /* tenths of a second, 0: the transport's default */
    uint32_t retrans;              /* 0: the default */
    uint32_t acregmin, acregmax, acdirmin, acdirmax; /* seconds */
    struct nfs_mount_addr addr;
    char hostname[NFS_MOUNT_HOSTNAME_LEN];
    uint32_t namlen; /* 0: ask the server */
    uint32_t bsize;  /* 0: derive */
    struct nfs_mount_handle root;
};

_Static_assert(__builtin_offsetof(struct nfs_mount_record, flags) == 40, "flags at 40");
_Static_assert(__builtin_offsetof(struct nfs_mount_record, addr) == 76, "addr at 76");
_Static_assert(__builtin_offsetof(struct nfs_mount_record, hostname) == 92, "hostname at 92");
_Static_assert(__builtin_offsetof(struct nfs_mount_record, namlen) == 348, "namlen at 348");
_Static_assert(__builtin_offsetof(struct nfs_mount_record, bsize) == 352, "bsize at 352");
_Static_assert(__builtin_offsetof(struct nfs_mount_record, root) == 356, "root at 356");

#endif
