// The lock layer's routines without a system call of their own: the access tests other
// servers make (lock_may_read, lock_may_write) and the window cut of the /proc/locks text.
#include "tests/vfs/ktest/vfs_fixture.h"
#include "tests/sched/ktest/sched_fixture.h"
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

// A POSIX lock of an owner other than the boot task's descriptor table, on a file the thread
// is handed (test threads have no descriptors of their own).
struct other_owner_lock {
    file* f;
    long result;
    file_lock request;
};
constinit int other_owner = 0;

void other_owner_request(file_lock* fl, file* f, u8 type) {
    locks_init_lock(fl);
    fl->owner = &other_owner;
    fl->pid = 9000;
    fl->file = f;
    fl->flags = FL_POSIX;
    fl->type = type;
    fl->start = 0;
    fl->end = 9;
}

int blocked_locker(void* arg) {
    auto* job = static_cast<other_owner_lock*>(arg);
    other_owner_request(&job->request, job->f, F_WRLCK);
    job->result = posix_lock_file(job->f, &job->request, 1);
    return 0;
}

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

// A writer blocked on another owner's lock is woken by the unlock itself; a lost wake-up used
// to show only as a whole boot waiting for its guard.
KTEST(locks, a_blocked_posix_writer_wakes_when_the_lock_goes) {
    locked_file f;
    KT_EXPECT_EQ(f.posix(F_WRLCK, 0, 10), 0);
    static other_owner_lock job;
    static task_struct* locker;
    job.f = current->files->fd[f.fd];
    job.result = 1;
    locker = test_thread_start(0, blocked_locker, &job);
    KT_EXPECT(locker);
    if (!locker) return;
    // Queued and asleep: the thread can be caught between the two.
    bool asleep = test_run_until([] {
        return waitqueue_active(&job.request.wait) && locker->state == TASK_INTERRUPTIBLE;
    });
    KT_EXPECT(asleep);
    KT_EXPECT_EQ(job.result, 1);
    KT_EXPECT_EQ(f.posix(F_UNLCK, 0, 10), 0);
    bool the_unlock_wakes_the_blocked_writer = locker->state == TASK_RUNNING;
    KT_EXPECT(the_unlock_wakes_the_blocked_writer);
    if (!the_unlock_wakes_the_blocked_writer) wake_up_all(&job.request.wait);
    test_threads_reap(kt, 1);
    KT_EXPECT_EQ(job.result, 0);
    KT_EXPECT_EQ(lock_may_write(f.i, 0, 10), 0);
    file_lock unlock;
    other_owner_request(&unlock, job.f, F_UNLCK);
    KT_EXPECT_EQ(posix_lock_file(job.f, &unlock, 0), 0);
    KT_EXPECT(!f.i->i_locks);
}
