// The select entry's one-block form, pipe before the pipe layer, and the refused calls.
#include <asm/uaccess.h>
#include <tavek/errno.h>
#include <tavek/ktest.h>
#include "mmap_fixture.h"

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

// Until the pipe layer exists its stand-in refuses, and the caller's array stays untouched.
KTEST(ppc_syscalls, pipe_without_the_pipe_layer) {
    scoped_value<decltype(current->thread.address_limit)> kernel(current->thread.address_limit, 0);
    int fds[2] = {-7, -7};
    KT_EXPECT_EQ(sys_pipe(long(fds), 0, 0, 0, 0, 0, nullptr), -ENOSYS);
    KT_EXPECT_EQ(fds[0], -7);
    KT_EXPECT_EQ(fds[1], -7);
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
