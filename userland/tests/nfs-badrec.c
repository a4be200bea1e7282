/* mount(2) of "nfs" with records made here rather than by the mount program, around the root
   handle the host wrote to /test/nfs.handle: a good record mounts; a root handle longer than
   64 bytes (32 for version 2), a server address of 0 and a host name that fills its 256 bytes
   without a NUL are refused or bounded; a layout-3 record asking for version 3 mounts version
   2; the host name's blanks and backslashes are escaped in /proc/mounts; a record asking for
   an authentication flavour that does not exist fails. */
#include "nfs_guest.h"
#include <nfs_mount.h>
#include <sys/mount.h>
#include <sys/stat.h>

#define M "/mnt/nfs"

static struct nfs_mount_record good;

static int hexval(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

static int load_handle(void) {
    char hex[80];
    int f = open("/test/nfs.handle", O_RDONLY);
    ssize_t n = f >= 0 ? read(f, hex, sizeof hex) : -1;
    if (f >= 0) close(f);
    if (n < 64) return -1;
    for (int i = 0; i < 32; i++) {
        int hi = hexval(hex[2 * i]), lo = hexval(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return -1;
        good.root.data[i] = (uint8_t)(hi << 4 | lo);
    }
    memcpy(good.old_root, good.root.data, 32);
    good.root.size = 32;
    good.version = NFS_MOUNT_VERSION;
    good.flags = NFS_MOUNT_NONLM;
    good.acregmin = 3, good.acregmax = 60, good.acdirmin = 30, good.acdirmax = 60;
    good.addr.family = 2;
    good.addr.addr = IP(192, 0, 2, 1);
    strcpy(good.hostname, "192.0.2.1");
    return 0;
}

static int try_mount(const struct nfs_mount_record* r) {
    /* The kernel reads a page from the record's address: give it a page. */
    static union {
        struct nfs_mount_record rec;
        char page[4096];
    } u;
    memset(&u, 0, sizeof u);
    u.rec = *r;
    int e = mount("192.0.2.1:/export", M, "nfs", 0xc0ed0000, &u.rec) < 0 ? -errno : 0;
    if (!e) {
        tt_say("nfs-badrec: mounted: %s\n", mounts_line(M));
        struct stat st;
        CHECK_INT("the mount's root answers", stat(M, &st), 0);
        CHECK_INT("unmount", umount2(M, 0), 0);
    }
    return e;
}

int main(void) {
    CHECK_INT("network and node name", nfs_net_up(), 0);
    mkdir(M, 0755);
    if (!CHECK_INT("the host's handle", load_handle(), 0)) return tt_done();
    CHECK_INT("a good record mounts", try_mount(&good), 0);

    struct nfs_mount_record r = good;
    r.root.size = 65;
    r.flags |= NFS_MOUNT_VER3;
    CHECK_INT("a root handle of 65 bytes", try_mount(&r), -EINVAL);
    r = good;
    r.root.size = 33;
    CHECK_INT("a version-2 root handle of 33 bytes", try_mount(&r), -EINVAL);
    r = good;
    r.root.size = 0xffff;
    CHECK_INT("a root handle of 65535 bytes", try_mount(&r), -EINVAL);

    r = good;
    r.addr.addr = 0;
    CHECK("a server address of 0 fails", try_mount(&r) < 0);

    r = good;
    memset(r.hostname, 'h', sizeof r.hostname);
    int e = try_mount(&r);
    tt_say("nfs-badrec: a host name without a NUL: %d\n", e);
    CHECK("a host name without a NUL mounts or fails, bounded", e == 0 || e == -EINVAL);

    r = good;
    strcpy(r.hostname, "a b\tc\\d");
    CHECK_INT("a host name with blanks mounts", try_mount(&r), 0);

    r = good;
    r.version = 3;
    r.flags |= NFS_MOUNT_VER3;
    memset(&r.root, 0, sizeof r.root);
    CHECK_INT("a layout-3 record asking for version 3", try_mount(&r), 0);

    r = good;
    r.flags |= NFS_MOUNT_SECURE;
    CHECK("authentication flavour 3 fails", try_mount(&r) < 0);
    tt_report();
    return tt_done();
}
