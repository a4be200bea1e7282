// The generic read path: page by page through the cache, reading missing pages and the
// window ahead of them, handing each piece to an actor that copies it where it goes.
#include <tavek/pagemap.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <asm/cache.h>
#include <asm/uaccess.h>
#include "page_fill_lock.h"

namespace {

// Cache indexes are 32 bits wide; nothing lies in the cache past the last of them.
constexpr loff_t last_index = 0xfffffffe;

u32 end_index_of(const inode* i) {
    loff_t end = i->i_size >> PAGE_SHIFT;
    return end > last_index ? u32(last_index) : u32(end);
}

}  // namespace

void do_generic_file_read(file* f, loff_t* position, read_descriptor* desc, read_actor actor) {
    address_space* mapping = f->f_dentry->d_inode->i_mapping;
    inode* host = mapping->host;
    loff_t pos = *position;
    if (pos < 0 || (pos >> PAGE_SHIFT) > last_index) return;
    u32 index = u32(pos >> PAGE_SHIFT);
    unsigned long offset = static_cast<unsigned long>(pos & (PAGE_SIZE - 1));
    int most = inode_max_readahead(host);
    u32 max_ahead = most > 0 ? u32(most) : 0;

    int ok = 1;
    if (index > f->f_ra_end || index + f->f_ra_win < f->f_ra_end) {
        // Read at random: the window starts afresh and nothing is read ahead this time.
        ok = 0;
        f->f_ra_end = f->f_ra_len = f->f_ra_max = f->f_ra_win = 0;
    }
    if (!index && offset + desc->count <= PAGE_SIZE / 2) {
        f->f_ra_max = 0;
    } else {
        u32 needed = u32((offset + desc->count) >> PAGE_SHIFT) + 1;
        if (f->f_ra_max < needed) f->f_ra_max = needed;
        if (ok && f->f_ra_max < u32(vm_min_readahead)) f->f_ra_max = u32(vm_min_readahead);
        if (f->f_ra_max > max_ahead) f->f_ra_max = max_ahead;
    }

    page* spare = nullptr;
    for (;;) {
        u32 end_index = end_index_of(host);
        if (index > end_index) break;
        unsigned long nr = PAGE_SIZE;
        if (index == end_index) {
            nr = static_cast<unsigned long>(host->i_size & (PAGE_SIZE - 1));
            if (nr <= offset) break;
        }
        nr -= offset;

        page** bucket = page_hash_bucket(mapping, index);
        page* p = __find_get_page(mapping, index, bucket);
        int error = 0;
        if (!p) {
            if (!spare) {
                spare = page_cache_alloc(mapping);
                if (!spare) {
                    desc->error = -ENOMEM;
                    break;
                }
                continue;  // the allocation may have slept while someone added the page
            }
            if (page_cache_add_unique(spare, mapping, index, bucket)) continue;
            p = spare;
            spare = nullptr;
            goto read_page;
        }
        if (page_test(p, pg_uptodate)) {
            file_readahead(ok, f, host, p);
            goto page_ok;
        }
        file_readahead(ok, f, host, p);
        if (page_test(p, pg_uptodate)) goto page_ok;
        switch (lock_page_for_fill(p)) {
        case fill_lock::gone: continue;
        case fill_lock::uptodate: goto page_ok;
        case fill_lock::stale: break;
        }
    read_page:
        error = mapping->a_ops->readpage(f, p);
        if (!error) {
            if (page_test(p, pg_uptodate)) goto page_ok;
            file_readahead(ok, f, host, p);
            wait_on_page(p);
            if (page_test(p, pg_uptodate)) goto page_ok;
            error = -EIO;
        }
        desc->error = error;
        page_release(p);
        break;

    page_ok:
        if (mapping->shared_areas) flush_dcache_page(p);
        if (!offset || !f->f_ra_next) note_page_access(p);
        unsigned long used = static_cast<unsigned long>(actor(desc, p, offset, nr));
        offset += used;
        index += u32(offset >> PAGE_SHIFT);
        offset &= PAGE_SIZE - 1;
        page_release(p);
        if (used == nr && desc->count) continue;
        break;
    }
    *position = (loff_t(index) << PAGE_SHIFT) + loff_t(offset);
    f->f_ra_next = 1;
    if (spare) page_release(spare);
    update_atime(host);
}

int read_to_user_actor(read_descriptor* desc, page* p, unsigned long offset,
                       unsigned long size) {
    unsigned long count = size < desc->count ? size : desc->count;
    unsigned long left = user_write_block(desc->dest.buffer,
                                          static_cast<char*>(page_address(p)) + offset, count);
    if (left) {
        count -= left;
        desc->error = -EFAULT;
    }
    desc->count -= count;
    desc->written += count;
    desc->dest.buffer += count;
    return int(count);
}

ssize_t generic_file_read(file* f, char* buffer, size_t count, loff_t* pos) {
    if (ssize_t(count) < 0) return -EINVAL;
    if (f->f_flags & O_DIRECT) {
        if (!count) return 0;
        inode* host = f->f_dentry->d_inode->i_mapping->host;
        ssize_t result = 0;
        loff_t at = *pos;
        if (at < host->i_size) {
            result = file_direct_io(0, f, buffer, count, at);
            if (result > 0) *pos = at + result;
        }
        update_atime(f->f_dentry->d_inode);
        return result;
    }
    if (!user_range_ok(buffer, count)) return -EFAULT;
    if (!count) return 0;
    read_descriptor desc{};
    desc.count = count;
    desc.dest.buffer = buffer;
    do_generic_file_read(f, pos, &desc, read_to_user_actor);
    return desc.written ? ssize_t(desc.written) : desc.error;
}

EXPORT_SYMBOL(do_generic_file_read);
EXPORT_SYMBOL(generic_file_read);
