// Mapping a file through its page cache: the checks at mmap time and the area operations
// whose fault road brings the file's pages in.
#include <tavek/pagemap.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/vm_area.h>

constinit vm_operations file_area_ops = {
    .open = nullptr,
    .close = nullptr,
    .nopage = filemap_nopage,
};

int generic_file_mmap(file* f, vm_area_struct* area) {
    address_space* mapping = f->f_dentry->d_inode->i_mapping;
    // A shared writable map must be able to write its pages back.
    if ((area->flags & AREA_SHARED) && (area->flags & AREA_MAY_WRITE) &&
        (!mapping->a_ops || !mapping->a_ops->writepage))
        return -EINVAL;
    if (!mapping->a_ops || !mapping->a_ops->readpage) return -ENOEXEC;
    update_atime(mapping->host);
    area->ops = &file_area_ops;
    return 0;
}

EXPORT_SYMBOL(generic_file_mmap);
