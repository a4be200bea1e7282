// Swap areas on RAM disks: the header checks of swapon, slot allocation by priority, use
// counts that saturate, and a page written to its slot and read back through the swap cache.
#include <tavek/block_dev.h>
#include <tavek/blkdev.h>
#include <tavek/byteorder.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/kernel.h>
#include <tavek/namei.h>
#include <tavek/pagemap.h>
#include <tavek/ramdisk.h>
#include <tavek/read_write.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/swap.h>
#include <tavek/writeback.h>
#include "tests/mem/ktest/mem_log.h"
#include "tests/sys/ktest/sys_fixture.h"

namespace {

constexpr u32 ram_pages = 1024;  // a RAM disk of 4096 KB

// Header fields in host byte order. bad_count is written as given and may exceed the three entries
// of bad, so a case can claim a longer list than it supplies.
struct swap_header_spec {
    const char* signature;
    u32 version, last_page, bad_count;
    u32 bad[3];
};

// A RAM disk as a swap device, switched off and removed at the end of the case.
struct swap_device : credentials_guard {
    char path[24];
    explicit swap_device(int minor) {
        // The RAM disk driver is set up on first use; a null size table for its major number means
        // that has not happened yet.
        if (!blk_size[RAMDISK_MAJOR]) ramdisk_init();
        sprintf(path, "/swapram%d", minor);
        sys_mknod(path, int(S_IFBLK | 0600), make_dev(RAMDISK_MAJOR, minor));
    }
    // A case may have switched the area off already; the swapoff here then fails and its result is
    // ignored. Slots a case allocated by hand must be freed before this runs, since no page table
    // or cache refers to them and swapoff could find no owner to give them back.
    ~swap_device() {
        sys_swapoff(path);
        sys_unlink(path);
    }
    // Builds a version 2 header in a zeroed page: three big-endian words from byte 1024, the
    // bad-page list from byte 1536, and the signature in the last ten bytes. With bad = {3, 512},
    // bytes 1536 to 1539 hold 3 and bytes 1540 to 1543 hold 512.
    void write_header(const swap_header_spec& h) {
        static u8 page[PAGE_SIZE];
        memset(page, 0, sizeof page);
        auto word = [](u8* at, u32 v) {
            u32 be = cpu_to_be32(v);
            memcpy(at, &be, 4);
        };
        word(page + 1024, h.version);
        word(page + 1028, h.last_page);
        word(page + 1032, h.bad_count);
        for (u32 k = 0; k < 3; ++k) word(page + 1536 + 4 * k, h.bad[k]);
        // Ten bytes are copied without a terminator, so a signature must have at least ten
        // characters.
        memcpy(page + PAGE_SIZE - 10, h.signature, 10);
        write_page0(page);
    }
    void write_page0(const u8* page) {
        long fd = sys_open(path, O_RDWR, 0);
        if (fd < 0) return;
        sys_write(unsigned(fd), reinterpret_cast<const char*>(page), PAGE_SIZE);
        // The page is pushed to the device here, so that swapon does not depend on a later
        // write-back to find the new header.
        sys_fsync(unsigned(fd));
        sys_close(unsigned(fd));
    }
    // The flags must equal SWAP_AREA_WRITABLE exactly, so an area whose flags a case has changed
    // is not found. Such cases look the area up first and keep the pointer.
    swap_area* area() {
        for (int n = 0; n < swap_area_count; ++n)
            if (swap_areas[n].flags == SWAP_AREA_WRITABLE && swap_areas[n].file &&
                swap_areas[n].device == make_dev(RAMDISK_MAJOR, minor()))
                return &swap_areas[n];
        return nullptr;
    }
    // The digit follows the eight characters of "/swapram", so "/swapram3" gives 3. This works for
    // minors 0 to 9.
    int minor() const { return path[8] - '0'; }
};

// The mark has to be taken before the call under test, so that the same message from an earlier
// call is not mistaken for a new one.
bool logged(u32 mark, const char* text) {
    static char buf[1024];
    return strstr(log_text_since(mark, buf, sizeof buf), text) != nullptr;
}

}  // namespace

