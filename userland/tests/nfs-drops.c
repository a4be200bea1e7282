/* Reads over UDP while the host's nftables drops some of the guest's calls and some of the
   server's replies: every file still reads whole and right (the host compares the hashes),
   through retransmissions. */
#include "nfs_guest.h"
#include <sys/mount.h>
#include <sys/stat.h>

int main(void) {
    CHECK_INT("network and node name", nfs_net_up(), 0);
    mkdir("/mnt/nfs", 0755);
    if (!CHECK_INT("mount", nfs_mount_tool("/export", "/mnt/nfs", "vers=2,udp,nolock"), 0)) return tt_done();
    static const char* names[] = {"z32k", "z1m"};
    for (unsigned i = 0; i < 2; i++) {
        char path[64];
        snprintf(path, sizeof path, "/mnt/nfs/%s", names[i]);
        uint32_t h = 0;
        long n = read_hash(path, 4096, &h);
        CHECK(path, n >= 0);
        tt_say("nfs-drops: %s %ld %08x\n", names[i], n, (unsigned)h);
    }
    CHECK_INT("unmount", umount2("/mnt/nfs", 0), 0);
    tt_report();
    return tt_done();
}
