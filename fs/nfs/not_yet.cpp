// NFS client routines that other NFS code already calls but that are not built yet: writing,
// directory listing, symbolic links and delayed unlink. Each does the honest thing
// for a piece that is not there.
#include <tavek/nfs_fs.h>
#include <tavek/nfs_page.h>
#include <tavek/rpc_clnt.h>
#include <tavek/file_table.h>
#include <tavek/read_write.h>
#include <tavek/pagemap.h>
#include <tavek/errno.h>

namespace {

// No write request can exist until writes are built; one that does is a fault here.
bool has_write_requests(inode* i) {
    nfs_inode_state* st = NFS_I(i);
    return st->npages || st->ndirty || st->ncommit || !list_empty(&st->writeback);
}

int nfs_readdir_not_built(file*, void*, readdir_callback) { return -EIO; }
int nfs_readlink_not_built(dentry*, char*, int) { return -EIO; }
int nfs_follow_link_not_built(dentry*, path_walk_state*) { return -EIO; }

}  // namespace

extern "C" {

int nfs_writepage(page* p) {
    unlock_page(p);
    return -EIO;
}
int nfs_prepare_write(file*, page*, unsigned, unsigned) { return -EIO; }
int nfs_commit_write(file*, page*, unsigned, unsigned) { return -EIO; }

int nfs_sync_requests(inode* i, file* f, u32, u32, int) {
    if (!i && f) i = f->f_dentry->d_inode;
    if (i && has_write_requests(i)) panic("nfs_sync_requests: write requests exist before writes are built");
    return 0;
}
int nfs_flush_list(list_link*, u32, int) { panic("nfs_flush_list: writes are not built"); }
int nfs_commit_list(list_link*, int) { panic("nfs_commit_list: commits are not built"); }

// The file stays under its hidden name on the server.
int nfs_unlink_schedule(dentry*) { return -ENOMEM; }
// Nothing is scheduled, so nothing is pending for any dentry.
void nfs_unlink_finish(dentry*) {}

const file_operations nfs_dir_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .readdir = nfs_readdir_not_built,
    .open = nfs_open_credential,
    .release = nfs_release_credential,
};

const inode_operations nfs_symlink_inode_ops = {
    .readlink = nfs_readlink_not_built,
    .follow_link = nfs_follow_link_not_built,
    .revalidate = nfs_attr_revalidate,
    .setattr = nfs_notify_change,
};

}