KTEST(swap, swapon_refuses_bad_headers) {
    // A null message means that just the error code is checked. Bad page 0 is the header itself,
    // and bad page 512 lies past the last slot, 511. The list has room for 637 entries, (4096 - 10
    // - 1536) / 4 rounded down, so 638 is the first count that does not fit.
    static const struct {
        swap_header_spec header;
        const char* message;
    } cases[] = {
        {{"NOT-A-SWAP", 1, 512, 0, {}}, "Unable to find swap-space signature"},
        // A header written in little-endian order: its version reads as 1 << 24.
        {{"SWAPSPACE2", 0x01000000, 512, 0, {}}, "Unable to handle swap header version 16777216"},
        {{"SWAPSPACE2", 1, 1, 0, {}}, "Empty swap-file"},
        {{"SWAPSPACE2", 1, 512, 1, {0}}, nullptr},
        {{"SWAPSPACE2", 1, 512, 2, {3, 512}}, nullptr},
        {{"SWAPSPACE2", 1, 512, 638, {}}, nullptr},
        {{"SWAPSPACE2", 1, ram_pages + 1, 0, {}}, "Swap area shorter than signature indicates"},
        // Refused before a map for 2^26 slots is even asked for.
        {{"SWAPSPACE2", 1, 0xffffffff, 0, {}}, "Swap area shorter than signature indicates"},
    };
    swap_device dev(1);
    for (auto& c : cases) {
        dev.write_header(c.header);
        // A refused swapon must leave no trace: neither the free slot total nor the next default
        // priority may move, and no area may stay in use.
        long free_before = free_swap_slots;
        int prio_before = next_default_prio;
        u32 mark = log_mark();
        KT_EXPECT_EQ(sys_swapon(dev.path, 0), -EINVAL);
        if (c.message) KT_EXPECT(logged(mark, c.message));
        KT_EXPECT_EQ(free_swap_slots, free_before);
        KT_EXPECT_EQ(next_default_prio, prio_before);
        KT_EXPECT(dev.area() == nullptr);
    }
    KT_EXPECT_EQ(sys_swapon("/", 0), -EINVAL);
    KT_EXPECT_EQ(sys_swapoff(dev.path), -EINVAL);
    // This comes last because the earlier swapon calls need the privileges given up here.
    credentials_guard::become(1000, 1000, 1000);
    KT_EXPECT_EQ(sys_swapon(dev.path, 0), -EPERM);
}

KTEST(swap, swapon_counts_good_slots_of_a_v2_header) {
    swap_device dev(1);
    // Page 7 listed twice is one bad page.
    dev.write_header({"SWAPSPACE2", 1, 512, 3, {7, 9, 7}});
    long free_before = free_swap_slots;
    u32 mark = log_mark();
    // The value 0x8000 | 3 asks for priority 3, as the log line confirms. Of 512 slots, the header
    // and bad pages 7 and 9 are lost, which leaves 509 slots of 4 KB, or 2036 KB.
    KT_EXPECT_EQ(sys_swapon(dev.path, 0x8000 | 3), 0);
    KT_EXPECT(logged(mark, "Adding Swap: 2036k swap-space (priority 3)"));
    swap_area* a = dev.area();
    KT_EXPECT(a != nullptr);
    if (!a) return;
    KT_EXPECT_EQ(a->good_pages, 509);
    KT_EXPECT_EQ(a->nr_slots, 512);
    KT_EXPECT_EQ(a->slot_counts[0], SLOT_BAD);
    KT_EXPECT_EQ(a->slot_counts[7], SLOT_BAD);
    KT_EXPECT_EQ(a->slot_counts[8], 0);
    KT_EXPECT_EQ(free_swap_slots, free_before + 509);
    KT_EXPECT_EQ(sys_swapon(dev.path, 0), -EBUSY);
    KT_EXPECT_EQ(sys_swapoff(dev.path), 0);
    KT_EXPECT_EQ(free_swap_slots, free_before);
    KT_EXPECT(dev.area() == nullptr);
}

