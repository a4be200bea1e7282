// NFS symbolic links: the link's text is read once into page 0 of the link inode's page cache,
// as the version's readlink operation leaves it there (a length word, the text, a NUL).
#include <tavek/nfs_fs.h>
#include <tavek/pagemap.h>
#include <tavek/namei.h>
#include <tavek/mm.h>
#include <tavek/errno.h>

namespace {

int nfs_symlink_filler(void* data, page* p) {
    auto* i = static_cast<inode*>(data);
    int error = NFS_PROTO(i)->readlink(i, p);
    if (error < 0) {
        page_set(p, pg_error);
        unlock_page(p);
        return -EIO;
    }
    page_set(p, pg_uptodate);
    unlock_page(p);
    return 0;
}

// The text, in page 0 held by one reference for the caller, or an error pointer.
const char* nfs_get_link_text(inode* i, page** held) {
    page* p = read_cache_page(i->i_mapping, 0, nfs_symlink_filler, i);
    if (IS_ERR(p)) return ERR_PTR<const char>(PTR_ERR(p));
    wait_on_page(p);
    if (!page_test(p, pg_uptodate)) {
        __free_page(p);
        return ERR_PTR<const char>(-EIO);
    }
    *held = p;
    return static_cast<const char*>(page_address(p)) + 4;
}

int nfs_readlink_op(dentry* d, char* buffer, int buflen) {
    page* held = nullptr;
    const char* text = nfs_get_link_text(d->d_inode, &held);
    int result = vfs_readlink(d, buffer, buflen, text);
    if (held) __free_page(held);
    return result;
}

int nfs_follow_link_op(dentry* d, path_walk_state* walk) {
    page* held = nullptr;
    const char* text = nfs_get_link_text(d->d_inode, &held);
    int result = vfs_follow_link(walk, text);
    if (held) __free_page(held);
    return result;
}

}  // namespace

extern "C" const inode_operations nfs_symlink_inode_ops = {
    .readlink = nfs_readlink_op,
    .follow_link = nfs_follow_link_op,
    .revalidate = nfs_attr_revalidate,
    .setattr = nfs_notify_change,
};
