// Writing a link's text into page 0 of the link inode through its mapping's own write road.
#include <tavek/pagemap.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/inode.h>
#include <tavek/string.h>

int block_symlink(inode* link, const char* text, int len) {
    // The text and its terminating zero must fit the one page.
    if (len <= 0 || unsigned(len) > PAGE_SIZE) return -ENAMETOOLONG;
    address_space* mapping = link->i_mapping;
    page* p = grab_cache_page(mapping, 0);
    if (!p) return -ENOMEM;
    unsigned bytes = unsigned(len - 1);
    int error = mapping->a_ops->prepare_write(nullptr, p, 0, bytes);
    if (!error) {
        memcpy(page_address(p), text, bytes);
        error = mapping->a_ops->commit_write(nullptr, p, 0, bytes);
    }
    if (error < 0) {
        unlock_page(p);
        __free_page(p);
        return error;
    }
    // The read completes the page beyond the text and unlocks it.
    error = mapping->a_ops->readpage(nullptr, p);
    wait_on_page(p);
    __free_page(p);
    if (error < 0) return error;
    mark_inode_dirty(link);
    return 0;
}

EXPORT_SYMBOL(block_symlink);
