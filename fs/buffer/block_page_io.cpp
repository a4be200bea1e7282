// Reading and writing whole file pages through their block buffers.
#include "buffer_internal.h"
#include <tavek/blkdev.h>
#include <tavek/page_io.h>
#include <tavek/pagemap.h>
#include <tavek/inode.h>
#include <tavek/super.h>
#include <tavek/writeback.h>
#include <tavek/timer.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/mm.h>
#include <asm/cache.h>
#include <tavek/export.h>

namespace {

// File pages are moved to and from disk through a ring of buffers, one for each block, with
// get_block telling where a block lives. Whole-page reads and writes submit the ring and return
// while the page is still locked; the last completion unlocks it. Partial writes come in two steps
// under the caller's page lock: prepare maps the touched blocks and reads those that are partly
// covered, and commit marks them dirty and queues them on the inode. The actual disk write then
// happens later, through write-back or a sync.
constexpr int MAX_BUF_PER_PAGE = 8;

inode* page_host(page* p) { return p->mapping->host; }
char* page_bytes(page* p) { return static_cast<char*>(page_address(p)); }

void ensure_buffers(page* p, inode* i) {
    if (!p->buffers) create_empty_buffers(p, i->i_dev, 1ul << i->i_blkbits);
}

// A return of 0 means the writes were submitted, not that they finished. The page lock then
// belongs to the completions.
int write_page_buffers(inode* i, page* p, get_block_fn get_block) {
    BUG_ON(!page_test(p, pg_locked));
    // The whole page goes out again: an earlier failed write no longer describes it.
    page_clear(p, pg_error);
    ensure_buffers(p, i);
    buffer_head* head = p->buffers;
    // The page index becomes the number of its first block: with 4096-byte pages and 1024-byte
    // blocks, page 3 starts at block 12.
    long block = long(p->index << (PAGE_SHIFT - i->i_blkbits));
    int error = 0;
    buffer_head* bh = head;
    do {
        // All blocks are mapped before any buffer is locked, so a mapping failure meets no I/O
        // under way from this call.
        if (!buffer_mapped(bh)) {
            error = get_block(i, block, bh, 1);
            if (error) break;
            if (buffer_new(bh)) unmap_old_metadata(bh);
        }
        bh = bh->b_page_next;
        ++block;
    } while (bh != head);
    if (error) {
        // Blocks that did get mapped are still written, since some may be freshly allocated and
        // would otherwise show old disk contents in the file.
        page_clear(p, pg_uptodate);
        int submitted = 0;
        bh = head;
        do {
            if (buffer_mapped(bh)) {
                lock_buffer(bh);
                set_buffer_async_io(bh);
                buffer_set(bh, BH_UPTODATE);
                buffer_clear(bh, BH_DIRTY);
                ++submitted;
            }
            bh = bh->b_page_next;
        } while (bh != head);
        bh = head;
        do {
            // The link is read before submitting, because after the last completion unlocks the
            // page its ring may be freed.
            buffer_head* next = bh->b_page_next;
            if (buffer_test(bh, BH_ASYNC)) submit_bh(WRITE, bh);
            bh = next;
        } while (bh != head);
        // Without a submitted buffer no completion will come to unlock the page.
        if (!submitted) unlock_page(p);
        return error;
    }
    // The entire ring is locked and marked async before the first submission. The completion
    // handler looks for async buffers still in flight, so marking them one by one could let an
    // early finisher unlock the page too soon.
    bh = head;
    do {
        lock_buffer(bh);
        set_buffer_async_io(bh);
        buffer_set(bh, BH_UPTODATE);
        buffer_clear(bh, BH_DIRTY);
        bh = bh->b_page_next;
    } while (bh != head);
    bh = head;
    do {
        buffer_head* next = bh->b_page_next;
        submit_bh(WRITE, bh);
        bh = next;
    } while (bh != head);
    page_set(p, pg_uptodate);
    return 0;
}

int prepare_page_buffers(inode* i, page* p, unsigned from, unsigned to,
                         get_block_fn get_block) {
    ensure_buffers(p, i);
    u32 block_size = 1u << i->i_blkbits;
    long block = long(p->index << (PAGE_SHIFT - i->i_blkbits));
    buffer_head* head = p->buffers;
    // Two slots are enough: in one contiguous range only the first and the last block can be
    // partly covered.
    buffer_head* reads[2];
    int nreads = 0;
    char* kaddr = page_bytes(p);
    int error = 0;
    unsigned start = 0;
    buffer_head* bh = head;
    do {
        unsigned end = start + block_size;
        // With 1024-byte blocks and the range 1000 to 3000, blocks 0, 1 and 2 are touched. Blocks
        // 0 and 2 are partly covered and may need reading; block 1 will be overwritten completely
        // and needs none.
        if (end > from && start < to) {
            // A mark left from an earlier call would make the error path below zero a block that
            // holds real data.
            buffer_clear(bh, BH_NEW);
            if (!buffer_mapped(bh)) {
                error = get_block(i, block, bh, 1);
                if (error) break;
                if (buffer_new(bh)) {
                    unmap_old_metadata(bh);
                    if (page_test(p, pg_uptodate)) {
                        buffer_set(bh, BH_UPTODATE);
                    } else {
                        // A new block has nothing on disk worth reading, so the parts outside the
                        // range are zeroed in memory instead: for 1000 to 3000, bytes 3000 to 3071
                        // in the last block and 0 to 999 in the first.
                        if (end > to) memset(kaddr + to, 0, end - to);
                        if (start < from) memset(kaddr + start, 0, from - start);
                    }
                    goto next;
                }
            }
            if (page_test(p, pg_uptodate)) {
                buffer_set(bh, BH_UPTODATE);
            } else if (!buffer_uptodate(bh) && (start < from || end > to) && nreads < 2) {
                // Still listed, its last write failed: the read throws that data away, so the
                // file's next sync call must hear of it even once the rewrite reaches the disk.
                buffer_inode_unqueue(bh);
                ll_rw_block(READ, 1, &bh);
                reads[nreads++] = bh;
            }
        }
    next:
        start = end;
        ++block;
        bh = bh->b_page_next;
    } while (bh != head);
    if (!error) {
        // Both reads are started before the first wait, so they can overlap, and both are waited
        // for even if one fails.
        for (int k = 0; k < nreads; ++k) {
            wait_on_buffer(reads[k]);
            if (!buffer_uptodate(reads[k])) error = -EIO;
        }
        return error;
    }
    // Mapping failed part way. New blocks in the range already belong to the file, so they are
    // zeroed and dirtied to keep their old disk contents from appearing in it.
    start = 0;
    bh = head;
    do {
        unsigned end = start + block_size;
        if (end > from && start < to && buffer_new(bh) && !buffer_uptodate(bh)) {
            memset(kaddr + start, 0, block_size);
            buffer_set(bh, BH_UPTODATE);
            mark_buffer_dirty(bh);
        }
        start = end;
        bh = bh->b_page_next;
    } while (bh != head);
    return error;
}

// The caller must have filled the range, since its buffers are declared up to date without a
// check. The page as a whole becomes up to date only if the buffers outside the range are valid
// too.
void commit_page_buffers(inode* i, page* p, unsigned from, unsigned to) {
    u32 block_size = 1u << i->i_blkbits;
    bool partial = false, dirtied = false;
    unsigned start = 0;
    buffer_head* head = p->buffers;
    buffer_head* bh = head;
    do {
        unsigned end = start + block_size;
        if (end <= from || start >= to) {
            if (!buffer_uptodate(bh)) partial = true;
        } else {
            buffer_set(bh, BH_UPTODATE);
            // Filing happens just on the change from clean to dirty. A buffer that is already
            // dirty keeps its earlier flush time, so repeated writes cannot put off its
            // write-back.
            if (!buffer_test_set(bh, BH_DIRTY)) {
                set_buffer_flushtime(bh);
                refile_buffer(bh);
                buffer_insert_inode_data_queue(bh, i);
                dirtied = true;
            }
        }
        start = end;
        bh = bh->b_page_next;
    } while (bh != head);
    if (dirtied) balance_dirty_buffers();
    if (!partial) page_set(p, pg_uptodate);
}

}  // namespace

