// The select entry's one-block form, the pipe call's array, and the refused calls.
#include <asm/uaccess.h>
#include <tavek/errno.h>
#include <tavek/ktest.h>
#include "tests/vm/ktest/mmap_fixture.h"
#include <tavek/pipe_fs.h>
#include <tavek/initcalls.h>
#include <tavek/file_table.h>
#include <tavek/fs.h>

KTEST(ppc_syscalls, select_reads_its_block_above_4095) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    scoped_value<decltype(current->thread.address_limit)> user(current->thread.address_limit, 1);
    // Nothing mapped at 4096 yet: the block cannot be read.
    KT_EXPECT_EQ(select_entry(4096, 0, 0, 0, 0, 0, nullptr), -EFAULT);
    KT_EXPECT_EQ(select_entry(0x7ffffff0, 0, 0, 0, 0, 0, nullptr), -EFAULT);
    KT_EXPECT_EQ(m.mmap(4096, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), 4096);
    // No descriptors and a zero timeout after the block: select polls once and returns.
    const u32 block[8] = {0, 0, 0, 0, 4096 + 24, 0, 0, 0};
    KT_EXPECT_EQ(user_write_block(reinterpret_cast<void*>(4096), block, sizeof block), 0ul);
    // Once the block is readable the call reaches the select layer.
    KT_EXPECT_EQ(select_entry(4096, 0, 0, 0, 0, 0, nullptr), 0);
    KT_EXPECT_EQ(select_entry(-1, 0, 0, 0, 0, 0, nullptr), -EINVAL);
}

// The pair lands in the caller's array: read end first.
KTEST(ppc_syscalls, pipe_stores_its_pair) {
    if (!pipe_mnt) pipefs_boot_init();  // the suites run before the initialisation list
    scoped_value<decltype(current->thread.address_limit)> kernel(current->thread.address_limit, 0);
    int fds[2] = {-7, -7};
    KT_EXPECT_EQ(sys_pipe(long(fds), 0, 0, 0, 0, 0, nullptr), 0);
    KT_EXPECT(fds[0] >= 0 && fds[1] > fds[0]);
    KT_EXPECT_EQ(sys_write(unsigned(fds[1]), "p", 1), 1);
    char c = 0;
    KT_EXPECT_EQ(sys_read(unsigned(fds[0]), &c, 1), 1);
    KT_EXPECT_EQ(c, 'p');
    sys_close(unsigned(fds[0]));
    sys_close(unsigned(fds[1]));
}

// An array the caller cannot take, whole or only its first half, leaves no descriptor behind.
KTEST(ppc_syscalls, pipe_leaves_both_descriptors_open_when_the_array_is_unwritable) {
    if (!pipe_mnt) pipefs_boot_init();
    map_fixture m;
    MAP_FIXTURE_READY(m);
    scoped_value<decltype(current->thread.address_limit)> user(current->thread.address_limit, 1);
    KT_EXPECT_EQ(m.mmap(4096, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), 4096);
    // The lowest free numbers before the calls: they must be free again after each one.
    int first[2];
    KT_EXPECT_EQ(create_pipe_pair(first), 0);
    sys_close(unsigned(first[0]));
    sys_close(unsigned(first[1]));
    const long arrays[] = {0x7ffffff0, static_cast<long>(0xc0000000u), 4096 + PAGE_SIZE - 4, 0};
    for (long a : arrays) {
        KT_EXPECT_EQ(sys_pipe(a, 0, 0, 0, 0, 0, nullptr), -EFAULT);
        int again[2];
        KT_EXPECT_EQ(create_pipe_pair(again), 0);
        KT_EXPECT_EQ(again[0], first[0]);
        KT_EXPECT_EQ(again[1], first[1]);
        sys_close(unsigned(again[0]));
        sys_close(unsigned(again[1]));
    }
}

KTEST(ppc_syscalls, platform_refuses_io_and_pci_calls) {
    using service = long (*)(long, long, long, long, long, long, exception_frame*);
    struct {
        service call;
        long result;
    } cases[] = {
        {sys_ioperm, -EIO},           {sys_iopl, -ENOSYS},
        {sys_vm86, -ENOSYS},          {sys_modify_ldt, -ENOSYS},
        {sys_pciconfig_read, -ENOSYS}, {sys_pciconfig_write, -ENOSYS},
        {sys_pciconfig_iobase, -ENOSYS},
    };
    for (auto& c : cases) KT_EXPECT_EQ(c.call(1, 2, 3, 4, 5, 6, nullptr), c.result);
}
