// Benchmark loads, not checks of behaviour: bench/ext2 boots each pair of suites on an empty
// host-made volume and divides the difference of the emulator's instruction counts by the
// difference of the repeats.
#include "ext2_fixture.h"
#include <tavek/mount.h>
#include <tavek/mm.h>

using namespace ext2_test;

namespace {

void repeats(int n) { printk("bench: repeats %d\n", n); }

bool mount_volume(ktest_context* kt) {
    ready();
    KT_EXPECT(copy_image() > 0);
    sys_mkdir(TOP, 0755);
    long error = sys_mount(DISK, TOP, "ext2", MOUNT_MAGIC, nullptr);
    KT_EXPECT_EQ(error, 0);
    return error == 0;
}

// Creates n files of 100 bytes, then reads each back; the unmount writes them out.
void small_files(ktest_context* kt, int n) {
    if (!mount_volume(kt)) return;
    char path[64], data[100];
    memset(data, 'a', sizeof data);
    sys_mkdir("/e2/many", 0755);
    for (int i = 0; i < n; ++i) {
        snprintf(path, sizeof path, "/e2/many/f%05d", i);
        long fd = sys_open(path, O_WRONLY | O_CREAT, 0644);
        KT_EXPECT(fd >= 0);
        if (fd < 0) break;
        KT_EXPECT_EQ(sys_write(unsigned(fd), data, sizeof data), long(sizeof data));
        sys_close(unsigned(fd));
    }
    for (int i = 0; i < n; ++i) {
        snprintf(path, sizeof path, "/e2/many/f%05d", i);
        long fd = sys_open(path, O_RDONLY, 0);
        KT_EXPECT(fd >= 0);
        if (fd < 0) break;
        KT_EXPECT_EQ(sys_read(unsigned(fd), data, sizeof data), long(sizeof data));
        sys_close(unsigned(fd));
    }
    KT_EXPECT_EQ(sys_umount(TOP, 0), 0);
    repeats(n);
}

// Writes one file of n megabytes, writes it out, then reads it back.
void big_file(ktest_context* kt, int n) {
    if (!mount_volume(kt)) return;
    char* data = static_cast<char*>(kmalloc(PAGE_SIZE * 4, gfp_kernel));
    memset(data, 'b', PAGE_SIZE * 4);
    long fd = sys_open("/e2/big", O_RDWR | O_CREAT, 0644);
    KT_EXPECT(fd >= 0);
    if (fd >= 0) {
        long chunks = long(n) * (1 << 20) / (PAGE_SIZE * 4);
        for (long i = 0; i < chunks; ++i) KT_EXPECT_EQ(sys_write(unsigned(fd), data, PAGE_SIZE * 4), long(PAGE_SIZE * 4));
        sys_fsync(unsigned(fd));
        sys_lseek(unsigned(fd), 0, 0);
        for (long i = 0; i < chunks; ++i) KT_EXPECT_EQ(sys_read(unsigned(fd), data, PAGE_SIZE * 4), long(PAGE_SIZE * 4));
        sys_close(unsigned(fd));
    }
    kfree(data);
    KT_EXPECT_EQ(sys_umount(TOP, 0), 0);
    repeats(n);
}

}  // namespace

KTEST(bench_ext2_files_base, create_and_read) { small_files(kt, 200); }
KTEST(bench_ext2_files, create_and_read) { small_files(kt, 2200); }
KTEST(bench_ext2_big_base, write_and_read) { big_file(kt, 1); }
KTEST(bench_ext2_big, write_and_read) { big_file(kt, 9); }
