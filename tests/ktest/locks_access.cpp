// The lock layer's routines without a system call of their own: the access tests other
// servers make (lock_may_read, lock_may_write) and the window cut of the /proc/locks text.
#include "vfs_fixture.h"
#include <tavek/file_lock.h>
#include <tavek/fcntl.h>
#include <tavek/initcalls.h>

namespace {

// The suites run before the boot-time initialisation list makes the lock cache.
bool lock_layer_ready() {
    static bool ready = false;
    if (!ready) ready = filelock_boot_init() == 0;
    return ready;
}

struct locked_file {
    bool ready = lock_layer_ready();
    long fd = sys_open("/locks-file", O_RDWR | O_CREAT, 0644);
    inode* i = fd >= 0 ? current->files->fd[fd]->f_dentry->d_inode : nullptr;
    ~locked_file() {
        sys_close(unsigned(fd));
        sys_unlink("/locks-file");
    }
    long posix(s16 type, s32 start, s32 len) {
        user_flock fl = {type, 0, start, len, 0};
        return sys_fcntl(unsigned(fd), F_SETLK, reinterpret_cast<unsigned long>(&fl));
    }
};

}  // namespace

KTEST(locks, access_tests_see_posix_locks_in_their_range) {
    locked_file f;
    KT_EXPECT(f.i);
    KT_EXPECT_EQ(f.posix(F_RDLCK, 100, 10), 0);
    KT_EXPECT_EQ(f.posix(F_WRLCK, 200, 10), 0);
    struct { loff_t start; unsigned long count; int read, write; } cases[] = {
        {0, 50, 1, 1},      // clear of both
        {95, 5, 1, 0},      // the last byte counts: 100 is touched
        {105, 1, 1, 0},     // inside the read lock
        {190, 10, 0, 0},    // touches the write lock's first byte
        {210, 100, 1, 1},   // just past it
        {-20, 5, 1, 1},     // a range below zero touches nothing
        {300, 0xffffffff, 1, 1},
    };
    for (auto& c : cases) {
        KT_EXPECT_EQ(lock_may_read(f.i, c.start, c.count), c.read);
        KT_EXPECT_EQ(lock_may_write(f.i, c.start, c.count), c.write);
    }
    KT_EXPECT_EQ(lock_may_read(f.i, 0x7ffffffffffffff0LL, 0xffffffff), 1);
}

KTEST(locks, access_tests_see_mandatory_flock_bits) {
    locked_file f;
    KT_EXPECT_EQ(sys_flock(unsigned(f.fd), FLOCK_MAND | FLOCK_MAND_READ), 0);
    KT_EXPECT_EQ(lock_may_read(f.i, 0, 1), 1);
    KT_EXPECT_EQ(lock_may_write(f.i, 0, 1), 0);
    KT_EXPECT_EQ(sys_flock(unsigned(f.fd), FLOCK_MAND | FLOCK_MAND_WRITE), 0);
    KT_EXPECT_EQ(lock_may_read(f.i, 0, 1), 0);
    KT_EXPECT_EQ(lock_may_write(f.i, 0, 1), 1);
    KT_EXPECT_EQ(sys_flock(unsigned(f.fd), LOCK_UN), 0);
    KT_EXPECT(!f.i->i_locks);
}

KTEST(locks, the_status_text_is_cut_to_the_window) {
    locked_file f;
    KT_EXPECT_EQ(f.posix(F_WRLCK, 0, 10), 0);
    KT_EXPECT_EQ(f.posix(F_RDLCK, 20, 0), 0);
    static char whole[4096], part[4096];
    char* start = nullptr;
    int len = get_locks_status(whole, &start, 0, 3072);
    KT_EXPECT(start == whole);
    KT_EXPECT(len > 0);
    whole[len] = 0;
    KT_EXPECT(strstr(whole, "1: POSIX  ADVISORY  READ  ") == whole);
    KT_EXPECT(strstr(whole, " 20 EOF "));
    KT_EXPECT(strstr(whole, "\n2: POSIX  ADVISORY  WRITE "));
    KT_EXPECT(strstr(whole, " 0 9 "));
    // Every window is the same slice of the one text.
    static const int lengths[] = {1, 2, 7, 100};
    for (int offset = 0; offset <= len; offset += 13)
        for (int length : lengths) {
            int got = get_locks_status(part, &start, offset, length);
            int want = len - offset < length ? len - offset : length;
            KT_EXPECT_EQ(got, want);
            KT_EXPECT(!memcmp(part, whole + offset, size_t(want > 0 ? want : 0)));
        }
    KT_EXPECT_EQ(get_locks_status(part, &start, -1, 100), 0);
    KT_EXPECT_EQ(get_locks_status(part, &start, 0, 0), 0);
}

// The five record fields at the end of each line are zeros: they held kernel addresses.
KTEST(locks, status_text_shows_no_record_addresses) {
    locked_file f;
    KT_EXPECT_EQ(f.posix(F_WRLCK, 0, 10), 0);
    static char whole[4096];
    char* start = nullptr;
    int len = get_locks_status(whole, &start, 0, 3072);
    KT_EXPECT(len > 0);
    whole[len > 0 ? len : 0] = 0;
    KT_EXPECT(len > 46 && !strcmp(whole + len - 46, " 00000000 00000000 00000000 00000000 00000000\n"));
}
