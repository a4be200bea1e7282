// The read-ahead window of a file read in order: it starts at the minimum, follows the reader
// and doubles up to the maximum. The file's pages come from a mapping whose reads stay in
// flight until someone waits for them, as a disk's would.
#include "pagecache_fixture.h"
#include <tavek/string.h>
#include <asm/pgtable.h>
#include <tavek/swap.h>

namespace {

constexpr int max_pending = 128;

struct slow_disk {
    page* pending[max_pending];
    int pending_count;
    u32 read[max_pending];
    int read_count;
};
slow_disk disk;

int slow_readpage(file*, page* p) {
    memset(page_address(p), 0, PAGE_SIZE);
    if (disk.read_count < max_pending) disk.read[disk.read_count++] = p->index;
    if (disk.pending_count < max_pending) {
        disk.pending[disk.pending_count++] = p;
        return 0;
    }
    page_set(p, pg_uptodate);
    unlock_page(p);
    return 0;
}

// A waiter pushes every read in flight to its end.
int slow_sync_page(page*) {
    while (disk.pending_count) {
        page* p = disk.pending[--disk.pending_count];
        page_set(p, pg_uptodate);
        unlock_page(p);
    }
    return 0;
}

constexpr address_space_operations slow_aops = {
    .readpage = slow_readpage,
    .sync_page = slow_sync_page,
};

// A sparse ramfs file of `pages` pages read through the slow disk.
struct slow_file : cache_file {
    const address_space_operations* saved;
    int saved_min = vm_min_readahead, saved_max = vm_max_readahead;
    slow_file(const char* name, u32 pages) : cache_file(name) {
        memset(&disk, 0, sizeof disk);
        if (!ok()) return;
        node()->i_size = loff_t(pages) * PAGE_SIZE;
        saved = mapping()->a_ops;
        mapping()->a_ops = &slow_aops;
    }
    ~slow_file() {
        if (!ok()) return;
        slow_sync_page(nullptr);
        mapping()->a_ops = saved;
        vm_min_readahead = saved_min;
        vm_max_readahead = saved_max;
    }
    // The next page at the file position.
    long read_next() { return sys_read(unsigned(fd), page_buffer, PAGE_SIZE); }
    // The pages read so far were exactly first .. last, in order.
    bool read_run(u32 first, u32 last) const {
        if (disk.read_count != int(last - first + 1)) return false;
        for (int i = 0; i < disk.read_count; ++i)
            if (disk.read[i] != first + u32(i)) return false;
        return true;
    }
    static char page_buffer[PAGE_SIZE];
};
char slow_file::page_buffer[PAGE_SIZE];

}  // namespace

KTEST(readahead, the_window_follows_an_ordered_reader_and_doubles) {
    slow_file s("ra-grow", 64);
    REQUIRE_OPEN(s);
    file* f = s.f;
    // The first read starts the window at the minimum of three pages after the one wanted.
    KT_EXPECT_EQ(s.read_next(), long(PAGE_SIZE));
    KT_EXPECT(s.read_run(0, 3));
    KT_EXPECT_EQ(f->f_ra_end, 4u);
    KT_EXPECT_EQ(f->f_ra_max, 6u);
    // Reaching the window reads on from its end, twice as far.
    KT_EXPECT_EQ(s.read_next(), long(PAGE_SIZE));
    KT_EXPECT(s.read_run(0, 10));
    KT_EXPECT_EQ(f->f_ra_end, 11u);
    KT_EXPECT_EQ(f->f_ra_max, 12u);
    // Inside the window nothing more is read until the reader nears its end.
    s.read_next();
    s.read_next();
    s.read_next();
    KT_EXPECT(s.read_run(0, 10));
    s.read_next();
    KT_EXPECT(s.read_run(0, 23));
    KT_EXPECT_EQ(f->f_ra_max, 24u);
    // The window never passes the maximum, and never the end of the file.
    for (u32 i = 6; i < 64; ++i) KT_EXPECT_EQ(s.read_next(), long(PAGE_SIZE));
    KT_EXPECT_EQ(f->f_ra_max, u32(vm_max_readahead));
    KT_EXPECT(s.read_run(0, 63));
    KT_EXPECT_EQ(s.read_next(), 0);
}

