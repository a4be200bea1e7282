/* The guest's own lock manager service, driven from the host: a version-2 mount starts it
   beside the guest's port mapper and status monitor; the host then calls every procedure of
   every version over UDP and TCP, in the grace period and after it, and sends the calls that
   the service must refuse. The host does the checking through steps. The mount options come
   from /test/nfs.opts. */
#include "nfs_guest.h"
#include <sys/stat.h>
#include <time.h>

#define M "/mnt/nfs"

int main(void) {
    CHECK_INT("network and node name", nfs_net_up(), 0);
    char* rpcmap[] = {"/bin/rpcmap", 0};
    CHECK_INT("rpcmap starts", run(rpcmap), 0);
    char* statmon[] = {"/bin/statmon", 0};
    CHECK_INT("statmon starts", run(statmon), 0);
    mkdir(M, 0755);
    if (!CHECK_INT("mount", nfs_mount_tool("/export", M, nfs_options()), 0)) return tt_done();
    tt_say("lockd-server: mounts: %s\n", mounts_line(M));
    /* The service's grace period of 50 s started with it. */
    step("sweep grace");
    struct timespec past_grace = {55, 0};
    nanosleep(&past_grace, 0);
    step("sweep after");
    step("wire");
    return tt_done();
}
