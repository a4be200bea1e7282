// The buffer cache over a RAM disk: hits and misses, the lists a buffer moves through,
// write-back reaching the disk, a block-size change that keeps dirty data, and the two-step
// release of a page whose buffer is dirty.
#include "tests/ramdisk/ktest/ramdisk_fixture.h"
#include "fs/buffer/buffer_internal.h"
#include <tavek/errno.h>
#include <tavek/block_dev.h>
#include <tavek/writeback.h>
#include <tavek/mm.h>

using namespace ramdisk_test;

namespace {

// The cases share one RAM disk and reach it by two routes: the buffer cache, by block number, and
// transfer, by byte offset. Data written through one and read through the other shows what really
// reached the disk. They use different blocks and expect a block size of 1024, so the case that
// changes the size has to set it back.
constexpr int MINOR = 1;
constexpr dev_t DEV = make_dev(RAMDISK_MAJOR, MINOR);

// Walks a circular list, so the loop ends only because b_lru_next leads back to the head. A null
// head means an empty list.
bool on_list(buffer_head* bh, u16 list) {
    buffer_head* head = buffer_lru[list];
    if (!head) return false;
    buffer_head* b = head;
    do {
        if (b == bh) return true;
        b = b->b_lru_next;
    } while (b != head);
    return false;
}

// Seeds that differ modulo 256 differ in every byte, so stale data cannot pass for new: seed 3
// gives 3, 16, 29 and seed 9 gives 9, 22, 35.
void fill(char* p, u32 n, int seed) {
    for (u32 k = 0; k < n; ++k) p[k] = char(seed + k * 13);
}

}  // namespace

KTEST(buffer_cache, hit_miss_and_lists) {
    ready();
    buffer_head* a = getblk(DEV, 10, 1024);
    KT_EXPECT(a != nullptr);
    KT_EXPECT(buffer_mapped(a));
    KT_EXPECT_EQ(a->b_count, 1);
    KT_EXPECT(on_list(a, LRU_CLEAN));
    KT_EXPECT(get_hash_table(DEV, 10, 1024) == a);
    KT_EXPECT(get_hash_table(DEV, 10, 2048) == nullptr);
    KT_EXPECT(getblk(DEV, 10, 1024) == a);
    // One reference from the first getblk, one from the get_hash_table that found the buffer, one
    // from the second getblk. The three brelse(a) calls below return them.
    KT_EXPECT_EQ(a->b_count, 3);
    // Blocks 8 to 11 share one page of the device's cache.
    buffer_head* b = getblk(DEV, 11, 1024);
    KT_EXPECT(b->b_page == a->b_page);
    KT_EXPECT_EQ(b->b_data - a->b_data, 1024);
    buffer_set(a, BH_UPTODATE);
    mark_buffer_dirty(a);
    KT_EXPECT(on_list(a, LRU_DIRTY));
    KT_EXPECT(!on_list(a, LRU_CLEAN));
    ll_rw_block(WRITE, 1, &a);
    wait_on_buffer(a);
    // The list is chosen from the buffer's state, so this has to follow the wait, when the write
    // is over.
    refile_buffer(a);
    KT_EXPECT(on_list(a, LRU_CLEAN));
    KT_EXPECT(!buffer_dirty(a));
    brelse(a);
    brelse(a);
    brelse(a);
    brelse(b);
    KT_EXPECT_EQ(a->b_count, 0);
}

KTEST(buffer_cache, bread_reads_and_sync_writes_back) {
    ready();
    char* raw = static_cast<char*>(kmalloc(1024, gfp_kernel));
    fill(raw, 1024, 3);
    KT_EXPECT_EQ(transfer(WRITE, MINOR, 40 * 1024, raw, 1024), 1);
    buffer_head* bh = bread(DEV, 40, 1024);
    KT_EXPECT(bh && buffer_uptodate(bh));
    if (!bh) return;
    KT_EXPECT_EQ(memcmp(bh->b_data, raw, 1024), 0);
    fill(bh->b_data, 1024, 9);
    mark_buffer_dirty(bh);
    brelse(bh);
    sync_device_buffers(DEV, 1);
    KT_EXPECT(!buffer_dirty(bh));
    // Cleared so that a match below can come only from the disk, not from what raw held before.
    memset(raw, 0, 1024);
    KT_EXPECT_EQ(transfer(READ, MINOR, 40 * 1024, raw, 1024), 1);
    char want[1024];
    fill(want, 1024, 9);
    KT_EXPECT_EQ(memcmp(raw, want, 1024), 0);
    kfree(raw);
}

