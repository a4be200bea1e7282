/* The guest's own lock manager service, driven from the host: a version-2 mount starts it
   beside the guest's port mapper and status monitor; the host then calls every procedure of
   every version over UDP and TCP, in the grace period and after it, and sends the calls that
   the service must refuse, and closes a connection left idle. The host does the checking
   through steps. The mount options come
   from /test/nfs.opts. */
#include "lockd_guest.h"
#include <sys/time.h>
#include <time.h>

#define M "/mnt/nfs"

int main(void) {
    if (!lockd_start(M)) return tt_done();
    tt_say("lockd-server: mounts: %s\n", mounts_line(M));
    /* The service's grace period of 50 s started with it. */
    step("sweep grace");
    struct timespec past_grace = {55, 0};
    nanosleep(&past_grace, 0);
    step("sweep after");
    step("wire");
    /* Idle closing: the host holds a connection open and silent; the service's clock then
       passes the 359 seconds at once, and the next call makes it close the connection. */
    step("idle-open");
    struct timeval tv;
    gettimeofday(&tv, 0);
    tv.tv_sec += 400;
    CHECK_INT("the clock jumps 400 s ahead", (int)syscall(SYS_settimeofday, &tv, 0), 0);
    step("idle");
    return tt_done();
}
