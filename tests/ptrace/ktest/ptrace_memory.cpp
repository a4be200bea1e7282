// Copies to and from another task's memory: pieces across page ends, a write into a page
// the task may not write itself, and a copy that runs off the end of the mapped range.
#include "ptrace_fixture.h"
#include "tests/vm/ktest/mmap_fixture.h"
#include "tests/sys/ktest/sys_fixture.h"
#include <tavek/errno.h>

namespace {

constexpr unsigned long base = 0x30000000;

}  // namespace

KTEST(ptrace, copies_across_pages) {
    credentials_guard saved;
    map_fixture m;
    MAP_FIXTURE_READY(m);
    KT_EXPECT_EQ(m.mmap(base, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED),
                 long(base));
    KT_EXPECT_EQ(m.mmap(base + 2 * PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED),
                 long(base + 2 * PAGE_SIZE));
    ptrace_target t(970, 0, 0);
    t.trace_stopped();
    t.task.mm = m.map;

    // 300 bytes through the 128-byte pieces, across the first page end.
    char out[300], in[300] = {};
    for (int i = 0; i < 300; ++i) out[i] = char(i * 7 + 1);
    unsigned long at = base + PAGE_SIZE - 0x80;
    KT_EXPECT_EQ(ptrace_write_block(&t.task, at, out, 300), 300);
    KT_EXPECT_EQ(ptrace_read_block(&t.task, at, in, 300), 300);
    KT_EXPECT_EQ(memcmp(in, out, 300), 0);

    unsigned long word = 0;
    KT_EXPECT_EQ(sys_ptrace(PTRACE_PEEKDATA, 970, long(at + 2), reinterpret_cast<long>(&word),
                            0, 0, nullptr),
                 0);
    KT_EXPECT_EQ(word, (0x0fuL << 24) | (0x16 << 16) | (0x1d << 8) | 0x24);

    // The tracer writes where the child may only read, as a breakpoint is set in code.
    unsigned long code = base + 2 * PAGE_SIZE + 0x10;
    KT_EXPECT_EQ(sys_ptrace(PTRACE_POKETEXT, 970, long(code), 0x7fe00008, 0, 0, nullptr), 0);
    KT_EXPECT_EQ(sys_ptrace(PTRACE_PEEKTEXT, 970, long(code), reinterpret_cast<long>(&word), 0,
                            0, nullptr),
                 0);
    KT_EXPECT_EQ(word, 0x7fe00008);

    // Off the end of the mapped range: what lies inside, then nothing.
    char big[512];
    unsigned long last = base + 3 * PAGE_SIZE - 0x100;
    KT_EXPECT_EQ(ptrace_read_block(&t.task, last, big, 512), 0x100);
    KT_EXPECT_EQ(ptrace_read_block(&t.task, base + 3 * PAGE_SIZE, big, 512), -EIO);
    KT_EXPECT_EQ(m.map->users, 1);
    t.task.mm = &t.record->map;
}