KTEST(buffer_cache, past_the_end_leaves_neighbours_alone) {
    ready();
    u32 last = u32(ramdisk_size) - 1;
    buffer_head* inside = bread(DEV, last, 1024);
    KT_EXPECT(inside != nullptr);
    if (inside) fill(inside->b_data, 1024, 5), mark_buffer_dirty(inside);
    KT_EXPECT(bread(DEV, last + 1, 1024) == nullptr);
    KT_EXPECT(bread(DEV, 0x7fffffff, 1024) == nullptr);
    if (!inside) return;
    char want[1024];
    fill(want, 1024, 5);
    KT_EXPECT_EQ(memcmp(inside->b_data, want, 1024), 0);
    KT_EXPECT(buffer_dirty(inside));
    brelse(inside);
    sync_device_buffers(DEV, 1);
    // Block 2^31 of 1024 bytes is sector 2^32: it must not wrap onto block 0.
    buffer_head* first = bread(DEV, 0, 1024);
    KT_EXPECT(first != nullptr);
    if (first) fill(first->b_data, 1024, 44), mark_buffer_dirty(first), brelse(first);
    sync_device_buffers(DEV, 1);
    char* data = static_cast<char*>(kmalloc(1024, gfp_kernel));
    memset(data, 0xee, 1024);
    // Built by hand to take this block number straight to submit_bh, without a cache lookup. It is
    // set up as a locked, mapped buffer with valid data. The result is checked right after the
    // call, with no wait, so the request must complete before submit_bh returns; the starting -1
    // shows whether it did.
    buffer_head wrapped = {};
    init_waitqueue_head(&wrapped.b_wait);
    wrapped.b_dev = DEV;
    wrapped.b_block = 0x80000000u;
    wrapped.b_size = 1024;
    wrapped.b_data = data;
    wrapped.b_page = virt_to_page(data);
    wrapped.b_state = BH_LOCKED | BH_MAPPED | BH_UPTODATE;
    wrapped.b_end_io = note_end;
    last_result = -1;
    submit_bh(WRITE, &wrapped);
    KT_EXPECT_EQ(last_result, 0);
    kfree(data);
    char* raw = static_cast<char*>(kmalloc(1024, gfp_kernel));
    KT_EXPECT_EQ(transfer(READ, MINOR, 0, raw, 1024), 1);
    char block0[1024];
    fill(block0, 1024, 44);
    // A sector number cut to 32 bits would be 0, and block 0 would now hold 0xee instead of the
    // seed 44 pattern.
    KT_EXPECT_EQ(memcmp(raw, block0, 1024), 0);
    kfree(raw);
}

KTEST(buffer_cache, block_size_change_keeps_dirty_data) {
    ready();
    buffer_head* bh = getblk(DEV, 60, 1024);
    fill(bh->b_data, 1024, 77);
    buffer_set(bh, BH_UPTODATE);
    mark_buffer_dirty(bh);
    brelse(bh);
    KT_EXPECT_EQ(set_blocksize(DEV, 2048), 0);
    KT_EXPECT_EQ(blksize_size[RAMDISK_MAJOR][MINOR], 2048);
    KT_EXPECT(get_hash_table(DEV, 60, 1024) == nullptr);
    // Byte 60 * 1024 = 61440 is also 30 * 2048, so the old block 60 is the first half of the new
    // block 30.
    buffer_head* big = bread(DEV, 30, 2048);
    KT_EXPECT(big != nullptr);
    if (big) {
        char want[1024];
        fill(want, 1024, 77);
        KT_EXPECT_EQ(memcmp(big->b_data, want, 1024), 0);
        brelse(big);
    }
    KT_EXPECT_EQ(set_blocksize(DEV, 1024), 0);
    KT_EXPECT_EQ(set_blocksize(DEV, 3000), -EINVAL);
    KT_EXPECT_EQ(set_blocksize(DEV, 512), -EINVAL);  // below the disk's 1024-byte sectors
}

KTEST(buffer_cache, freeing_a_dirty_page_marks_then_writes) {
    ready();
    buffer_head* bh = getblk(DEV, 80, 1024);
    buffer_set(bh, BH_UPTODATE);
    mark_buffer_dirty(bh);
    // Kept because the last call frees the buffer, after which bh must not be used.
    page* p = bh->b_page;
    brelse(bh);
    // The first call only sets BH_WAIT_IO and leaves the buffer dirty. The second, finding the
    // mark, starts the write but still returns 0. Only after the write has ended can the third
    // detach the buffers and return 1.
    KT_EXPECT_EQ(try_to_free_buffers(p, gfp_kernel), 0);
    KT_EXPECT(buffer_test(bh, BH_WAIT_IO));
    KT_EXPECT(buffer_dirty(bh));
    KT_EXPECT_EQ(try_to_free_buffers(p, gfp_kernel), 0);  // the write starts now
    KT_EXPECT(!buffer_dirty(bh));
    wait_on_buffer(bh);
    refile_buffer(bh);
    KT_EXPECT_EQ(try_to_free_buffers(p, gfp_kernel), 1);
    KT_EXPECT(p->buffers == nullptr);
    KT_EXPECT(get_hash_table(DEV, 80, 1024) == nullptr);
}
