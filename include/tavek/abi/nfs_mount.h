/* The record a mount program hands to mount(2) as the data of an "nfs" mount: one fixed
   layout of 424 bytes, words in the processor's byte order, the server's socket address as it
   goes on the wire. */
#ifndef TAVEK_ABI_NFS_MOUNT_H
#define TAVEK_ABI_NFS_MOUNT_H
#include <tavek/abi/abi.h>

enum {
    NFS_MOUNT_VERSION = 4,
    NFS_MOUNT_HOSTNAME_LEN = 256,
    NFS_MOUNT_HANDLE_LEN = 64,
    NFS2_FHSIZE = 32,
};

struct nfs_mount_addr {
    unsigned short family; /* 2: IPv4 */
    unsigned short port;   /* network order; 0: ask the server's port mapper */
    unsigned int addr;     /* network order */
    unsigned char zero[8];
};
abi_pin_size(struct nfs_mount_addr, 16);

struct nfs_mount_handle {
    unsigned short size;
    unsigned char data[NFS_MOUNT_HANDLE_LEN];
};
abi_pin_size(struct nfs_mount_handle, 66);

struct nfs_mount_record {
    unsigned int version;
    unsigned int fd;                     /* not read */
    unsigned char old_root[NFS2_FHSIZE]; /* the root handle of layouts 1 to 3 */
    unsigned int flags;
    unsigned int rsize, wsize;           /* bytes, 0: ask the server */
    unsigned int timeo;                  /* tenths of a second, 0: the transport's default */
    unsigned int retrans;                /* 0: the default */
    unsigned int acregmin, acregmax, acdirmin, acdirmax; /* seconds */
    struct nfs_mount_addr addr;
    char hostname[NFS_MOUNT_HOSTNAME_LEN];
    unsigned int namlen;                 /* layout 2 and later; 0: ask the server */
    unsigned int bsize;                  /* layout 3 and later; 0: derive */
    struct nfs_mount_handle root;        /* layout 4 */
};
abi_pin_size(struct nfs_mount_record, 424);
abi_pin_offset(struct nfs_mount_record, flags, 40);
abi_pin_offset(struct nfs_mount_record, addr, 76);
abi_pin_offset(struct nfs_mount_record, hostname, 92);
abi_pin_offset(struct nfs_mount_record, namlen, 348);
abi_pin_offset(struct nfs_mount_record, bsize, 352);
abi_pin_offset(struct nfs_mount_record, root, 356);

#endif
