/* The guest's status monitor as the host sees it: a lock on a version-2 mount makes the lock
   manager ask statmon to watch the server; then the host calls statmon's procedures, notices
   and malformed calls included, and checks the answers and the lock manager's reclaim. The
   mount options come from /test/nfs.opts. */
#include "lockd_guest.h"

#define M "/mnt/nfs"

int main(void) {
    if (!lockd_start(M)) return tt_done();
    int f = open(M "/lk", O_RDWR);
    if (!CHECK("open the host's file", f >= 0)) return tt_done();
    struct flock fl = range(F_WRLCK, 0, 10);
    CHECK_INT("a lock, and the server watched", lock_call(f, F_SETLK, &fl), 0);
    step("statmon");
    CHECK_INT("close", close(f), 0);
    return tt_done();
}
