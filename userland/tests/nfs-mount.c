/* The mount program against the host's NFS peer: the port mapper and the MOUNT service are
   asked over UDP and TCP, with MOUNT version 1 for NFS version 2 and version 3 for version 3;
   the handles it prints are the host's to check. With the kernel's "nfs" file system the
   mounts must then succeed; without it mount(2) must fail with ENODEV, said by the tool. The
   host's peer plays a server whose MOUNT version 3 handle is longer than 64 bytes. */
#include "nfs_guest.h"
#include <sys/mount.h>
#include <sys/stat.h>

static void mounts(const char* options) {
    int kernel = nfs_in_kernel();
    printf("nfs-mount: -o %s, nfs in the kernel: %d\n", options, kernel);
    int status = nfs_mount_tool("/export", "/mnt", options);
    if (kernel) {
        CHECK_INT("the mount succeeds", status, 0);
        if (!status) CHECK_INT("and unmounts", umount2("/mnt", 0), 0);
    } else {
        CHECK_INT("mount(2) fails without the kernel's nfs", status, 1);
    }
}

int main(void) {
    CHECK_INT("network and node name", nfs_net_up(), 0);
    mkdir("/mnt", 0755);
    mounts("vers=2,udp,nolock");
    mounts("vers=2,tcp,nolock,soft,timeo=20,retrans=3");
    CHECK_INT("a MOUNT version 3 handle of 80 bytes is refused", nfs_mount_tool("/export", "/mnt", "vers=3,nolock"), 1);
    CHECK_INT("a path outside the export is refused", nfs_mount_tool("/etc", "/mnt", "nolock"), 1);
    CHECK_INT("a missing directory of the export", nfs_mount_tool("/export/none", "/mnt", "nolock"), 1);
    char* no_colon[] = {"/bin/mount", "-t", "nfs", "192.0.2.1", "/mnt", 0};
    CHECK_INT("a source without host:", run(no_colon), 2);
    char* named[] = {"/bin/mount", "-t", "nfs", "server:/export", "/mnt", 0};
    CHECK_INT("a host that is not an address", run(named), 2);
    CHECK_INT("version 4", nfs_mount_tool("/export", "/mnt", "vers=4"), 2);
    CHECK_INT("an unknown option", nfs_mount_tool("/export", "/mnt", "nolock,bogus"), 2);
    CHECK_INT("a bad number", nfs_mount_tool("/export", "/mnt", "rsize=12k"), 2);
    char* absent[] = {"/bin/mount", "-t", "nfs", "-o", "nolock", "192.0.2.9:/export", "/mnt", 0};
    CHECK_INT("a host that does not answer", run(absent), 1);
    return tt_done();
}
