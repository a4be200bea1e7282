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
