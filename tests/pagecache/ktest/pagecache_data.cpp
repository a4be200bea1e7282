// Data through the page cache of ramfs files: partial-page writes, holes, the end of file,
// truncation inside and at the edge of a page, and bad user buffers.
#include "tests/pagecache/ktest/pagecache_fixture.h"
#include <tavek/attr.h>
#include <tavek/string.h>
#include <tavek/vm_area.h>
#include <asm/pgtable.h>

namespace {

char buffer[3 * PAGE_SIZE];
char back[3 * PAGE_SIZE];

void fill(char* p, size_t n, char seed) {
    for (size_t i = 0; i < n; ++i) p[i] = char(seed + i % 251);
}

bool all_zero(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

}  // namespace

KTEST(pagecache, partial_page_writes_keep_the_bytes_around_them) {
    cache_file c("pc-partial");
    REQUIRE_OPEN(c);
    fill(buffer, PAGE_SIZE, 'a');
    KT_EXPECT_EQ(c.write_at(0, buffer, PAGE_SIZE), long(PAGE_SIZE));
    // Across the page boundary and inside the first page.
    fill(buffer, 300, 'x');
    KT_EXPECT_EQ(c.write_at(PAGE_SIZE - 100, buffer, 300), 300);
    KT_EXPECT_EQ(c.write_at(10, "hello", 5), 5);
    KT_EXPECT_EQ(c.node()->i_size, loff_t(PAGE_SIZE + 200));

    memset(back, 0x55, sizeof back);
    KT_EXPECT_EQ(c.read_at(0, back, sizeof back), long(PAGE_SIZE + 200));
    char want[PAGE_SIZE + 200];
    fill(want, PAGE_SIZE, 'a');
    memcpy(want + 10, "hello", 5);
    fill(want + PAGE_SIZE - 100, 300, 'x');
    KT_EXPECT(memcmp(back, want, sizeof want) == 0);
    // Nothing past the end was touched.
    KT_EXPECT_EQ(back[PAGE_SIZE + 200], 0x55);
}

KTEST(pagecache, holes_read_as_zeros_and_the_end_of_file_stops_reads) {
    cache_file c("pc-holes");
    REQUIRE_OPEN(c);
    KT_EXPECT_EQ(c.write_at(2 * PAGE_SIZE + 5, "end", 3), 3);
    KT_EXPECT(!c.cached(0) && !c.cached(1));
    memset(back, 0x55, sizeof back);
    KT_EXPECT_EQ(c.read_at(0, back, sizeof back), long(2 * PAGE_SIZE + 8));
    KT_EXPECT(all_zero(back, 2 * PAGE_SIZE + 5));
    KT_EXPECT(memcmp(back + 2 * PAGE_SIZE + 5, "end", 3) == 0);
    // At and past the end: nothing.
    KT_EXPECT_EQ(c.read_at(2 * PAGE_SIZE + 8, back, 10), 0);
    KT_EXPECT_EQ(c.read_at(10 * PAGE_SIZE, back, 10), 0);
    // A read that ends inside the last page copies up to the size only.
    memset(back, 0x55, sizeof back);
    KT_EXPECT_EQ(c.read_at(2 * PAGE_SIZE + 6, back, 100), 2);
    KT_EXPECT_EQ(back[2], 0x55);
}

KTEST(pagecache, truncation_clears_a_partial_page_and_drops_whole_ones) {
    cache_file c("pc-truncate");
    REQUIRE_OPEN(c);
    fill(buffer, sizeof buffer, 'q');
    KT_EXPECT_EQ(c.write_at(0, buffer, sizeof buffer), long(sizeof buffer));
    KT_EXPECT(c.cached(0) && c.cached(1) && c.cached(2));

    down(&c.node()->i_content_sem);
    KT_EXPECT_EQ(vmtruncate(c.node(), PAGE_SIZE + 100), 0);
    up(&c.node()->i_content_sem);
    KT_EXPECT(c.cached(1));
    KT_EXPECT(!c.cached(2));
    KT_EXPECT_EQ(c.mapping()->nr_pages, 2u);
    // The rest of the kept page is cleared, so growing the file again shows zeros.
    page* p = find_get_page(c.mapping(), 1);
    KT_EXPECT(p && all_zero(static_cast<char*>(page_address(p)) + 100, PAGE_SIZE - 100));
    if (p) __free_page(p);

    down(&c.node()->i_content_sem);
    KT_EXPECT_EQ(vmtruncate(c.node(), PAGE_SIZE), 0);
    up(&c.node()->i_content_sem);
    KT_EXPECT(c.cached(0));
    KT_EXPECT(!c.cached(1));
    KT_EXPECT_EQ(c.mapping()->nr_pages, 1u);
    KT_EXPECT_EQ(c.read_at(0, back, sizeof back), long(PAGE_SIZE));
}

KTEST(pagecache, user_buffers_outside_user_space_are_refused) {
    cache_file c("pc-efault");
    REQUIRE_OPEN(c);
    KT_EXPECT_EQ(c.write_at(0, "data", 4), 4);
    c.user_limit();
    // A kernel address given as the user's buffer.
    KT_EXPECT_EQ(c.read_at(0, back, 4), -EFAULT);
    KT_EXPECT_EQ(c.write_at(0, buffer, 4), -EFAULT);
    KT_EXPECT_EQ(sys_read(unsigned(c.fd), back, size_t(-1)), -EINVAL);
    c.kernel_limit();
    // A fault in the middle of the copy keeps what was done before it.
    KT_EXPECT_EQ(sys_write(unsigned(c.fd), nullptr, 4), -EFAULT);
    KT_EXPECT_EQ(c.node()->i_size, 4);
}

KTEST(pagecache, sendfile_with_an_offset_leaves_the_input_position_alone) {
    cache_file in("pc-send-in"), out("pc-send-out");
    REQUIRE_OPEN(in);
    REQUIRE_OPEN(out);
    fill(buffer, sizeof buffer, 's');
    KT_EXPECT_EQ(in.write_at(0, buffer, sizeof buffer), long(sizeof buffer));
    long offset = 100;
    KT_EXPECT_EQ(sys_sendfile(unsigned(out.fd), unsigned(in.fd), &offset, 2 * PAGE_SIZE),
                 long(2 * PAGE_SIZE));
    KT_EXPECT_EQ(offset, long(100 + 2 * PAGE_SIZE));
    KT_EXPECT_EQ(in.f->f_pos, 0);
    KT_EXPECT_EQ(out.f->f_pos, long(2 * PAGE_SIZE));
    KT_EXPECT_EQ(out.read_at(0, back, sizeof back), long(2 * PAGE_SIZE));
    KT_EXPECT(memcmp(back, buffer + 100, 2 * PAGE_SIZE) == 0);
    // Without an offset the input's own position moves; past the end nothing is sent.
    sys_lseek(unsigned(in.fd), long(sizeof buffer) - 10, 0);
    KT_EXPECT_EQ(sys_sendfile(unsigned(out.fd), unsigned(in.fd), nullptr, 100), 10);
    KT_EXPECT_EQ(in.f->f_pos, long(sizeof buffer));
    KT_EXPECT_EQ(sys_sendfile(unsigned(out.fd), unsigned(in.fd), nullptr, 100), 0);
    KT_EXPECT_EQ(sys_sendfile(unsigned(in.fd), 1000, nullptr, 1), -EBADF);
}

KTEST(pagecache, direct_io_needs_a_mapping_that_can_do_it) {
    cache_file c("pc-direct");
    REQUIRE_OPEN(c);
    // As if the flag had been set on a file whose mapping cannot do direct I/O.
    c.f->f_flags |= O_DIRECT;
    KT_EXPECT_EQ(c.read_at(0, back, 0), 0);
    // ramfs has no direct_IO: aligned or not, the transfer is refused.
    KT_EXPECT_EQ(c.write_at(0, buffer, PAGE_SIZE), -EINVAL);
    KT_EXPECT_EQ(c.write_at(1, buffer, 7), -EINVAL);
    KT_EXPECT_EQ(c.node()->i_size, 0);
    KT_EXPECT_EQ(c.mapping()->nr_pages, 0u);
}

KTEST(pagecache, mmap_checks_what_the_mapping_can_do) {
    cache_file c("pc-mmap");
    REQUIRE_OPEN(c);
    vm_area_struct area{};
    area.flags = AREA_SHARED | AREA_MAY_WRITE;
    KT_EXPECT_EQ(generic_file_mmap(c.f, &area), 0);
    KT_EXPECT(area.ops == &file_area_ops);
    const address_space_operations* saved = c.mapping()->a_ops;
    static constexpr address_space_operations unreadable = {.writepage = fail_writepage};
    static constexpr address_space_operations unwritable = {.readpage = nullptr};
    c.mapping()->a_ops = &unreadable;
    vm_area_struct other{};
    KT_EXPECT_EQ(generic_file_mmap(c.f, &other), -ENOEXEC);
    c.mapping()->a_ops = &unwritable;
    other.flags = AREA_SHARED | AREA_MAY_WRITE;
    KT_EXPECT_EQ(generic_file_mmap(c.f, &other), -EINVAL);
    c.mapping()->a_ops = saved;
    KT_EXPECT(other.ops == nullptr);
}

namespace {

int direct_calls;
int count_direct_io(int, inode*, kiobuf*, unsigned long, int) {
    ++direct_calls;
    return 0;
}

}  // namespace

KTEST(pagecache, direct_io_refuses_pieces_off_the_block_size) {
    cache_file c("pc-direct-align");
    REQUIRE_OPEN(c);
    c.f->f_flags |= O_DIRECT;
    const address_space_operations* saved = c.mapping()->a_ops;
    static constexpr address_space_operations direct = {.direct_IO = count_direct_io};
    c.mapping()->a_ops = &direct;
    u32 saved_bits = c.node()->i_blkbits;
    c.node()->i_blkbits = 9;
    direct_calls = 0;
    static char aligned[1024] __attribute__((aligned(512)));
    struct {
        loff_t pos;
        char* buffer;
        size_t count;
    } cases[] = {
        {1, aligned, 512},
        {512, aligned, 100},
        {0, aligned + 8, 512},
        {0, aligned, 513},
    };
    for (auto& t : cases) {
        KT_EXPECT_EQ(c.write_at(t.pos, t.buffer, t.count), -EINVAL);
        KT_EXPECT_EQ(c.read_at(t.pos, t.buffer, t.count), 0);  // nothing to read: size 0
    }
    c.node()->i_size = 4096;
    for (auto& t : cases) KT_EXPECT_EQ(c.read_at(t.pos, t.buffer, t.count), -EINVAL);
    KT_EXPECT_EQ(direct_calls, 0);
    c.node()->i_size = 0;
    c.node()->i_blkbits = saved_bits;
    c.mapping()->a_ops = saved;
}