KTEST(readahead, the_sysctl_limits_bound_the_window) {
    struct {
        int min, max;
        u32 first_end;  // the window's end after the first read
        u32 first_max;
    } cases[] = {
        {3, 31, 4, 6},
        {5, 31, 6, 10},
        {5, 8, 6, 8},
        {0, 31, 3, 4},   // no minimum: the two pages the read itself spans
        {3, 2, 3, 2},    // a maximum below the minimum wins
    };
    for (auto& c : cases) {
        slow_file s("ra-limits", 64);
        REQUIRE_OPEN(s);
        vm_min_readahead = c.min;
        vm_max_readahead = c.max;
        KT_EXPECT_EQ(s.read_next(), long(PAGE_SIZE));
        KT_EXPECT_EQ(s.f->f_ra_end, c.first_end);
        KT_EXPECT_EQ(s.f->f_ra_max, c.first_max);
        KT_EXPECT(s.read_run(0, c.first_end - 1));
    }
}

KTEST(readahead, a_read_in_the_first_half_of_page_0_reads_nothing_ahead) {
    slow_file s("ra-small", 16);
    REQUIRE_OPEN(s);
    KT_EXPECT_EQ(sys_read(unsigned(s.fd), slow_file::page_buffer, 2048), 2048);
    KT_EXPECT(s.read_run(0, 0));
    KT_EXPECT_EQ(s.f->f_ra_max, 0u);
}

KTEST(readahead, a_seek_makes_the_next_read_random) {
    slow_file s("ra-seek", 64);
    REQUIRE_OPEN(s);
    s.read_next();
    s.read_next();
    KT_EXPECT_EQ(s.f->f_ra_end, 11u);
    KT_EXPECT_EQ(sys_lseek(unsigned(s.fd), 40 * PAGE_SIZE, 0), 40 * long(PAGE_SIZE));
    KT_EXPECT_EQ(s.f->f_ra_next, 0u);
    int before = disk.read_count;
    s.read_next();
    // The old window is forgotten; the new one only covers what the read spans.
    KT_EXPECT_EQ(s.f->f_ra_end, 43u);
    KT_EXPECT_EQ(disk.read_count - before, 3);
    KT_EXPECT_EQ(disk.read[before], 40u);
}

KTEST(readahead, the_readahead_call_reads_within_the_file_and_the_inactive_share) {
    slow_file s("ra-call", 16);
    REQUIRE_OPEN(s);
    unsigned fd = unsigned(s.fd);
    u32 saved = nr_inactive_pages;
    nr_inactive_pages = 100;
    // From inside page 1, three pages' worth: pages 1 to 3, not waited for.
    KT_EXPECT_EQ(sys_readahead(fd, 0, 0, PAGE_SIZE + 100, 3 * PAGE_SIZE), 0);
    KT_EXPECT_EQ(disk.read_count, 3);
    KT_EXPECT_EQ(disk.read[0], 1u);
    KT_EXPECT_EQ(disk.pending_count, 3);
    // Cut at the end of the file; nothing past it.
    KT_EXPECT_EQ(sys_readahead(fd, 0, 0, 14 * PAGE_SIZE, 10 * PAGE_SIZE), 0);
    KT_EXPECT_EQ(disk.read_count, 5);
    KT_EXPECT_EQ(sys_readahead(fd, 0, 0, 16 * PAGE_SIZE, PAGE_SIZE), 0);
    KT_EXPECT_EQ(sys_readahead(fd, 0, 1, 0, PAGE_SIZE), 0);
    KT_EXPECT_EQ(disk.read_count, 5);
    // At most half of the inactive pages.
    nr_inactive_pages = 4;
    KT_EXPECT_EQ(sys_readahead(fd, 0, 0, 6 * PAGE_SIZE, 8 * PAGE_SIZE), 0);
    KT_EXPECT_EQ(disk.read_count, 7);
    nr_inactive_pages = saved;
    KT_EXPECT_EQ(sys_readahead(fd, 0, 0x80000000, 0, PAGE_SIZE), -EINVAL);
    KT_EXPECT_EQ(sys_readahead(1000, 0, 0, 0, PAGE_SIZE), -EBADF);
}