// The return value is 0 whether or not the data arrives, so callers must look at the page's flags
// once it is unlocked.
extern "C" int block_read_full_page(page* p, get_block_fn get_block) {
    BUG_ON(!page_test(p, pg_locked));
    inode* i = page_host(p);
    ensure_buffers(p, i);
    u32 block_size = 1u << i->i_blkbits;
    long block = long(p->index << (PAGE_SHIFT - i->i_blkbits));
    // In 64 bits: a device of unknown size (2^32 KB) has 2^32 - 1 blocks, -1 as a long.
    u64 last = (u64(i->i_size) + block_size - 1) >> i->i_blkbits;
    // Eight entries cover a 4096-byte page with blocks as small as 512 bytes.
    buffer_head* collected[MAX_BUF_PER_PAGE];
    int n = 0;
    buffer_head* head = p->buffers;
    buffer_head* bh = head;
    unsigned offset = 0;
    bool unmapped = false;
    do {
        if (!buffer_uptodate(bh)) {
            bool skip = false;
            if (!buffer_mapped(bh)) {
                // Blocks past the end of the file are zeroed without asking get_block. With a size
                // of 5000 and 1024-byte blocks, last is 5, so page 1 looks up block 4 and zeroes
                // blocks 5, 6 and 7.
                if (u64(block) < last && get_block(i, block, bh, 0)) skip = unmapped = true;
                if (!skip && !buffer_mapped(bh)) {
                    memset(page_bytes(p) + offset, 0, block_size);
                    flush_dcache_page(p);
                    buffer_set(bh, BH_UPTODATE);
                    skip = true;
                }
                // get_block may have filled the buffer itself, in which case no read is needed.
                if (!skip && buffer_uptodate(bh)) skip = true;
            }
            if (!skip && n < MAX_BUF_PER_PAGE) collected[n++] = bh;
        }
        offset += block_size;
        ++block;
        bh = bh->b_page_next;
    } while (bh != head);
    if (!n) {
        // A block that could not be mapped was never read: its bytes are not the file's. No
        // error mark: a later read that maps it may still complete the page.
        if (!unmapped) page_set(p, pg_uptodate);
        unlock_page(p);
        return 0;
    }
    for (int k = 0; k < n; ++k) {
        lock_buffer(collected[k]);
        set_buffer_async_io(collected[k]);
    }
    for (int k = 0; k < n; ++k) {
        // Another reader may have completed the buffer before it was locked here. The completion
        // is then called by hand, so the page's accounting still comes out right.
        if (buffer_uptodate(collected[k])) end_buffer_io_page(collected[k], 1);
        else submit_bh(READ, collected[k]);
    }
    return 0;
}

