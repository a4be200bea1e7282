// Symbolic links whose text lies in page 0 of the link's page cache, and the generic readlink.
#include <tavek/namei.h>
#include <tavek/inode.h>
#include <tavek/pagemap.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/uaccess.h>

namespace {

int readpage_filler(void* data, page* p) {
    auto* mapping = static_cast<address_space*>(data);
    return mapping->a_ops->readpage(nullptr, p);
}

// The link text, with its page held in *held; or an error pointer.
const char* page_link_text(dentry* d, page** held) {
    address_space* mapping = d->d_inode->i_mapping;
    page* p = read_cache_page(mapping, 0, readpage_filler, mapping);
    *held = nullptr;
    if (IS_ERR(p)) return ERR_PTR<const char>(PTR_ERR(p));
    ___wait_on_page(p);
    if (!page_test(p, pg_uptodate)) {
        page_cache_release(p);
        return ERR_PTR<const char>(-EIO);
    }
    *held = p;
    return static_cast<const char*>(page_address(p));
}

}  // namespace

extern "C" {

int vfs_readlink(dentry*, char* user_buffer, int buflen, const char* text) {
    if (IS_ERR(text)) return int(PTR_ERR(text));
    unsigned len = strlen(text);
    if (len > unsigned(buflen)) len = unsigned(buflen);
    if (user_write_block(user_buffer, text, len)) return -EFAULT;
    return int(len);
}

int page_readlink(dentry* d, char* user_buffer, int buflen) {
    page* p;
    const char* text = page_link_text(d, &p);
    int result = vfs_readlink(d, user_buffer, buflen, text);
    if (p) page_cache_release(p);
    return result;
}

int page_follow_link(dentry* d, path_walk_state* walk) {
    page* p;
    const char* text = page_link_text(d, &p);
    int result = vfs_follow_link(walk, text);
    if (p) page_cache_release(p);
    return result;
}

constinit const inode_operations page_symlink_inode_operations = {
    .readlink = page_readlink,
    .follow_link = page_follow_link,
};

}  // extern "C"

EXPORT_SYMBOL(page_symlink_inode_operations);
EXPORT_SYMBOL(vfs_readlink);
EXPORT_SYMBOL(vfs_follow_link);
