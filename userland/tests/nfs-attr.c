/* The attribute cache of an NFS mount against changes the host makes to the file f: with
   acregmin=1 and acregmax=8 unchanged attributes are fetched after 1, 2, 4, 8 seconds (counted
   from /proc/net/rpc/nfs while fstat of an open file runs five times a second; a path lookup
   would fetch them each time, close-to-open); an open fetches them at once; with 4 seconds for
   both, a change stays unseen by fstat until they ran out; with noac every fstat asks.
   /proc/mounts shows the times that are not the defaults. */
#include "nfs_guest.h"
#include <sys/mount.h>
#include <sys/stat.h>

static long size_of(const char* path) {
    struct stat st;
    return stat(path, &st) < 0 ? -errno : (long)st.st_size;
}

static long fsize(int f) {
    struct stat st;
    return fstat(f, &st) < 0 ? -errno : (long)st.st_size;
}

/* GETATTR calls made while fstat runs every 200 ms for ms milliseconds. */
static long getattrs_during(int f, long ms) {
    long before = nfs_calls(1);
    for (long t = 0; t < ms; t += 200) {
        fsize(f);
        nap(200);
    }
    return nfs_calls(1) - before;
}

int main(void) {
    CHECK_INT("network and node name", nfs_net_up(), 0);
    mkdir("/mnt/a", 0755);
    mkdir("/mnt/b", 0755);
    mkdir("/mnt/c", 0755);
    mkdir("/mnt/d", 0755);

    /* The default times are not printed. */
    if (CHECK_INT("mount with the default times", nfs_mount_tool("/export", "/mnt/d", "nolock"), 0)) {
        const char* line = mounts_line("/mnt/d");
        tt_say("nfs-attr: default: %s\n", line);
        CHECK("no ac times shown", !strstr(line, ",ac"));
        umount2("/mnt/d", 0);
    }

    if (CHECK_INT("mount with growing times", nfs_mount_tool("/export", "/mnt/a", "nolock,acregmin=1,acregmax=8,acdirmin=1,acdirmax=8"), 0)) {
        tt_say("nfs-attr: growing: %s\n", mounts_line("/mnt/a"));
        CHECK("the times shown", strstr(mounts_line("/mnt/a"), ",acregmin=1,acregmax=8,acdirmin=1,acdirmax=8,") != 0);
        int f = open("/mnt/a/f", O_RDONLY);
        CHECK_INT("f's size", fsize(f), 10);
        long n = getattrs_during(f, 16000);
        tt_say("nfs-attr: GETATTR calls in 16 s of unchanged attributes: %ld\n", n);
        /* Fetches at about 1, 3, 7 and 15 s; a fixed 1-second lifetime would make 16. */
        CHECK("the lifetime grows", n >= 3 && n <= 6);
        if (f >= 0) close(f);
        step("grow f 20");
        f = open("/mnt/a/f", O_RDONLY);
        CHECK_INT("close-to-open: the open sees the host's change", fsize(f), 20);
        if (f >= 0) close(f);
        umount2("/mnt/a", 0);
    }

    if (CHECK_INT("mount with 4 seconds", nfs_mount_tool("/export", "/mnt/b", "nolock,actimeo=4"), 0)) {
        int f = open("/mnt/b/f", O_RDONLY);
        CHECK_INT("f's size", fsize(f), 20);
        step("grow f 30");
        CHECK_INT("within the lifetime the cached size", fsize(f), 20);
        nap(5000);
        CHECK_INT("after it the host's", fsize(f), 30);
        if (f >= 0) close(f);
        umount2("/mnt/b", 0);
    }

    if (CHECK_INT("mount with noac", nfs_mount_tool("/export", "/mnt/c", "nolock,noac"), 0)) {
        const char* line = mounts_line("/mnt/c");
        tt_say("nfs-attr: noac: %s\n", line);
        CHECK("noac shows the four times as 0", strstr(line, ",acregmin=0,acregmax=0,acdirmin=0,acdirmax=0,") != 0);
        CHECK("and noac", strstr(line, ",noac,") != 0);
        int f = open("/mnt/c/f", O_RDONLY);
        CHECK_INT("f's size", fsize(f), 30);
        long n = getattrs_during(f, 2000);
        tt_say("nfs-attr: GETATTR calls in 10 fstats with noac: %ld\n", n);
        CHECK("every fstat asks", n >= 10);
        step("grow f 40");
        CHECK_INT("the change is seen at once", fsize(f), 40);
        CHECK_INT("and by a path", size_of("/mnt/c/f"), 40);
        if (f >= 0) close(f);
        umount2("/mnt/c", 0);
    }
    tt_report();
    return tt_done();
}