extern "C" int block_write_full_page(page* p, get_block_fn get_block) {
    inode* i = page_host(p);
    u32 end_index = u32(u64(i->i_size) >> PAGE_SHIFT);
    // Pages entirely inside the file take the direct road; the code below deals with the page that
    // holds the end.
    if (p->index < end_index) return write_page_buffers(i, p, get_block);
    unsigned offset = unsigned(i->i_size & (PAGE_SIZE - 1));
    // With a size of 8192, end_index is 2 and offset 0, so page 1 is written whole and page 2 is
    // refused. With a size of 5000, page 1 is the last page and offset is 904.
    if (p->index > end_index || !offset) {
        unlock_page(p);
        return -EIO;
    }
    int error = prepare_page_buffers(i, p, 0, offset, get_block);
    if (!error) {
        // Bytes after the end of the file may hold leftovers, for instance from a shared mapping,
        // and must not reach the disk with the last block.
        memset(page_bytes(p) + offset, 0, PAGE_SIZE - offset);
        flush_dcache_page(p);
        commit_page_buffers(i, p, 0, offset);
    } else {
        page_clear(p, pg_uptodate);
    }
    // This road only dirties buffers and starts no write of the page, so the lock is released here
    // and not by a completion.
    unlock_page(p);
    return error;
}

