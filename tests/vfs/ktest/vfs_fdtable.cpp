// Descriptor tables: lowest free descriptors, growth of the file array and bitmaps on demand,
// the open-files limit, close-on-exec at reservation and bad descriptors.
#include "vfs_fixture.h"
#include <tavek/slab.h>

namespace {

// A table of the test's own, so the boot task's descriptors stay as they are.
struct own_table {
    files_struct table = {};
    // Initialised before the constructor body replaces current->files, so it holds the task's real
    // table. The destructor puts that back together with the limit.
    files_struct* saved = current->files;
    unsigned long limit = current->limits[RLIMIT_NOFILE].rlim_cur;
    own_table() {
        table.count = 1;
        // The file array and the bitmaps have separate sizes and grow separately, so both must
        // match the inline storage set up below.
        table.max_fds = NR_OPEN_DEFAULT;
        table.max_fdset = FDSET_INLINE_BITS;
        table.fd = table.fd_inline;
        table.open_fds = table.open_fds_inline;
        table.close_on_exec = table.close_on_exec_inline;
        current->files = &table;
    }
    ~own_table() {
        // sys_close works on the current task's table, so the open files are closed while
        // current->files still points here. The arrays are freed next, and the old table is
        // restored after that.
        for (int fd = 0; fd < table.max_fds; ++fd)
            if (table.fd[fd]) sys_close(unsigned(fd));
        free_fd_array(table.fd, table.max_fds);
        free_fdset(table.open_fds, table.max_fdset);
        free_fdset(table.close_on_exec, table.max_fdset);
        current->files = saved;
        current->limits[RLIMIT_NOFILE].rlim_cur = limit;
    }
};

long open_one() { return sys_open("/fdt", O_RDONLY, 0); }

}  // namespace

KTEST(vfs, descriptors_are_the_lowest_free_ones) {
    vfs_mkdir("/fdt");
    own_table t;
    KT_EXPECT_EQ(open_one(), 0);
    KT_EXPECT_EQ(open_one(), 1);
    KT_EXPECT_EQ(open_one(), 2);
    KT_EXPECT_EQ(sys_close(1), 0);
    KT_EXPECT_EQ(open_one(), 1);
    // Descriptor 1 has just been refilled and 2 is still open, so the search moves on to 3.
    KT_EXPECT_EQ(open_one(), 3);
    KT_EXPECT_EQ(sys_close(7), -EBADF);
    KT_EXPECT_EQ(sys_close(1), 0);
    KT_EXPECT_EQ(sys_close(1), -EBADF);
    // This is the first number past the array, while 7 above lies inside it but is empty.
    // 0xffffffff would be -1 if taken as signed, so the range check must also hold for that.
    KT_EXPECT_EQ(sys_close(unsigned(NR_OPEN_DEFAULT)), -EBADF);
    KT_EXPECT_EQ(sys_close(0xffffffff), -EBADF);
    KT_EXPECT(fget(1) == nullptr);
    KT_EXPECT(fget(0x7fffffff) == nullptr);
}

KTEST(vfs, a_reserved_descriptor_loses_close_on_exec) {
    vfs_mkdir("/fdt");
    own_table t;
    t.table.close_on_exec[0] = 1u << 0;  // left over from an earlier owner of slot 0
    // Reserves a number by setting its bit and installs no file, so it is given back with
    // put_reserved_fd and not with sys_close.
    int fd = get_unused_fd();
    KT_EXPECT_EQ(fd, 0);
    KT_EXPECT_EQ(t.table.close_on_exec[0] & 1u, 0u);
    KT_EXPECT_EQ(t.table.open_fds[0] & 1u, 1u);
    put_reserved_fd(unsigned(fd));
    KT_EXPECT_EQ(t.table.open_fds[0] & 1u, 0u);
    KT_EXPECT_EQ(get_unused_fd(), 0);
    put_reserved_fd(0);
}

