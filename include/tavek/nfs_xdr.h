// The argument and result records of the NFS calls that the version operations build, as
// their encoders and decoders take them.
#pragma once
#include <tavek/types.h>
#include <tavek/nfs_fs.h>
#include <tavek/rpc_clnt.h>

struct nfs_diropargs {
    nfs_handle* handle;
    const u8* name;
    u32 len;
};
static_assert(sizeof(nfs_diropargs) == 12);

struct nfs_sattrargs {
    nfs_handle* handle;
    inode_attr_change* change;
};

struct nfs_createargs {
    nfs_handle* handle;
    const u8* name;
    u32 len;
    inode_attr_change* change;
};

struct nfs_renameargs {
    nfs_handle* from_handle;
    const u8* from_name;
    u32 from_len;
    nfs_handle* to_handle;
    const u8* to_name;
    u32 to_len;
};

struct nfs_linkargs {
    nfs_handle* from_handle;
    nfs_handle* to_handle;
    const u8* to_name;
    u32 to_len;
};

struct nfs_symlinkargs {
    nfs_handle* from_handle;
    const u8* from_name;
    u32 from_len;
    const u8* to_path;
    u32 to_len;
    inode_attr_change* change;
};

struct nfs_readdirargs {
    nfs_handle* handle;
    u32 cookie;
    u32 count;
    page** pages;
};

struct nfs_readlinkargs {
    nfs_handle* handle;
    u32 count;
    page** pages;
};

struct nfs_diropok {
    nfs_handle* handle;
    nfs_attributes* attributes;
};

extern "C" {
// The version-2 procedures, indexed by procedure number.
extern rpc_procedure nfs2_procedures[18];
// The version-3 procedures' version record.
extern rpc_version nfs_version3;
}

// ---- Version 3 ----

enum : u32 { NFS3_CREATE_UNCHECKED = 0, NFS3_CREATE_GUARDED = 1, NFS3_CREATE_EXCLUSIVE = 2 };
// ACCESS bits.
enum : u32 {
    NFS3_ACCESS_READ = 0x01, NFS3_ACCESS_LOOKUP = 0x02, NFS3_ACCESS_MODIFY = 0x04,
    NFS3_ACCESS_EXTEND = 0x08, NFS3_ACCESS_DELETE = 0x10, NFS3_ACCESS_EXECUTE = 0x20,
};
// File types on the version-3 wire.
enum : u32 {
    NF3REG = 1, NF3DIR = 2, NF3BLK = 3, NF3CHR = 4, NF3LNK = 5, NF3SOCK = 6, NF3FIFO = 7,
};

struct nfs3_sattrargs {
    nfs_handle* handle;
    inode_attr_change* change;
    u32 guard;
    u64 guardtime;
};

struct nfs3_accessargs {
    nfs_handle* handle;
    u32 access;
};

struct nfs3_createargs {
    nfs_handle* handle;
    const u8* name;
    u32 len;
    inode_attr_change* change;
    u32 createmode;
    u32 verifier[2];
};

struct nfs3_mkdirargs {
    nfs_handle* handle;
    const u8* name;
    u32 len;
    inode_attr_change* change;
};

struct nfs3_symlinkargs {
    nfs_handle* from_handle;
    const u8* from_name;
    u32 from_len;
    const u8* to_path;
    u32 to_len;
    inode_attr_change* change;
};

struct nfs3_mknodargs {
    nfs_handle* handle;
    const u8* name;
    u32 len;
    u32 type;
    inode_attr_change* change;
    dev_t rdev;
};

struct nfs3_readdirargs {
    nfs_handle* handle;
    u64 cookie;
    u32 verifier[2];
    int plus;
    u32 count;
    page** pages;
};

struct nfs3_diropres {
    nfs_attributes* dir_attr;
    nfs_handle* handle;
    nfs_attributes* attributes;
};

struct nfs3_accessres {
    nfs_attributes* attributes;
    u32 access;
};

struct nfs3_renameres {
    nfs_attributes* from_attr;
    nfs_attributes* to_attr;
};

struct nfs3_linkres {
    nfs_attributes* dir_attr;
    nfs_attributes* attributes;
};

struct nfs3_readdirres {
    nfs_attributes* dir_attr;
    u32* verifier;
    int plus;
};

extern "C" {
// The version-3 procedures, indexed by procedure number.
extern rpc_procedure nfs3_procedures[22];
// rpc_call_sync that waits out the server's JUKEBOX answers, 5 s apart, until another answer
// comes or a signal ends the wait.
int nfs3_call_retry(rpc_clnt* clnt, rpc_message* msg, int flags);
// The decode_dirent slot of version 3.
u32* nfs3_decode_dirent(u32* p, nfs_dir_entry* entry, int plus);
}
