// Benchmark loads, not checks of behaviour: bench/ext2 boots each pair of suites on an empty
// host-made volume and divides the difference of the emulator's instruction counts by the
// difference of the repeats.
#include "tests/ext2/ktest/ext2_fixture.h"
#include "fs/ext3/ext3.h"
#include <tavek/mount.h>
#include <tavek/mm.h>
#include <tavek/namei.h>
#include <tavek/dcache.h>
#include <tavek/timer.h>

// Needs the volume as the initial RAM disk.
KTEST_OWN_BOOT(bench_ext2_files_base);
KTEST_OWN_BOOT(bench_ext2_files);
KTEST_OWN_BOOT(bench_ext2_big_base);
KTEST_OWN_BOOT(bench_ext2_big);

using namespace ext2_test;

namespace {

void repeats(int n) { printk("bench: repeats %d\n", n); }

// The journal of the mounted volume, if it has one, and where its count stood at the mount.
journal* bench_journal = nullptr;
tid_t first_commit = 0;
unsigned long first_tick = 0;

// Mounts the volume with the type and options of "benchfs=" and "benchopts=" (ext2 by default).
bool mount_volume(ktest_context* kt) {
    ready();
    KT_EXPECT(copy_image() > 0);
    sys_mkdir(TOP, 0755);
    char type[8] = "ext2", opts[64] = "";
    option("benchfs", type, sizeof type);
    bool have_opts = option("benchopts", opts, sizeof opts);
    long error = sys_mount(DISK, TOP, type, MOUNT_MAGIC, have_opts ? opts : nullptr);
    KT_EXPECT_EQ(error, 0);
    if (!error && !strcmp(type, "ext3")) {
        path_walk_state walk;
        if (!path_init_walk(TOP, WALK_FOLLOW | WALK_POSITIVE, &walk)) {
            bench_journal = EXT3_SB(walk.pw_dentry->d_inode->i_sb)->s_journal;
            path_release(&walk);
            first_commit = bench_journal->j_committed_tid;
            first_tick = jiffies;
        }
    }
    return error == 0;
}

// Commits and virtual ticks since the mount, for a journalled volume.
void report_commits() {
    if (!bench_journal) return;
    printk("bench: commits %u ticks %lu\n", bench_journal->j_committed_tid - first_commit, jiffies - first_tick);
    bench_journal = nullptr;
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
    report_commits();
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
    report_commits();
    KT_EXPECT_EQ(sys_umount(TOP, 0), 0);
    repeats(n);
}

}  // namespace

KTEST(bench_ext2_files_base, create_and_read) { small_files(kt, 200); }
KTEST(bench_ext2_files, create_and_read) { small_files(kt, 2200); }
KTEST(bench_ext2_big_base, write_and_read) { big_file(kt, 1); }
KTEST(bench_ext2_big, write_and_read) { big_file(kt, 9); }
