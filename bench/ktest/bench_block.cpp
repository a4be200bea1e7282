// Benchmark loads, not checks of behaviour: bench/block boots each pair of suites and divides
// the difference of the emulator's instruction counts by the difference of the kilobytes
// moved. Each load writes a region through a file and reads it back, in requests of a given
// size, through /dev/ram0 or through a ramfs file.
#include <tavek/ktest.h>
#include <tavek/kernel.h>
#include <tavek/ramdisk.h>
#include <tavek/blkdev.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/mm.h>

// Needs a 16 MB RAM disk.
KTEST_OWN_BOOT(bench_block_ram_4k);
KTEST_OWN_BOOT(bench_block_ram_64k);

namespace {

void move(ktest_context* kt, const char* path, bool device, u32 kilobytes, u32 request) {
    if (!blk_size[RAMDISK_MAJOR]) ramdisk_init();
    if (device) sys_mknod(path, int(S_IFBLK | 0600), make_dev(RAMDISK_MAJOR, 0));
    else sys_mknod(path, int(S_IFREG | 0600), 0);
    char* buffer = static_cast<char*>(kmalloc(request, gfp_kernel));
    KT_EXPECT(buffer != nullptr);
    if (!buffer) return;
    memset(buffer, 0x3c, request);
    long fd = sys_open(path, O_RDWR, 0);
    KT_EXPECT(fd >= 0);
    if (fd < 0) return;
    u32 total = kilobytes * 1024;
    for (u32 done = 0; done < total; done += request)
        KT_EXPECT_EQ(sys_write(unsigned(fd), buffer, request), long(request));
    KT_EXPECT_EQ(sys_lseek(unsigned(fd), 0, 0), 0);
    for (u32 done = 0; done < total; done += request)
        KT_EXPECT_EQ(sys_read(unsigned(fd), buffer, request), long(request));
    sys_close(unsigned(fd));
    kfree(buffer);
    printk("bench: kilobytes %u\n", kilobytes);
}

}  // namespace

KTEST(bench_block_ram_4k_base, kilobytes_1024) { move(kt, "/ram0", true, 1024, 4096); }
KTEST(bench_block_ram_4k, kilobytes_16384) { move(kt, "/ram0", true, 16384, 4096); }
KTEST(bench_block_ram_64k_base, kilobytes_1024) { move(kt, "/ram0", true, 1024, 65536); }
KTEST(bench_block_ram_64k, kilobytes_16384) { move(kt, "/ram0", true, 16384, 65536); }
KTEST(bench_block_ramfs_4k_base, kilobytes_1024) { move(kt, "/file", false, 1024, 4096); }
KTEST(bench_block_ramfs_4k, kilobytes_16384) { move(kt, "/file", false, 16384, 4096); }
KTEST(bench_block_ramfs_64k_base, kilobytes_1024) { move(kt, "/file", false, 1024, 65536); }
KTEST(bench_block_ramfs_64k, kilobytes_16384) { move(kt, "/file", false, 16384, 65536); }
