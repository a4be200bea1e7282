// Transparently compressed files: each 2^B-byte block is one zlib stream, inflated at once into
// every page-cache page it covers, through one work area shared under a semaphore.
#include <tavek/iso_fs.h>
#include <tavek/buffer_head.h>
#include <tavek/blkdev.h>
#include <tavek/address_space.h>
#include <tavek/pagemap.h>
#include <tavek/vmalloc.h>
#include <tavek/mm.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/semaphore.h>

#define Z_SOLO
extern "C" {
#include <zlib.h>
}

namespace {

// The inflate state and a 32 KB window, with room to spare.
constexpr unsigned long work_size = 64 * 1024;
// Device blocks one compressed block may span: its bound at 128 KB in 512-byte blocks.
constexpr unsigned max_block_buffers = 264;
constexpr int max_pages = 32;

u8* work_area;
unsigned long work_used;
semaphore work_sem;
bool initialized;
u8 sink[4096];

voidpf work_alloc(voidpf, uInt items, uInt size) {
    unsigned long n = (unsigned long)items * size;
    n = (n + 15) & ~15ul;
    if (n > work_size - work_used) return Z_NULL;
    void* p = work_area + work_used;
    work_used += n;
    return p;
}

void work_free(voidpf, voidpf) {}

// What deflate may make of `n` bytes at worst.
u32 compressed_bound(u32 n) { return n + (n >> 12) + (n >> 14) + (n >> 25) + 13; }

u32 get32le(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | u32(p[3]) << 24; }

void finish_page(page* p, bool requested) {
    page_set(p, pg_uptodate);
    unlock_page(p);
    if (!requested) __free_page(p);
}

}  // namespace

extern "C" int zisofs_init() {
    if (initialized) {
        printk("zisofs_init: called more than once\n");
        return 0;
    }
    work_area = static_cast<u8*>(vmalloc(work_size));
    if (!work_area) return -ENOMEM;
    sema_init(&work_sem, 1);
    initialized = true;
    return 0;
}

extern "C" void zisofs_cleanup() {
    if (!initialized) {
        printk("zisofs_cleanup: called without initialization\n");
        return;
    }
    vfree(work_area);
    work_area = nullptr;
    initialized = false;
}