// In this format the first page is a bitmap in which a set bit marks a usable page. Bits 1 to 100
// without 50 give 99 good pages, and the highest set bit makes the area 101 slots long, counting
// slot 0.
KTEST(swap, swapon_reads_the_bitmap_of_a_v1_header) {
    swap_device dev(1);
    static u8 page[PAGE_SIZE];
    memset(page, 0, sizeof page);
    for (u32 i = 1; i <= 100; ++i) {
        if (i == 50) continue;
        // The bitmap is made of big-endian 32-bit words, so a word is converted to host order,
        // changed and converted back. Page 37, for example, is bit 5 of word 1, at byte 4 of the
        // page.
        u32 w;
        memcpy(&w, page + (i >> 5) * 4, 4);
        w = cpu_to_be32(be32_to_cpu(w) | 1u << (i & 31));
        memcpy(page + (i >> 5) * 4, &w, 4);
    }
    memcpy(page + PAGE_SIZE - 10, "SWAP-SPACE", 10);
    dev.write_page0(page);
    KT_EXPECT_EQ(sys_swapon(dev.path, 0), 0);
    swap_area* a = dev.area();
    KT_EXPECT(a != nullptr);
    if (!a) return;
    KT_EXPECT_EQ(a->good_pages, 99);
    KT_EXPECT_EQ(a->nr_slots, 101);
    KT_EXPECT_EQ(a->slot_counts[50], SLOT_BAD);
    KT_EXPECT_EQ(a->low_free, 1);
    KT_EXPECT_EQ(a->high_free, 100);
}

KTEST(swap, equal_priorities_take_turns_and_a_higher_one_goes_first) {
    swap_device a(1), b(2), c(3);
    a.write_header({"SWAPSPACE2", 1, 64, 0, {}});
    b.write_header({"SWAPSPACE2", 1, 64, 0, {}});
    // Three slots less the header leave two usable ones, so the third allocation after this area
    // is switched on has to come from another area.
    c.write_header({"SWAPSPACE2", 1, 3, 0, {}});
    KT_EXPECT_EQ(sys_swapon(a.path, 0x8000 | 5), 0);
    KT_EXPECT_EQ(sys_swapon(b.path, 0x8000 | 5), 0);
    // An entry carries the index of its area in swap_areas, so the areas are compared by index.
    int na = int(a.area() - swap_areas), nb = int(b.area() - swap_areas);
    swap_entry taken[6];
    for (auto& e : taken) e = swap_slot_alloc();
    // The area switched on last stands first among its equals.
    for (int k = 0; k < 6; ++k) KT_EXPECT_EQ(int(swap_entry_area(taken[k])), (k % 2 ? na : nb));
    KT_EXPECT_EQ(sys_swapon(c.path, 0x8000 | 10), 0);
    int nc = int(c.area() - swap_areas);
    swap_entry high[3];
    for (auto& e : high) e = swap_slot_alloc();
    KT_EXPECT_EQ(int(swap_entry_area(high[0])), nc);
    KT_EXPECT_EQ(int(swap_entry_area(high[1])), nc);
    KT_EXPECT(int(swap_entry_area(high[2])) != nc);  // full: the next priority takes over
    for (auto e : taken) swap_free(e);
    for (auto e : high) swap_free(e);
    KT_EXPECT_EQ(c.area()->slot_counts[1], 0);
}

