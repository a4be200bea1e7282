/* The record an "nfs" mount hands to mount(2) as its data: one fixed layout, 32-bit words in
   the processor's byte order, the server's socket address as it goes on the wire. */
#ifndef _NFS_MOUNT_H
#define _NFS_MOUNT_H
#include <stdint.h>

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

#include <tavek/abi/nfs_mount.h>

#endif
