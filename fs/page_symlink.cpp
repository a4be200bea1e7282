// Symbolic links whose text lies in page 0 of the link's own page cache.
#include <tavek/pagemap.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/inode.h>
#include <tavek/namei.h>
#include <tavek/string.h>

namespace {

int fill_by_readpage(void*, page* p) { return p->mapping->a_ops->readpage(nullptr, p); }

// The text in the page, held by one reference the caller drops; or an error pointer.
const char* page_link_text(dentry* d, page** held) {
    address_space* mapping = d->d_inode->i_mapping;
    page* p = read_cache_page(mapping, 0, fill_by_readpage, nullptr);
    if (IS_ERR(p)) return ERR_PTR<const char>(PTR_ERR(p));
    wait_on_page(p);
    const char* text = static_cast<const char*>(page_address(p));
    // A text that fills the page without its end cannot be told from a damaged one.
    if (!page_test(p, pg_uptodate) || strnlen(text, PAGE_SIZE) == PAGE_SIZE) {
        __free_page(p);
        return ERR_PTR<const char>(-EIO);
    }
    *held = p;
    return text;
}

}  // namespace

int page_readlink(dentry* d, char* user_buffer, int buflen) {
    page* held = nullptr;
    const char* text = page_link_text(d, &held);
    if (IS_ERR(text)) return int(PTR_ERR(text));
    int result = vfs_readlink(d, user_buffer, buflen, text);
    __free_page(held);
    return result;
}

int page_follow_link(dentry* d, path_walk_state* walk) {
    page* held = nullptr;
    const char* text = page_link_text(d, &held);
    // An error text ends the walk with its error.
    int result = vfs_follow_link(walk, text);
    if (held) __free_page(held);
    return result;
}

constinit const inode_operations page_symlink_inode_operations = {
    .readlink = page_readlink,
    .follow_link = page_follow_link,
};

EXPORT_SYMBOL(page_readlink);
EXPORT_SYMBOL(page_follow_link);
EXPORT_SYMBOL(page_symlink_inode_operations);