extern "C" int block_prepare_write(page* p, unsigned from, unsigned to, get_block_fn get_block) {
    int error = prepare_page_buffers(page_host(p), p, from, to, get_block);
    if (error) page_clear(p, pg_uptodate);
    return error;
}

extern "C" int commit_page_write(page* p, unsigned from, unsigned to) {
    commit_page_buffers(page_host(p), p, from, to);
    return 0;
}

extern "C" int generic_commit_write(file*, page* p, unsigned from, unsigned to) {
    inode* i = page_host(p);
    commit_page_buffers(i, p, from, to);
    // The index is widened before the shift so that offsets beyond 32 bits survive. Page 2 with to
    // at 100 gives 8292, and the size is raised to that but not lowered.
    s64 position = (s64(p->index) << PAGE_SHIFT) + to;
    if (position > i->i_size) {
        i->i_size = position;
        __mark_inode_dirty(i, 7);
    }
    return 0;
}

// For files without holes: *bytes tells how far the file's data is initialised, and any gap
// between there and the write is filled with zeros first.
extern "C" int cont_prepare_write(page* p, unsigned offset, unsigned to, get_block_fn get_block,
                                  unsigned long* bytes) {
    address_space* mapping = p->mapping;
    inode* i = mapping->host;
    u32 block_size = 1u << i->i_blkbits;
    // The code here moves *bytes no further than the end of a block, so the loop relies on
    // get_block to advance it as blocks are added.
    while (p->index > (*bytes >> PAGE_SHIFT)) {
        unsigned long before = *bytes;
        page* fill = grab_cache_page(mapping, u32(*bytes >> PAGE_SHIFT));
        if (!fill) return -ENOMEM;
        // Getting the page can sleep, and *bytes may have moved meanwhile; the page index is then
        // out of date and is worked out again.
        if (*bytes != before) {
            unlock_page(fill);
            __free_page(fill);
            continue;
        }
        unsigned zero_from = unsigned(*bytes & (PAGE_SIZE - 1));
        // The rest of a part-filled block is about to be zeroed, so the mark moves to the block's
        // end: 5000 becomes 5120 with 1024-byte blocks.
        if (zero_from & (block_size - 1)) *bytes = (*bytes | (block_size - 1)) + 1;
        int error = prepare_page_buffers(i, fill, zero_from, PAGE_SIZE, get_block);
        if (error) {
            page_clear(fill, pg_uptodate);
            unlock_page(fill);
            __free_page(fill);
            return error;
        }
        memset(page_bytes(fill) + zero_from, 0, PAGE_SIZE - zero_from);
        flush_dcache_page(fill);
        commit_page_buffers(i, fill, zero_from, PAGE_SIZE);
        unlock_page(fill);
        __free_page(fill);
    }
    unsigned zero_from;
    // The page lies wholly below the mark, so there is no gap to fill.
    if (p->index < (*bytes >> PAGE_SHIFT)) {
        zero_from = offset;
    } else {
        zero_from = unsigned(*bytes & (PAGE_SIZE - 1));
        if (to > zero_from && (zero_from & (block_size - 1)))
            *bytes = (*bytes | (block_size - 1)) + 1;
        // A write that starts at or before the mark leaves no gap. With *bytes at 5000 and a write
        // to 2000 up to 3000 in page 1, zero_from stays 904 and bytes 904 to 1999 are zeroed
        // below.
        if (offset <= zero_from) zero_from = offset;
    }
    int error = prepare_page_buffers(i, p, zero_from, to, get_block);
    if (error) {
        page_clear(p, pg_uptodate);
        return error;
    }
    if (zero_from < offset) {
        memset(page_bytes(p) + zero_from, 0, offset - zero_from);
        flush_dcache_page(p);
        // The gap is committed here because the caller will commit just its own range.
        commit_page_buffers(i, p, zero_from, offset);
    }
    return 0;
}

