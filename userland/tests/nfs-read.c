/* Reads over NFS of files the host made before the boot (z0, z1, z4095, z4096, z32k, z8m):
   each read whole in pieces of 3000 bytes and hashed for the host to compare; z32k also
   through mmap; z4096 again after the host rewrote it between two opens; then, when the host
   asks, z32k on mounts with read sizes from 1000 to 40000 bytes, each size as /proc/mounts
   shows it. The mount
   options come from /test/nfs.opts. */
#include "nfs_guest.h"
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>

#define M "/mnt/nfs"

static const char* names[] = {"z0", "z1", "z4095", "z4096", "z32k", "z8m"};

static void read_one(const char* dir, const char* name, const char* label) {
    char path[128];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    uint32_t h = 0;
    long n = read_hash(path, 3000, &h);
    CHECK(path, n >= 0);
    tt_say("nfs-read: %s %s %ld %08x\n", label, name, n, (unsigned)h);
}

static int rsize_of(const char* line) {
    const char* p = strstr(line, ",rsize=");
    return p ? atoi(p + 7) : -1;
}

int main(void) {
    CHECK_INT("network and node name", nfs_net_up(), 0);
    mkdir(M, 0755);
    const char* opts = nfs_options();
    if (!CHECK_INT("mount", nfs_mount_tool("/export", M, opts), 0)) return tt_done();
    long reads = nfs_calls(6);
    for (unsigned i = 0; i < sizeof names / sizeof names[0]; i++) read_one(M, names[i], "plain");
    tt_say("nfs-read: READ calls %ld\n", nfs_calls(6) - reads);

    int f = open(M "/z32k", O_RDONLY);
    CHECK("open z32k", f >= 0);
    void* map = mmap(0, 32768, PROT_READ, MAP_PRIVATE, f, 0);
    CHECK("mmap z32k", map != MAP_FAILED);
    if (map != MAP_FAILED) {
        tt_say("nfs-read: mmap z32k 32768 %08x\n", (unsigned)fnv(map, 32768, FNV_START));
        munmap(map, 32768);
    }
    if (f >= 0) close(f);

    step("rewrite z4096");
    read_one(M, "z4096", "rewritten");
    CHECK_INT("unmount", umount2(M, 0), 0);

    /* The read sizes only where the host asks for them (/test/nfs.rsizes). */
    if (access("/test/nfs.rsizes", F_OK) < 0) {
        tt_report();
        return tt_done();
    }
    static const int sizes[][2] = {{1024, 1024}, {2048, 2048}, {4096, 4096}, {8192, 8192},
                                   {1000, 4096}, {3000, 2048}, {40000, 8192}};
    for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        char o[240], label[32];
        snprintf(o, sizeof o, "%s,rsize=%d", opts, sizes[i][0]);
        if (!CHECK_INT("mount with an rsize", nfs_mount_tool("/export", M, o), 0)) continue;
        CHECK_INT("the rsize in /proc/mounts", rsize_of(mounts_line(M)), sizes[i][1]);
        snprintf(label, sizeof label, "rsize%d", sizes[i][0]);
        step("mark %s", label);
        read_one(M, "z32k", label);
        CHECK_INT("unmount", umount2(M, 0), 0);
    }
    tt_report();
    return tt_done();
}
