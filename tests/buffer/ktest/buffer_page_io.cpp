// Block-mapped page I/O for a file of 5000 bytes whose block n is block 100 + n of RAM disk 5:
// reading its second page reads block 4 and zero-fills the blocks past the end without I/O;
// writing that page writes up to the end only and zeroes the rest of the page in memory.
#include "tests/ramdisk/ktest/ramdisk_fixture.h"
#include <tavek/page_io.h>
#include <tavek/inode.h>
#include <tavek/mm.h>
#include <tavek/errno.h>
#include <tavek/buffer_head.h>
#include <tavek/pagemap.h>

using namespace ramdisk_test;

namespace {

constexpr int MINOR = 5;
int get_block_calls;

int map_block(inode*, long block, buffer_head* bh, int) {
    ++get_block_calls;
    bh->b_dev = make_dev(RAMDISK_MAJOR, MINOR);
    bh->b_block = u32(100 + block);
    buffer_set(bh, BH_MAPPED);
    return 0;
}

struct file_page {
    inode node = {};
    page* p = nullptr;
    bool make(u32 index) {
        node.i_dev = make_dev(RAMDISK_MAJOR, MINOR);
        node.i_blkbits = 10;
        node.i_size = 5000;
        node.i_mapping = &node.i_data;
        node.i_data.host = &node;
        list_init(&node.i_dirty_buffers);
        list_init(&node.i_dirty_data_buffers);
        p = alloc_page(gfp_kernel);
        if (!p) return false;
        p->mapping = &node.i_data;
        p->index = index;
        page_set(p, pg_locked);
        memset(page_address(p), 0x77, PAGE_SIZE);
        return true;
    }
    void drop() {
        page_set(p, pg_locked);
        if (p->buffers) try_to_free_buffers(p, 0);
        page_clear(p, pg_locked);
        p->mapping = nullptr;
        __free_page(p);
    }
};

}  // namespace

KTEST(buffer_page_io, last_page_read_and_written) {
    ready();
    char* disk = static_cast<char*>(kmalloc(1024, gfp_kernel));
    memset(disk, 'd', 1024);
    KT_EXPECT_EQ(transfer(WRITE, MINOR, 104 * 1024, disk, 1024), 1);  // file block 4
    file_page f;
    KT_EXPECT(f.make(1));
    get_block_calls = 0;
    KT_EXPECT_EQ(block_read_full_page(f.p, map_block), 0);
    KT_EXPECT(!page_test(f.p, pg_locked));  // the RAM disk completes at once
    KT_EXPECT(page_test(f.p, pg_uptodate));
    KT_EXPECT_EQ(get_block_calls, 1);  // blocks 5 to 7 lie past the end: no mapping asked
    char* bytes = static_cast<char*>(page_address(f.p));
    KT_EXPECT_EQ(memcmp(bytes, disk, 1024), 0);
    int nonzero = 0;
    for (u32 k = 1024; k < PAGE_SIZE; ++k) nonzero += bytes[k] != 0;
    KT_EXPECT_EQ(nonzero, 0);

    // Bytes 4096..4999 of the file are the first 904 of this page.
    memset(bytes, 'w', PAGE_SIZE);
    page_set(f.p, pg_locked);
    KT_EXPECT_EQ(block_write_full_page(f.p, map_block), 0);
    KT_EXPECT(!page_test(f.p, pg_locked));
    nonzero = 0;
    for (u32 k = 904; k < PAGE_SIZE; ++k) nonzero += bytes[k] != 0;
    KT_EXPECT_EQ(nonzero, 0);
    KT_EXPECT_EQ(fsync_buffers_list(&f.node.i_dirty_data_buffers), 0);
    KT_EXPECT_EQ(transfer(READ, MINOR, 104 * 1024, disk, 1024), 1);
    int written = 0, zeroed = 0;
    for (int k = 0; k < 904; ++k) written += disk[k] == 'w';
    for (int k = 904; k < 1024; ++k) zeroed += disk[k] == 0;
    KT_EXPECT_EQ(written, 904);
    KT_EXPECT_EQ(zeroed, 1024 - 904);
    f.drop();
    kfree(disk);
}