KTEST(swap, use_counts_saturate_and_bad_entries_are_refused) {
    swap_device dev(1);
    dev.write_header({"SWAPSPACE2", 1, 16, 0, {}});
    KT_EXPECT_EQ(sys_swapon(dev.path, 0), 0);
    swap_area* a = dev.area();
    KT_EXPECT(a != nullptr);
    if (!a) return;
    swap_entry e = swap_slot_alloc();
    u32 slot = swap_entry_slot(e);
    KT_EXPECT_EQ(a->slot_counts[slot], 1);
    KT_EXPECT_EQ(swap_dup(e), 1);
    KT_EXPECT_EQ(a->slot_counts[slot], 2);
    // The overflow message is expected only while fewer than five saturations have been counted,
    // so the earlier total decides whether the log is checked.
    int saturations = swap_saturations;
    // The count is set by hand to one below saturation, which spares the case a long run of
    // swap_dup calls.
    a->slot_counts[slot] = SLOT_SATURATED - 1;
    u32 mark = log_mark();
    KT_EXPECT_EQ(swap_dup(e), 1);
    KT_EXPECT_EQ(a->slot_counts[slot], SLOT_SATURATED);
    if (saturations < 5) KT_EXPECT(logged(mark, "swap_dup: swap entry overflow"));
    swap_free(e);
    KT_EXPECT_EQ(a->slot_counts[slot], SLOT_SATURATED);  // no longer followed
    // Once saturated, the count is no longer lowered by swap_free, so it is reset by hand to let
    // the slot be freed.
    a->slot_counts[slot] = 1;
    swap_free(e);
    KT_EXPECT_EQ(a->slot_counts[slot], 0);
    KT_EXPECT_EQ(swap_dup(e), 0);  // free now
    mark = log_mark();
    swap_free(e);
    KT_EXPECT(logged(mark, "swap_free: Unused swap offset entry "));
    KT_EXPECT_EQ(swap_dup(swap_entry_make(31, 1)), 0);
    // The header's last page is 16, so the slots run from 0 to 15 and slot 16 is the first one out
    // of range.
    KT_EXPECT_EQ(swap_dup(swap_entry_make(swap_entry_area(e), 16)), 0);
}

KTEST(swap, read_ahead_covers_the_used_slots_of_a_cluster) {
    swap_device dev(1);
    dev.write_header({"SWAPSPACE2", 1, 64, 0, {}});
    KT_EXPECT_EQ(sys_swapon(dev.path, 0), 0);
    swap_entry e[6];
    for (auto& x : e) x = swap_slot_alloc();  // slots 1 to 6
    int saved = page_cluster;
    // An exponent of 2 gives clusters of four slots, aligned to a multiple of four. Entry e[4] is
    // slot 5, in the cluster 4 to 7, and e[1] is slot 2, in the cluster 0 to 3.
    page_cluster = 2;
    u32 first = 0;
    KT_EXPECT_EQ(swap_cluster_range(e[4], &first), 3);  // slots 4, 5, 6; 7 is free
    KT_EXPECT_EQ(first, 4);
    KT_EXPECT_EQ(swap_cluster_range(e[1], &first), 3);  // slot 0 is the header: 1 to 3
    KT_EXPECT_EQ(first, 1);
    // A shift by 40 does not fit a 32-bit slot number; the expected answer is an empty range.
    page_cluster = 40;
    KT_EXPECT_EQ(swap_cluster_range(e[1], &first), 0);
    // page_cluster is shared by the whole kernel, so it is put back before the case ends.
    page_cluster = saved;
    for (auto x : e) swap_free(x);
}

KTEST(swap, a_page_goes_to_its_slot_and_comes_back) {
    swap_device dev(1);
    dev.write_header({"SWAPSPACE2", 1, 64, 0, {}});
    KT_EXPECT_EQ(sys_swapon(dev.path, 0), 0);
    swap_entry e = swap_slot_alloc();
    KT_EXPECT(e != 0);
    page* p = alloc_page(gfp_highuser);
    KT_EXPECT(p != nullptr);
    if (!e || !p) return;
    u32* words = static_cast<u32*>(page_address(p));
    // Every word gets a different value, so data that comes back shifted or in the wrong order is
    // noticed too.
    for (u32 k = 0; k < PAGE_SIZE / 4; ++k) words[k] = 0x5a000000 | k;
    unsigned out_before = kstat.swaps_out, in_before = kstat.swaps_in;
    // rw_swap_page is given no entry, so the page must be tied to its slot through the swap cache
    // first.
    KT_EXPECT_EQ(swap_cache_add(p, e), 0);
    rw_swap_page(WRITE, p);
    wait_on_page(p);
    KT_EXPECT(!page_test(p, pg_error));
    KT_EXPECT_EQ(kstat.swaps_out, out_before + 1);
    lock_page(p);
    swap_cache_remove(p);
    unlock_page(p);
    // The read below may be given this same page frame again. Clearing it before it is freed
    // ensures that the pattern can come back only from the device.
    memset(words, 0, PAGE_SIZE);
    __free_page(p);

    page* back = swap_cache_read_async(e);
    KT_EXPECT(back != nullptr);
    if (!back) return;
    wait_on_page(back);
    KT_EXPECT(page_test(back, pg_uptodate));
    KT_EXPECT_EQ(kstat.swaps_in, in_before + 1);
    u32* got = static_cast<u32*>(page_address(back));
    u32 wrong = 0;
    for (u32 k = 0; k < PAGE_SIZE / 4; ++k) wrong += got[k] != (0x5a000000 | k);
    KT_EXPECT_EQ(wrong, 0);
    // A second lookup must find the cached page and not make another copy. It takes a reference of
    // its own, which is dropped here.
    page* again = swap_cache_lookup(e);
    KT_EXPECT(again == back);
    if (again) __free_page(again);
    lock_page(back);
    swap_cache_remove(back);
    unlock_page(back);
    __free_page(back);
    swap_free(e);
    // A count of zero shows that the swap cache kept no use of the slot after the page was
    // removed.
    KT_EXPECT_EQ(dev.area()->slot_counts[swap_entry_slot(e)], 0);
}