KTEST(vfs, the_table_grows_past_32_and_1024_descriptors) {
    vfs_mkdir("/fdt");
    own_table t;
    // Raised well above 1024, so the limit is not what stops the table from growing.
    current->limits[RLIMIT_NOFILE].rlim_cur = 4096;
    for (int n = 0; n < 32; ++n) KT_EXPECT_EQ(open_one(), n);
    KT_EXPECT_EQ(t.table.max_fds, 32);
    // Descriptor 32 is the first that does not fit 32 slots, so the array grows to 256. The
    // bitmaps already hold 1024 bits and need no change yet.
    KT_EXPECT_EQ(open_one(), 32);
    KT_EXPECT_EQ(t.table.max_fds, 256);
    for (int n = 33; n < 256; ++n) open_one();
    KT_EXPECT_EQ(open_one(), 256);
    KT_EXPECT_EQ(t.table.max_fds, 1024);
    KT_EXPECT_EQ(t.table.max_fdset, 1024);
    for (int n = 257; n < 1024; ++n) open_one();
    // Bit 1024 is the first outside the bitmaps and slot 1024 the first outside the array, so this
    // one open has to enlarge both.
    KT_EXPECT_EQ(open_one(), 1024);
    KT_EXPECT_EQ(t.table.max_fdset, 32768);
    KT_EXPECT_EQ(t.table.max_fds, 2048);
    // The old entries came along.
    KT_EXPECT(t.table.fd[0] && t.table.fd[31] && t.table.fd[1023] && t.table.fd[1024]);
    // Word 31, bit 31 is descriptor 31 * 32 + 31 = 1023, the last one held in the old bitmap.
    KT_EXPECT((t.table.open_fds[31] >> 31) & 1u);
    // Word 33 covers descriptors 1056 to 1087, none of them opened, so the added part of the
    // bitmap must start out as zeros.
    KT_EXPECT_EQ(t.table.open_fds[33], 0u);
}

KTEST(vfs, the_open_files_limit_bounds_descriptors) {
    vfs_mkdir("/fdt");
    own_table t;
    // The limit is a count, so 3 allows descriptors 0, 1 and 2.
    current->limits[RLIMIT_NOFILE].rlim_cur = 3;
    KT_EXPECT_EQ(open_one(), 0);
    KT_EXPECT_EQ(open_one(), 1);
    KT_EXPECT_EQ(open_one(), 2);
    KT_EXPECT_EQ(open_one(), -EMFILE);  // the table has room, the limit does not
    int free_before = files_stat.nr_free_files;
    KT_EXPECT_EQ(open_one(), -EMFILE);
    KT_EXPECT_EQ(files_stat.nr_free_files, free_before);  // nothing left behind
}

KTEST(vfs, growth_refuses_sizes_past_the_largest_table) {
    // This table is not installed in the current task: the growth functions take the table they
    // work on as an argument.
    files_struct table = {};
    table.max_fds = NR_OPEN_DEFAULT;
    table.max_fdset = FDSET_INLINE_BITS;
    table.fd = table.fd_inline;
    table.open_fds = table.open_fds_inline;
    table.close_on_exec = table.close_on_exec_inline;
    // The argument is the descriptor that must fit. Numbers run from 0 to NR_OPEN - 1, so NR_OPEN
    // itself is the first to be refused.
    KT_EXPECT_EQ(grow_fd_array(&table, NR_OPEN), -EMFILE);
    KT_EXPECT_EQ(grow_fdset(&table, NR_OPEN), -EMFILE);
    KT_EXPECT_EQ(grow_fd_array(&table, 0x7fffffff), -EMFILE);
    // A refused growth must leave the table as it was, still on its inline array.
    KT_EXPECT_EQ(table.max_fds, NR_OPEN_DEFAULT);
    KT_EXPECT(table.fd == table.fd_inline);
}

KTEST(vfs, a_file_holds_its_dentry_and_mount_until_the_last_reference) {
    vfs_mkdir("/fdt");
    vfs_file("/fdt/file", "x");
    own_table t;
    long fd = sys_open("/fdt/file", O_RDONLY, 0);
    KT_EXPECT(fd >= 0);
    if (fd < 0) return;
    file* f = t.table.fd[fd];
    dentry* d = f->f_dentry;
    vfsmount* mnt = f->f_mount;
    // Both counts are read while the file is open, so they include the references it holds.
    int dcount = d->d_count;
    int mcount = mnt->mnt_count;
    KT_EXPECT_EQ(f->f_count, 1);
    u32 before = event;
    long fd2 = sys_open("/fdt/file", O_RDONLY, 0);
    // An open takes the next value of the global event counter as the file's version, hence
    // exactly one more than before.
    KT_EXPECT(fd2 >= 0 && t.table.fd[fd2]->f_version == before + 1);
    sys_close(unsigned(fd2));
    // A second reference on the same file keeps it alive when its descriptor is closed.
    file* again = fget(unsigned(fd));
    KT_EXPECT(again == f);
    KT_EXPECT_EQ(f->f_count, 2);
    KT_EXPECT_EQ(sys_close(unsigned(fd)), 0);
    // The descriptor is gone but the file is not, so the dentry count has not moved. It drops with
    // the fput below, which gives up the last reference.
    KT_EXPECT_EQ(d->d_count, dcount);
    fput(again);
    KT_EXPECT_EQ(d->d_count, dcount - 1);
    KT_EXPECT_EQ(mnt->mnt_count, mcount - 1);
    KT_EXPECT(f->f_dentry == nullptr);
}
