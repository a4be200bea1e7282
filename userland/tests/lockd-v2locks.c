/* File locks on a version-2 NFS mount against the host's version-1 lock server (nlmpeer),
   with the guest's port mapper and status monitor running. The host's own owner (svid 4242)
   holds bytes 100 to 109 of every file until the host lets go. Checked here: F_GETLK on a
   free range and on the held one (its range and svid as the pid), F_SETLK refused with
   -EAGAIN, a lock of our own, -EIO for a range that version 1 cannot carry, the locks of a
   process gone at its exit, F_SETLKW granted by the server's callback once the host lets go,
   and the unlock at close. The host checks what its server saw. */
#include "lockd_guest.h"
#include <sys/wait.h>
#include <time.h>

#define M "/mnt/nfs"

static long now(void) { return (long)time(0); }

int main(void) {
    if (!lockd_start(M)) return tt_done();
    tt_say("lockd-v2locks: mounts: %s\n", mounts_line(M));
    int f = open(M "/lk", O_RDWR);
    if (!CHECK("open the host's file", f >= 0)) return tt_done();

    struct flock fl = range(F_WRLCK, 0, 10);
    CHECK_INT("F_GETLK on a free range", lock_call(f, F_GETLK, &fl), 0);
    CHECK_INT("a free range is unlocked", fl.l_type, F_UNLCK);
    fl = range(F_RDLCK, 95, 10);
    CHECK_INT("F_GETLK on the host's range", lock_call(f, F_GETLK, &fl), 0);
    CHECK_INT("the host's lock is a write lock", fl.l_type, F_WRLCK);
    CHECK_INT("the host's start", (int)fl.l_start, 100);
    CHECK_INT("the host's length", (int)fl.l_len, 10);
    CHECK_INT("the host's svid", (int)fl.l_pid, 4242);
    fl = range(F_WRLCK, 100, 10);
    CHECK_INT("F_SETLK on the host's range", lock_call(f, F_SETLK, &fl), -EAGAIN);
    fl = range(F_WRLCK, 0, 10);
    CHECK_INT("F_SETLK on a free range", lock_call(f, F_SETLK, &fl), 0);
    struct flock64 wide = {F_WRLCK, SEEK_SET, 0x80000000LL, 16, 0};
    CHECK_INT("a lock past 2 GB on version 1", syscall(SYS_fcntl64, f, F_SETLK64, &wide) < 0 ? -errno : 0, -EIO);

    /* A child's lock, gone at its exit. */
    pid_t child = fork();
    if (child == 0) {
        int g = open(M "/lk", O_RDWR);
        struct flock own = range(F_WRLCK, 200, 10);
        _exit(lock_call(g, F_SETLK, &own) == 0 ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    CHECK_INT("the child locked 200 to 209", status, 0);
    fl = range(F_WRLCK, 200, 10);
    CHECK_INT("after the child's exit", lock_call(f, F_GETLK, &fl), 0);
    CHECK_INT("its range is free", fl.l_type, F_UNLCK);

    /* The host lets go in two seconds; the server's callback ends the wait. */
    step("release-later 2");
    long start = now();
    fl = range(F_WRLCK, 100, 10);
    CHECK_INT("F_SETLKW waits for the host's lock", lock_call(f, F_SETLKW, &fl), 0);
    long waited = now() - start;
    tt_say("lockd-v2locks: waited %ld s\n", waited);
    CHECK("granted by the callback, before any re-send", waited < 25);
    CHECK_INT("close", close(f), 0);
    step("all-free");
    return tt_done();
}
