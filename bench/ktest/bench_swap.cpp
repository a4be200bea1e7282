// Benchmark loads, not checks of behaviour: bench/swap boots both suites and divides the
// difference of the emulator's instruction counts by the difference of the pages moved. Each
// load writes pages to slots of a swap area on a RAM disk through the swap cache, drops
// them, and reads them back in.
#include <tavek/blkdev.h>
#include <tavek/byteorder.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/kernel.h>
#include <tavek/ktest.h>
#include <tavek/namei.h>
#include <tavek/pagemap.h>
#include <tavek/ramdisk.h>
#include <tavek/read_write.h>
#include <tavek/string.h>
#include <tavek/swap.h>
#include <tavek/vmalloc.h>
#include <tavek/writeback.h>
#include "tests/sys/ktest/sys_fixture.h"

namespace {

void swap_pages(ktest_context* kt, u32 pages) {
    credentials_guard guard;
    if (!blk_size[RAMDISK_MAJOR]) ramdisk_init();
    const char* path = "/benchswap";
    sys_mknod(path, int(S_IFBLK | 0600), make_dev(RAMDISK_MAJOR, 4));
    static u8 header[PAGE_SIZE];
    memset(header, 0, sizeof header);
    u32 words[2] = {cpu_to_be32(1), cpu_to_be32(1024)};
    memcpy(header + 1024, words, sizeof words);
    memcpy(header + PAGE_SIZE - 10, "SWAPSPACE2", 10);
    long fd = sys_open(path, O_RDWR, 0);
    KT_EXPECT(fd >= 0);
    if (fd < 0) return;
    sys_write(unsigned(fd), reinterpret_cast<char*>(header), PAGE_SIZE);
    sys_fsync(unsigned(fd));
    sys_close(unsigned(fd));
    KT_EXPECT_EQ(sys_swapon(path, 0), 0);

    auto* entries = static_cast<swap_entry*>(vmalloc(pages * sizeof(swap_entry)));
    KT_EXPECT(entries != nullptr);
    if (!entries) return;
    u32 moved = 0;
    for (u32 i = 0; i < pages; ++i) {
        entries[i] = swap_slot_alloc();
        page* p = alloc_page(gfp_highuser);
        if (!entries[i] || !p) break;
        memset(page_address(p), int(i), PAGE_SIZE);
        if (swap_cache_add(p, entries[i])) break;
        rw_swap_page(WRITE, p);
        wait_on_page(p);
        lock_page(p);
        swap_cache_remove(p);
        unlock_page(p);
        __free_page(p);
        ++moved;
    }
    u32 back = 0;
    for (u32 i = 0; i < moved; ++i) {
        page* p = swap_cache_read_async(entries[i]);
        if (!p) break;
        wait_on_page(p);
        back += static_cast<u8*>(page_address(p))[PAGE_SIZE - 1] == u8(i);
        lock_page(p);
        swap_cache_remove(p);
        unlock_page(p);
        __free_page(p);
        swap_free(entries[i]);
    }
    KT_EXPECT_EQ(moved, pages);
    KT_EXPECT_EQ(back, pages);
    vfree(entries);
    KT_EXPECT_EQ(sys_swapoff(path), 0);
    sys_unlink(path);
    printk("bench: pages %u\n", back);
}

}  // namespace

KTEST(bench_swap_base, out_and_in) { swap_pages(kt, 64); }
KTEST(bench_swap, out_and_in) { swap_pages(kt, 960); }
