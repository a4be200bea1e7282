/* What the lock-manager guest checks share: a byte range to lock, fcntl's result as 0 or
   -errno, and the start before the first lock (the network, the port mapper, the status
   monitor and the host's export mounted). */
#ifndef LOCKD_GUEST_H
#define LOCKD_GUEST_H
#include "nfs_guest.h"
#include <sys/stat.h>

static inline struct flock range(short type, off_t start, off_t len) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return fl;
}

static inline int lock_call(int f, int cmd, struct flock* fl) { return fcntl(f, cmd, fl) < 0 ? -errno : 0; }

/* Each stage is a named check; true when the mount on dir (options from /test/nfs.opts)
   succeeded. */
static inline int lockd_start(const char* dir) {
    CHECK_INT("network and node name", nfs_net_up(), 0);
    char* rpcmap[] = {"/bin/rpcmap", 0};
    CHECK_INT("rpcmap starts", run(rpcmap), 0);
    char* statmon[] = {"/bin/statmon", 0};
    CHECK_INT("statmon starts", run(statmon), 0);
    mkdir(dir, 0755);
    return CHECK_INT("mount", nfs_mount_tool("/export", dir, nfs_options()), 0);
}
#endif