KTEST(buffer_page_io, page_wholly_past_the_end) {
    ready();
    file_page f;
    KT_EXPECT(f.make(3));
    KT_EXPECT_EQ(block_write_full_page(f.p, map_block), -EIO);
    KT_EXPECT(!page_test(f.p, pg_locked));
    page_set(f.p, pg_locked);
    get_block_calls = 0;
    KT_EXPECT_EQ(block_read_full_page(f.p, map_block), 0);
    KT_EXPECT_EQ(get_block_calls, 0);
    KT_EXPECT(page_test(f.p, pg_uptodate));
    KT_EXPECT_EQ(static_cast<char*>(page_address(f.p))[100], 0);
    f.drop();
}

// A write the device refused, in a page never wholly read: a later partial write of that block
// reads it back from the disk, losing what the failed write held. The rewrite reaching the
// disk must not hide that from the file's next sync call, which hears of it once.
KTEST(buffer_page_io, failed_write_reread_still_reported) {
    ready();
    file_page f;
    KT_EXPECT(f.make(0));
    page_clear(f.p, pg_uptodate);  // a page the last case may have left up to date
    KT_EXPECT_EQ(block_prepare_write(f.p, 0, 1024, map_block), 0);
    memset(page_address(f.p), 'a', 1024);
    commit_page_write(f.p, 0, 1024);
    buffer_head* bh = f.p->buffers;
    KT_EXPECT(buffer_dirty(bh) && bh->b_inode == &f.node);
    KT_EXPECT(!page_test(f.p, pg_uptodate));
    // The flusher takes the buffer and the device refuses its write.
    KT_EXPECT(!buffer_test_set(bh, BH_LOCKED));
    KT_EXPECT(buffer_test_clear(bh, BH_DIRTY));
    refile_buffer(bh);
    get_bh(bh);
    end_buffer_io_done(bh, 0);
    KT_EXPECT_EQ(block_prepare_write(f.p, 10, 20, map_block), 0);
    KT_EXPECT(buffer_uptodate(bh));  // read back from the disk
    commit_page_write(f.p, 10, 20);
    int listed = fsync_buffers_list(&f.node.i_dirty_data_buffers);
    int marked = inode_take_write_error(&f.node);
    KT_EXPECT(listed == -EIO || marked == -EIO);
    KT_EXPECT_EQ(fsync_buffers_list(&f.node.i_dirty_data_buffers), 0);
    KT_EXPECT_EQ(inode_take_write_error(&f.node), 0);
    f.drop();
}

// The same loss by a truncation whose new end falls inside that block: the block is read back
// to clear its tail.
KTEST(buffer_page_io, failed_write_truncated_into_still_reported) {
    ready();
    file_page f;
    KT_EXPECT(f.make(1));
    f.drop();  // only the inode: the page comes from its own cache
    list_init(&f.node.i_data.clean_pages);
    list_init(&f.node.i_data.dirty_pages);
    list_init(&f.node.i_data.io_pages);
    f.node.i_data.gfp_mask = gfp_kernel;
    page* p = find_or_create_page(&f.node.i_data, 0, gfp_kernel);
    KT_EXPECT(p && !page_test(p, pg_uptodate));
    if (!p) return;
    KT_EXPECT_EQ(block_prepare_write(p, 0, 1024, map_block), 0);
    memset(page_address(p), 'a', 1024);
    commit_page_write(p, 0, 1024);
    buffer_head* bh = p->buffers;
    KT_EXPECT(!buffer_test_set(bh, BH_LOCKED));
    KT_EXPECT(buffer_test_clear(bh, BH_DIRTY));
    refile_buffer(bh);
    get_bh(bh);
    end_buffer_io_done(bh, 0);
    unlock_page(p);
    KT_EXPECT_EQ(block_truncate_page(&f.node.i_data, 10, map_block), 0);
    KT_EXPECT(buffer_uptodate(bh) && buffer_dirty(bh));
    int listed = fsync_buffers_list(&f.node.i_dirty_data_buffers);
    int marked = inode_take_write_error(&f.node);
    KT_EXPECT(listed == -EIO || marked == -EIO);
    KT_EXPECT_EQ(inode_take_write_error(&f.node), 0);
    truncate_inode_pages(&f.node.i_data, 0);
    KT_EXPECT_EQ(f.node.i_data.nr_pages, 0u);
    __free_page(p);
}