extern "C" int zisofs_readpage(file*, page* requested) {
    inode* i = requested->mapping->host;
    super_block* sb = i->i_sb;
    isofs_inode_info* ei = ISOFS_I(i);
    u32 bits = sb->sb_blocksize_bits, bsize = sb->sb_blocksize;
    u32 header = ei->i_format_parm[0], zbits = ei->i_format_parm[1];
    u32 index = requested->index;
    u32 per_block = 1u << (zbits - 12);
    u32 first_page = index & ~(per_block - 1);
    u32 maxpage = u32((u64(i->i_size) + 4095) >> 12);
    u32 xpage = index & (per_block - 1);
    page* pages[max_pages];
    buffer_head* ptr_bh[2] = {nullptr, nullptr};
    buffer_head* bhs[max_block_buffers];
    int err = -EIO, got = 0, f = 0;
    u32 count = first_page < maxpage ? maxpage - first_page : 0;
    if (count > per_block) count = per_block;
    if (xpage >= count) {
        // Past the end of the file: nothing but zeros.
        memset(page_address(requested), 0, PAGE_SIZE);
        finish_page(requested, true);
        return 0;
    }
    for (u32 k = 0; k < count; ++k) {
        pages[k] = k == xpage ? requested : grab_cache_page_nowait(requested->mapping, first_page + k);
        if (pages[k]) page_clear(pages[k], pg_error);
    }
    u64 block = first_page >> (zbits - 12);
    u64 q = 4 * (u64(header) + block);
    u32 start = 0, end = 0, csize = 0;
    int ptr_blocks = ((q ^ (q + 4)) >> bits) ? 2 : 1;
    memset(bhs, 0, sizeof bhs);
    if (q + 8 > ei->i_section_size && !ei->i_next_section_ino) {
        printk("<4>zisofs: block table of inode %lu ends past its data\n", (unsigned long)i->i_ino);
        goto fail;
    }
    if (isofs_get_blocks(i, long(q >> bits), ptr_bh, ptr_blocks) != ptr_blocks) {
        printk("<7>zisofs: Null buffer on reading block table, inode = %lu, block = %lu\n",
               (unsigned long)i->i_ino, (unsigned long)(q >> bits));
        goto fail;
    }
    ll_rw_block(0, ptr_blocks, ptr_bh);
    for (int k = 0; k < ptr_blocks; ++k) {
        wait_on_buffer(ptr_bh[k]);
        if (!buffer_uptodate(ptr_bh[k])) {
            printk("<7>zisofs: Failed to read block table, inode = %lu, block = %lu\n", (unsigned long)i->i_ino,
                   (unsigned long)((k ? q + 4 : q) >> bits));
            goto fail;
        }
    }
    start = get32le(reinterpret_cast<u8*>(ptr_bh[0]->b_data) + (q & (bsize - 1)));
    end = get32le(reinterpret_cast<u8*>(ptr_bh[ptr_blocks - 1]->b_data) + ((q + 4) & (bsize - 1)));
    // The table comes from the disc: a block must run forwards, inside the file's data, and
    // be no longer than deflate can make of one block.
    if (end < start || end - start > compressed_bound(1u << zbits) ||
        (!ei->i_next_section_ino && end > ei->i_section_size)) {
        printk("<4>zisofs: corrupt block table of inode %lu: block %lu from %u to %u\n", (unsigned long)i->i_ino,
               (unsigned long)block, start, end);
        goto fail;
    }
    csize = end - start;
    if (!csize) {
        for (u32 k = 0; k < count; ++k) {
            if (!pages[k]) continue;
            memset(page_address(pages[k]), 0, PAGE_SIZE);
            finish_page(pages[k], k == xpage);
        }
        brelse(ptr_bh[0]);
        brelse(ptr_bh[1]);
        return 0;
    }
    {
        u32 haveblocks = ((start & (bsize - 1)) + csize + bsize - 1) >> bits;
        if (haveblocks > max_block_buffers) goto fail;
        got = isofs_get_blocks(i, long(start >> bits), bhs, haveblocks);
        ll_rw_block(0, got, bhs);
        if (!got || (wait_on_buffer(bhs[0]), !buffer_uptodate(bhs[0]))) {
            printk("<7>zisofs: Hit null buffer, fpage = %d, xpage = %d, csize = %ld\n", 0, int(xpage), long(csize));
            goto release;
        }
        z_stream stream;
        memset(&stream, 0, sizeof stream);
        u32 in_off = start & (bsize - 1);
        u32 avail = bsize - in_off < csize ? bsize - in_off : csize;
        stream.next_in = reinterpret_cast<Bytef*>(bhs[0]->b_data) + in_off;
        stream.avail_in = avail;
        csize -= avail;
        int next_bh = 1;
        semaphore_guard held(&work_sem);
        work_used = 0;
        stream.zalloc = work_alloc;
        stream.zfree = work_free;
        int zerr = inflateInit_(&stream, "1.1.3", int(sizeof stream));
        if (zerr != Z_OK) {
            printk("<7>zisofs: zisofs_inflateInit returned %d\n", zerr);
            if (zerr == Z_MEM_ERROR) err = -ENOMEM;
            goto release;
        }
        bool failed = false, left_output = true;
        for (f = 0; u32(f) < count && !failed; ++f) {
            stream.next_out = pages[f] ? static_cast<Bytef*>(page_address(pages[f])) : sink;
            stream.avail_out = PAGE_SIZE;
            zerr = Z_OK;
            while (stream.avail_out) {
                if (!stream.avail_in && left_output) {
                    if (!csize) {
                        printk("<4>zisofs: ZF read beyond end of input\n");
                        failed = true;
                        break;
                    }
                    buffer_head* bh = next_bh < got ? bhs[next_bh] : nullptr;
                    if (bh) wait_on_buffer(bh);
                    if (!bh || !buffer_uptodate(bh)) {
                        printk("<7>zisofs: Hit null buffer, fpage = %d, xpage = %d, csize = %ld\n", f, int(xpage),
                               long(csize));
                        failed = true;
                        break;
                    }
                    ++next_bh;
                    stream.next_in = reinterpret_cast<Bytef*>(bh->b_data);
                    stream.avail_in = bsize < csize ? bsize : csize;
                    csize -= stream.avail_in;
                }
                int ai = int(stream.avail_in), ao = int(stream.avail_out);
                zerr = inflate(&stream, Z_SYNC_FLUSH);
                left_output = stream.avail_out != 0;
                if (zerr == Z_BUF_ERROR && !stream.avail_in) continue;
                if (zerr != Z_OK) {
                    if (zerr == Z_MEM_ERROR) {
                        err = -ENOMEM;
                    } else if (zerr != Z_STREAM_END) {
                        printk("<7>zisofs: zisofs_inflate returned %d, inode = %lu, index = %lu, fpage = %d, "
                               "xpage = %d, avail_in = %d, avail_out = %d, ai = %d, ao = %d\n",
                               zerr, (unsigned long)i->i_ino, (unsigned long)index, f, int(xpage),
                               int(stream.avail_in), int(stream.avail_out), ai, ao);
                    }
                    break;
                }
            }
            // Every block but the file's last yields whole blocks: a stream that ends
            // before its block does is corrupt, not a run of zeros.
            if (stream.avail_out && zerr == Z_STREAM_END && first_page + u32(f) + 1 == maxpage) {
                memset(stream.next_out, 0, stream.avail_out);
                stream.avail_out = 0;
            }
            if (stream.avail_out) break;
            if (pages[f]) {
                finish_page(pages[f], u32(f) == xpage);
                if (u32(f) == xpage) err = 0;
                pages[f] = nullptr;
            }
            if (failed) break;
        }
        inflateEnd(&stream);
    }
release:
    for (int k = 0; k < got; ++k) brelse(bhs[k]);
fail:
    brelse(ptr_bh[0]);
    brelse(ptr_bh[1]);
    for (u32 k = 0; k < count; ++k) {
        if (!pages[k]) continue;
        unlock_page(pages[k]);
        if (k == xpage) page_set(pages[k], pg_error);
        else __free_page(pages[k]);
    }
    return err;
}

extern "C" constinit const address_space_operations zisofs_aops = {
    .readpage = zisofs_readpage,
};
