// The mmap entries on a private map: offset checks, the page offset of mmap2, the flags only
// the kernel may set, and descriptors that no open-file layer can resolve yet.
#include <tavek/errno.h>
#include <tavek/ktest.h>
#include "tests/vm/ktest/mmap_fixture.h"

namespace {

constexpr long pg = PAGE_SIZE;
constexpr long rw = PROT_READ | PROT_WRITE;
constexpr long anon = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;

long mmap(long address, long len, long prot, long flags, long fd, long offset) {
    return sys_mmap(address, len, prot, flags, fd, offset, nullptr);
}
long mmap2(long address, long len, long prot, long flags, long fd, long page_offset) {
    return sys_mmap2(address, len, prot, flags, fd, page_offset, nullptr);
}

}  // namespace

KTEST(ppc_syscalls, mmap_byte_offset_must_be_page_aligned) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    const long offsets[] = {1, 4095, 4097, long(0x80000800)};
    for (long offset : offsets)
        KT_EXPECT_EQ(mmap(0x40000000, pg, rw, anon, -1, offset), -EINVAL);
    KT_EXPECT_EQ(m.count(), 0);

    KT_EXPECT_EQ(mmap(0x40000000, 2 * pg, rw, anon, -1, 3 * pg), 0x40000000);
    KT_EXPECT_EQ(mmap2(0x50000000, pg, PROT_READ, anon, -1, 1), 0x50000000);
    KT_EXPECT_EQ(m.count(), 2);
    vm_area_struct* first = m.area(0);
    vm_area_struct* second = m.area(1);
    if (!first || !second) return;
    // Both forms name the same unit in the area: the byte offset is turned into pages.
    KT_EXPECT_EQ(first->page_offset, 3ul);
    KT_EXPECT_EQ(second->page_offset, 1ul);
    KT_EXPECT_EQ(first->end - first->start, 2ul * pg);
    KT_EXPECT(m.consistent());
}

KTEST(ppc_syscalls, mmap_drops_flags_only_the_kernel_sets) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    long flags = anon | MAP_DENYWRITE | MAP_EXECUTABLE | MAP_GROWSDOWN;
    KT_EXPECT_EQ(mmap2(0x40000000, pg, rw, flags, -1, 0), 0x40000000);
    vm_area_struct* a = m.area(0);
    KT_EXPECT(a != nullptr);
    if (!a) return;
    KT_EXPECT_EQ(a->flags & (AREA_DENY_WRITE | AREA_EXECUTABLE), 0ul);
    KT_EXPECT_EQ(a->flags & MAP_GROWSDOWN, (unsigned long)MAP_GROWSDOWN);
    // Errors of the mapping itself come back unchanged.
    KT_EXPECT_EQ(mmap2(0x40000800, pg, rw, anon, -1, 0), -EINVAL);
    KT_EXPECT_EQ(mmap2(0, pg, rw, MAP_ANONYMOUS, -1, 0), -EINVAL);
}

KTEST(ppc_syscalls, mmap_of_a_descriptor_needs_an_open_file) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    // Descriptors that cannot name an open file; with no descriptor table none can.
    const long descriptors[] = {-1, 999, 1000000};
    for (long fd : descriptors) {
        KT_EXPECT_EQ(mmap(0, pg, rw, MAP_PRIVATE, fd, 0), -EBADF);
        KT_EXPECT_EQ(mmap2(0, pg, rw, MAP_SHARED, fd, 0), -EBADF);
    }
    KT_EXPECT_EQ(m.count(), 0);
}
