// Reading pages into the cache ahead of the reader: one page, a cluster, and the per-file
// window that doubles while the file is read in order, up to the device's maximum.
#include <tavek/swap.h>
#include <tavek/pagemap.h>
#include <tavek/blkdev.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/read_write.h>
#include <tavek/swap.h>
#include <tavek/syscalls.h>
#include "page_ref.h"

constinit int vm_max_readahead = 31;
constinit int vm_min_readahead = 3;


int page_cache_fill(file* f, u32 index) {
    address_space* mapping = f->f_dentry->d_inode->i_mapping;
    page** bucket = page_hash_bucket(mapping, index);
    page* p = __find_get_page(mapping, index, bucket);
    if (p) {
        page_release(p);
        return 0;
    }
    p = page_cache_alloc(mapping);
    if (!p) return -ENOMEM;
    int error = 0;
    if (!page_cache_add_unique(p, mapping, index, bucket))
        error = mapping->a_ops->readpage(f, p);
    page_release(p);
    return error;
}

int page_cache_fill_cluster(file* f, u32 index, u32 size_in_pages) {
    u32 pages = 1u << page_cluster;
    u32 first = index & ~(pages - 1);
    for (u32 i = first; i < first + pages && i < size_in_pages; ++i) {
        int error = page_cache_fill(f, i);
        if (error) return error;
    }
    return 0;
}

int inode_max_readahead(inode* i) {
    // The table has no row for the last major.
    if (i->i_dev && major_of(i->i_dev) < MAX_BLKDEV) {
        int* per_minor = max_readahead[major_of(i->i_dev)];
        if (per_minor) return per_minor[minor_of(i->i_dev)];
    }
    return vm_max_readahead;
}

void file_readahead(int ok, file* f, inode* i, page* p) {
    u32 index = p->index;
    u32 end_index = u32(i->i_size >> PAGE_SHIFT);
    int most = inode_max_readahead(i);
    u32 max_ahead = most > 0 ? u32(most) : 0;
    u32 base = index;
    u32 limit = 0;

    if (page_test(p, pg_locked)) {
        // Its read is still pending: outside the last window a new one starts here.
        if (!f->f_ra_len || index >= f->f_ra_end || index + f->f_ra_win < f->f_ra_end) {
            limit = index < end_index ? f->f_ra_max : 0;
            f->f_ra_win = 0;
            f->f_ra_len = 1;
            if (!limit) {
                f->f_ra_end = index + 1;
                f->f_ra_win = 1;
            }
        }
    } else if (ok && f->f_ra_max && f->f_ra_end >= 1 && index <= f->f_ra_end &&
               index + f->f_ra_len >= f->f_ra_end) {
        // The reader has reached the last read-ahead: read on from its end.
        base = f->f_ra_end - 1;
        limit = base < end_index ? f->f_ra_max + 1 : 0;
        if (limit) {
            f->f_ra_win = f->f_ra_len;
            f->f_ra_len = 0;
        }
    }

    u32 tried = 0;
    while (tried < limit) {
        u32 next = base + tried + 1;
        ++tried;
        if (next >= end_index || page_cache_fill(f, next) < 0) break;
    }
    if (!tried) return;
    f->f_ra_len += tried;
    f->f_ra_win += f->f_ra_len;
    f->f_ra_end = base + tried + 1;
    f->f_ra_max = f->f_ra_max * 2 > max_ahead ? max_ahead : f->f_ra_max * 2;
}

namespace {

// Pages from start into the cache without waiting for them, at most up to the end of the file
// and half of the inactive list, so that a hint cannot push the working set out.
int readahead_pages(file* f, loff_t start, loff_t pages) {
    inode* i = f->f_dentry->d_inode;
    address_space* mapping = i->i_mapping;
    if (!mapping->a_ops || !mapping->a_ops->readpage) return -EINVAL;
    loff_t end = (i->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (start >= end) return 0;
    if (pages > end - start) pages = end - start;
    if (pages > loff_t(nr_inactive_pages / 2)) pages = nr_inactive_pages / 2;
    for (loff_t n = 0; n < pages; ++n) page_cache_fill(f, u32(start + n));
    return 0;
}

}  // namespace

long sys_readahead(unsigned int fd, long, unsigned long offset_high, unsigned long offset_low,
                   size_t count) {
    file_ref ref{fd};
    if (!ref.f || !(ref.f->f_mode & FMODE_READ)) return -EBADF;
    loff_t offset = loff_t((u64(offset_high) << 32) | u32(offset_low));
    if (offset < 0) return -EINVAL;
    loff_t pages = (loff_t(count) + (offset & (PAGE_SIZE - 1))) >> PAGE_SHIFT;
    return readahead_pages(ref.f, offset >> PAGE_SHIFT, pages);
}

EXPORT_SYMBOL(vm_max_readahead);
EXPORT_SYMBOL(vm_min_readahead);