// A block that get_block leaves untouched comes out as 0, since the scratch head starts zeroed.
extern "C" int generic_block_bmap(address_space* mapping, long block, get_block_fn get_block) {
    buffer_head scratch = {};
    get_block(mapping->host, block, &scratch, 0);
    return int(scratch.b_block);
}

// The page must already have buffers. Locked ones are passed over, so I/O already running on them
// is left alone.
extern "C" int writeout_one_page(page* p) {
    buffer_head* head = p->buffers;
    buffer_head* bh = head;
    do {
        buffer_head* next = bh->b_page_next;
        if (!buffer_locked(bh) && buffer_dirty(bh) && buffer_uptodate(bh)) {
            bh->b_flush_time = u32(jiffies);
            ll_rw_block(WRITE, 1, &bh);
        }
        bh = next;
    } while (bh != head);
    return 0;
}

extern "C" int waitfor_one_page(page* p) {
    int error = 0;
    buffer_head* head = p->buffers;
    buffer_head* bh = head;
    do {
        wait_on_buffer(bh);
        // Buffers that were never submitted do not count as failures, even if they hold no valid
        // data.
        if (buffer_req(bh) && !buffer_uptodate(bh)) error = -EIO;
        bh = bh->b_page_next;
    } while (bh != head);
    return error;
}

// blocks needs one entry for each buffer of the ring. The size matters only when the ring is
// created here; an existing ring keeps its own.
extern "C" int brw_page(int rw, page* p, dev_t dev, u32* blocks, int size) {
    if (!page_test(p, pg_locked)) panic("brw_page: page not locked for I/O");
    if (!p->buffers) create_empty_buffers(p, dev, u32(size));
    buffer_head* head = p->buffers;
    buffer_head* bh = head;
    int k = 0;
    do {
        lock_buffer(bh);
        // The number is replaced even on an existing ring, so a page can be sent to a different
        // place each time.
        bh->b_block = blocks[k++];
        buffer_set(bh, BH_MAPPED);
        set_buffer_async_io(bh);
        bh = bh->b_page_next;
    } while (bh != head);
    bh = head;
    do {
        buffer_head* next = bh->b_page_next;
        submit_bh(rw, bh);
        bh = next;
    } while (bh != head);
    return 0;
}

// Returns 0 only when the whole page was to go and its buffers could not be freed.
extern "C" int discard_bh_page(page* p, unsigned long offset) {
    BUG_ON(!page_test(p, pg_locked));
    if (!p->buffers) return 1;
    buffer_head* head = p->buffers;
    buffer_head* bh = head;
    unsigned long start = 0;
    do {
        buffer_head* next = bh->b_page_next;
        // A block that contains the offset stays: with 1024-byte blocks and an offset of 1500,
        // blocks 0 and 1 are kept, and 2 and 3 are dropped.
        if (start >= offset) {
            if (buffer_mapped(bh)) {
                // Dirty is cleared first so that no new write starts for dropped data; taking the
                // lock then waits for any I/O still running before the mapping is removed.
                if (buffer_test_clear(bh, BH_DIRTY)) refile_buffer(bh);
                lock_buffer(bh);
                buffer_clear(bh, BH_UPTODATE | BH_MAPPED | BH_REQ | BH_NEW);
                buffer_hash_remove(bh);
                buffer_lru_remove(bh);
                unlock_buffer(bh);
            }
        }
        start += bh->b_size;
        bh = next;
    } while (bh != head);
    if (offset == 0 && !release_page_buffers(p, 0)) return 0;
    return 1;
}

EXPORT_SYMBOL(block_read_full_page);
EXPORT_SYMBOL(block_write_full_page);
EXPORT_SYMBOL(block_prepare_write);
EXPORT_SYMBOL(cont_prepare_write);
EXPORT_SYMBOL(generic_commit_write);
EXPORT_SYMBOL(generic_block_bmap);
EXPORT_SYMBOL(writeout_one_page);
EXPORT_SYMBOL(waitfor_one_page);
EXPORT_SYMBOL(brw_page);
EXPORT_SYMBOL(discard_bh_page);