// A write that could not start left the page clean: reclaim would then have dropped the only
// copy of its data.
KTEST(swap, a_write_that_cannot_start_keeps_the_page_dirty) {
    swap_device dev(1);
    dev.write_header({"SWAPSPACE2", 1, 64, 0, {}});
    KT_EXPECT_EQ(sys_swapon(dev.path, 0), 0);
    swap_area* a = dev.area();
    swap_entry e = swap_slot_alloc();
    page* p = alloc_page(gfp_highuser);
    KT_EXPECT(a && e && p);
    if (!a || !e || !p) return;
    KT_EXPECT_EQ(swap_cache_add(p, e), 0);
    a->flags = 0;  // the entry now names no area in use: the I/O cannot start
    u32 mark = log_mark();
    rw_swap_page(WRITE, p);
    // The flags are restored at once, so that freeing the entry and the swapoff in the destructor
    // find the area in use again.
    a->flags = SWAP_AREA_WRITABLE;
    KT_EXPECT(logged(mark, "rw_swap_page: Unused swap file entry "));
    // No I/O was started, so no completion will unlock the page. If rw_swap_page left it locked,
    // the lock_page below would wait forever.
    KT_EXPECT(!page_test(p, pg_locked));
    KT_EXPECT(page_test(p, pg_dirty));
    lock_page(p);
    swap_cache_remove(p);
    unlock_page(p);
    __free_page(p);
    swap_free(e);
}

// A slot whose read fails leaves stale memory in the page: swapoff mapped it in place of the
// data, freed the slot and reported success.
KTEST(swap, swapoff_stops_when_a_slot_cannot_be_read) {
    swap_device dev(1);
    dev.write_header({"SWAPSPACE2", 1, 64, 0, {}});
    KT_EXPECT_EQ(sys_swapon(dev.path, 0), 0);
    swap_area* a = dev.area();
    swap_entry e = swap_slot_alloc();
    KT_EXPECT(a && e);
    if (!a || !e) return;
    // Without its device the area is read as a file with no block map: the read cannot start.
    dev_t device = a->device;
    a->device = 0;
    a->flags = SWAP_AREA_USED;
    u32 mark = log_mark();
    // The inner step of swapoff is called directly, so the area stays in the table and its slot
    // count can be examined after the failure.
    int error = swapoff_unuse_all(a);
    // Device and flags are put back before the checks, since swap_free and the destructor's
    // swapoff need a working area.
    a->device = device;
    a->flags = SWAP_AREA_WRITABLE;
    KT_EXPECT(logged(mark, "rw_swap_page: bad swap file"));
    KT_EXPECT_EQ(error, -EIO);
    // The count is still 1: the slot holds the only copy of the data and must survive the failed
    // read.
    KT_EXPECT_EQ(a->slot_counts[swap_entry_slot(e)], 1);
    // The page of the failed read must not stay in the cache, where a later lookup would take its
    // contents for the slot's data.
    KT_EXPECT(swap_cache_lookup(e) == nullptr);
    swap_free(e);
}
