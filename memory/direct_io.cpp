// Direct I/O: the user's buffer pinned in a kiobuf and handed to the mapping's direct_IO,
// past the page cache, after the cache's dirty pages of the file have reached the disk.
#include <tavek/pagemap.h>
#include <tavek/buffer_head.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/iobuf.h>

namespace {

constexpr size_t chunk_limit = 512 * 1024;

}  // namespace

ssize_t file_direct_io(int rw, file* f, char* buffer, size_t count, loff_t offset) {
    address_space* mapping = f->f_dentry->d_inode->i_mapping;
    inode* host = mapping->host;
    u32 bits = host->i_blkbits;
    if (bits >= 32) return -EINVAL;
    unsigned long block_size = 1ul << bits;
    unsigned long mask = block_size - 1;
    // Refused before any kiobuf is taken: the answer does not depend on one.
    if ((offset & loff_t(mask)) || (count & mask) || (uintptr_t(buffer) & mask))
        return -EINVAL;
    if (!mapping->a_ops || !mapping->a_ops->direct_IO) return -EINVAL;

    kiobuf* iobuf = f->f_iobuf;
    bool fresh = !iobuf || (__atomic_fetch_or(&f->f_iobuf_busy, 1u, __ATOMIC_SEQ_CST) & 1u);
    if (fresh) {
        int error = alloc_kiovec(1, &iobuf);
        if (error) return error;
    }

    if (rw == 0 && offset + loff_t(count) > host->i_size)
        count = host->i_size > offset ? size_t(host->i_size - offset) : 0;

    ssize_t result = filemap_fdatasync(mapping);
    if (!result) result = fsync_buffers_list(&host->i_dirty_data_buffers);
    if (!result) result = filemap_fdatawait(mapping);
    if (!result) {
        ssize_t done = 0;
        while (count > 0) {
            size_t chunk = count < chunk_limit ? count : chunk_limit;
            result = map_user_kiobuf(rw, iobuf, uintptr_t(buffer), chunk);
            if (result) break;
            result = mapping->a_ops->direct_IO(rw, host, iobuf,
                                              static_cast<unsigned long>((offset + done) >> bits),
                                              int(block_size));
            if (rw == 0 && result > 0) dirty_kiobuf_pages(iobuf, static_cast<unsigned long>(result));
            if (result >= 0) {
                count -= size_t(result);
                done += result;
                buffer += result;
            }
            unmap_kiobuf(iobuf);
            if (result != ssize_t(chunk)) break;
        }
        if (done) result = done;
    }

    if (fresh)
        free_kiovec(1, &iobuf);
    else
        __atomic_fetch_and(&f->f_iobuf_busy, ~1u, __ATOMIC_SEQ_CST);
    return result;
}
