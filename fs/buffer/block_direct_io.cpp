// Direct I/O: blocks moved straight between a device and the pages of a kiobuf.
#include "buffer_internal.h"
#include <tavek/blkdev.h>
#include <tavek/page_io.h>
#include <tavek/iobuf.h>
#include <tavek/inode.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/mm.h>
#include <tavek/export.h>

namespace {

// Whole blocks move between a device and the pages of kiobufs, with buffer heads from a pool
// serving as carriers. generic_direct_IO turns file blocks into device block numbers through
// get_block, shortens the request to what it could map, and passes the list to brw_kiovec. That
// function submits one head for each block, and end_buffer_io_kio reports each completion to the
// owning kiobuf. HOLE stands in the list for a block without a place on the device: a read zeroes
// its memory, and a write must not contain one.
constexpr u32 HOLE = 0xffffffffu;

// The result is recorded and the buffer unlocked before the kiobuf is told, so whoever waits for
// the whole kiobuf finds the buffer states settled.
void end_buffer_io_kio(buffer_head* bh, int uptodate) {
    mark_buffer_uptodate(bh, uptodate);
    unlock_buffer(bh);
    kiobuf_end_io(static_cast<kiobuf*>(bh->b_private), uptodate);
}

// Bytes of the buffers up to date after the last failure met walking backwards, else the
// error.
int wait_kio_buffers(int n, buffer_head** bhs, int size) {
    // With four buffers of 1024 bytes and the second one failed, the walk counts 2048, resets to
    // 0, then adds the first: 1024, the bytes ahead of the earliest failure. If the first buffer
    // fails, the result is -EIO.
    int bytes = 0, error = 0;
    for (int k = n - 1; k >= 0; --k) {
        wait_on_buffer(bhs[k]);
        if (buffer_uptodate(bhs[k])) {
            bytes += size;
        } else {
            error = -EIO;
            bytes = 0;
        }
    }
    return bytes ? bytes : error;
}

}  // namespace

// The size must be a power of two, since it serves as a mask, and blocks needs an entry for each
// block of all the kiobufs together, holes included. Alignment is checked for all of them before
// any transfer starts.
extern "C" int brw_kiovec(int rw, int nr, kiobuf* iovec[], dev_t dev, u32* blocks, int size) {
    if (!nr) return 0;
    for (int k = 0; k < nr; ++k) {
        if ((iovec[k]->offset & u32(size - 1)) || (iovec[k]->length & u32(size - 1)))
            return -EINVAL;
        if (!iovec[k]->nr_pages) panic("brw_kiovec: iobuf not initialised");
    }
    // The first kiobuf's heads serve the entire vector.
    buffer_head** pool = iovec[0]->kio_bh;
    int transferred = 0, error = 0, used = 0, block_index = 0;
    for (int k = 0; k < nr && !error; ++k) {
        kiobuf* io = iovec[k];
        io->io_error = 0;
        u32 offset = io->offset;
        u32 left = io->length;
        for (u32 pi = 0; pi < io->nr_pages && left && !error; ++pi) {
            page* p = io->maplist[pi];
            if (!p) {
                error = -EFAULT;
                break;
            }
            for (; offset < PAGE_SIZE && left; offset += u32(size), left -= u32(size)) {
                u32 block = blocks[block_index++];
                if (block == HOLE) {
                    BUG_ON(rw == WRITE);
                    memset(static_cast<char*>(page_address(p)) + offset, 0, u32(size));
                    transferred += size;
                    continue;
                }
                // Holes advance block_index but take no head, so the two counters can drift apart.
                buffer_head* bh = pool[used++];
                bh->b_size = u16(size);
                set_bh_page(bh, p, offset);
                bh->b_page_next = bh;
                init_buffer(bh, end_buffer_io_kio, io);
                bh->b_dev = dev;
                bh->b_block = block;
                bh->b_state = BH_MAPPED | BH_LOCKED | BH_REQ | BH_UPTODATE;
                // Counted before submission, because the completion may run before submit_bh
                // returns and would then report a transfer not yet counted.
                __atomic_add_fetch(&io->io_count, 1, __ATOMIC_SEQ_CST);
                submit_bh(rw, bh);
                // The pool is used up, so these transfers must end before slot 0 can be filled
                // again. wait_kio_buffers also waits for heads that belong to earlier kiobufs.
                if (used == int(KIO_MAX_SECTORS)) {
                    kiobuf_wait_for_io(io);
                    int r = wait_kio_buffers(used, pool, size);
                    used = 0;
                    if (r < 0) error = r;
                    else transferred += r;
                }
            }
            // Just the first page of a kiobuf can start part way in; the following pages are used
            // from their first byte.
            offset = 0;
        }
    }
    if (used) {
        for (int k = 0; k < nr; ++k) kiobuf_wait_for_io(iovec[k]);
        int r = wait_kio_buffers(used, pool, size);
        if (r < 0 && !error) error = r;
        else if (r > 0) transferred += r;
    }
    // Bytes moved take precedence over an error, so a caller sees a short count first.
    return transferred ? transferred : error;
}

extern "C" int generic_direct_IO(int rw, inode* i, kiobuf* iobuf, unsigned long block,
                                 int size, get_block_fn get_block) {
    int n = int(iobuf->length / u32(size));
    int count = 0;
    // The cap keeps the list within KIO_MAX_SECTORS entries; a longer request comes back with a
    // short count.
    for (; count < n && count < int(KIO_MAX_SECTORS); ++count) {
        buffer_head scratch = {};
        scratch.b_dev = i->i_dev;
        scratch.b_size = u16(size);
        int error = get_block(i, long(block + u32(count)), &scratch, rw == WRITE);
        // A mapped block numbered like the hole mark is damage, not a hole.
        if (!error && buffer_mapped(&scratch) && scratch.b_block == HOLE) error = -EIO;
        if (error) {
            // A failure at the first block is returned; a later one shortens the transfer. If
            // block 5 fails with 1024-byte blocks, the 5120 bytes before it still move.
            if (!count) return error;
            break;
        }
        if (rw == READ) {
            BUG_ON(buffer_new(&scratch));
            iobuf->kio_blocks[count] = buffer_mapped(&scratch) ? scratch.b_block : HOLE;
        } else {
            // A newly allocated block may have a leftover buffer from its former use, whose late
            // write could overwrite the new data.
            if (buffer_new(&scratch)) unmap_old_metadata(&scratch);
            BUG_ON(!buffer_mapped(&scratch));
            iobuf->kio_blocks[count] = scratch.b_block;
        }
    }
    u32 saved = iobuf->length;
    // brw_kiovec takes its amount from this field, so it is lowered for the call and then given
    // back to the caller unchanged.
    iobuf->length = u32(count) * u32(size);
    int result = brw_kiovec(rw, 1, &iobuf, i->i_dev, iobuf->kio_blocks, size);
    iobuf->length = saved;
    return result;
}

EXPORT_SYMBOL(brw_kiovec);
EXPORT_SYMBOL(generic_direct_IO);
