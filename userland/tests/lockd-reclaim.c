/* A server reboot on a version-3 mount: the guest holds a lock, the host restarts its lock
   server with a fresh grace period and sends the guest's status monitor SM_NOTIFY. The
   guest's lock manager reclaims the lock; a new lock asked for during the server's grace
   period is asked again until it passes; both hold on the server afterwards, as a host
   process sees them. The mount options come from /test/nfs.opts. */
#include "lockd_guest.h"
#include <time.h>

#define M "/mnt/nfs"

int main(void) {
    if (!lockd_start(M)) return tt_done();
    int f = open(M "/lk", O_RDWR);
    if (!CHECK("open the host's file", f >= 0)) return tt_done();
    /* F_GETLK waits out the server's first grace period. */
    struct flock fl = range(F_WRLCK, 0, 10);
    CHECK_INT("F_GETLK before the reboot", lock_call(f, F_GETLK, &fl), 0);
    fl = range(F_WRLCK, 0, 10);
    CHECK_INT("a lock before the reboot", lock_call(f, F_SETLK, &fl), 0);
    step("held lk 0 10");
    /* The host restarts its server and notifies us; give the reclaim a moment. */
    step("restart");
    struct timespec settle = {10, 0};
    nanosleep(&settle, 0);
    fl = range(F_WRLCK, 300, 10);
    CHECK_INT("a new lock in the server's grace period", lock_call(f, F_SETLK, &fl), 0);
    step("held lk 0 10");
    step("held lk 300 10");
    CHECK_INT("close", close(f), 0);
    step("free lk 0 10");
    step("free lk 300 10");
    return tt_done();
}
