/* Version-3 writes and listings against the misbehaving test server: unstable writes and one
   COMMIT, a WRITE that takes half of what it is sent (the writer gets EIO), a COMMIT whose verifier says that the
   server restarted (the data must be written again), READDIR lists cut to three entries, and
   a directory whose cookies never advance (the listing must end, with EIO). The host checks each file
   in its export. The mount options come from /test/nfs.opts. */
#include "nfs_guest.h"
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#define M "/mnt/nfs"

static unsigned char buf[8192];

static int fsync(int f) { return (int)syscall(SYS_fsync, f); }
static int err(int r) { return r < 0 ? -errno : r; }

/* size bytes of a pattern of seed, written 3000 at a time, synced and closed: 0 or -errno. */
static int write_file(const char* path, long size, unsigned seed, uint32_t* hash) {
    int f = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (f < 0) return -errno;
    uint32_t h = FNV_START;
    for (long at = 0; at < size;) {
        long n = size - at < 3000 ? size - at : 3000;
        for (long i = 0; i < n; i++) buf[i] = (unsigned char)((at + i) * 7 + seed * 31 + ((at + i) >> 12));
        if (write(f, buf, (size_t)n) != n) {
            int e = -errno;
            close(f);
            return e ? e : -EIO;
        }
        h = fnv(buf, (size_t)n, h);
        at += n;
    }
    *hash = h;
    int e = err(fsync(f));
    int c = err(close(f));
    return e ? e : c;
}

/* The names in dir, or -errno; gives up after limit entries so that a loop shows. */
static long count_entries(const char* dir, long limit) {
    int f = open(dir, O_RDONLY);
    if (f < 0) return -errno;
    long n = 0;
    char d[4096];
    for (;;) {
        long got = getdents64(f, d, sizeof d);
        if (got < 0) {
            int e = -errno;
            close(f);
            return e;
        }
        if (got == 0) break;
        for (long at = 0; at < got;) {
            struct dirent* e = (struct dirent*)(d + at);
            n++;
            at += e->d_reclen;
        }
        if (n > limit) break;
    }
    close(f);
    return n;
}

int main(void) {
    CHECK_INT("network and node name", nfs_net_up(), 0);
    mkdir(M, 0755);
    if (!CHECK_INT("mount", nfs_mount_tool("/export", M, nfs_options()), 0)) return tt_done();
    static const struct {
        const char* name;
        long size;
    } files[] = {{"plain-w", 300000}, {"verf-w", 100000}};
    for (unsigned i = 0; i < sizeof files / sizeof files[0]; i++) {
        char path[64];
        snprintf(path, sizeof path, M "/%s", files[i].name);
        uint32_t h = 0;
        if (!CHECK_INT(path, write_file(path, files[i].size, i, &h), 0)) continue;
        step("content %s %ld %08x", files[i].name, files[i].size, (unsigned)h);
        uint32_t back = 0;
        CHECK_INT("read back", read_hash(path, 3000, &back), files[i].size);
        CHECK_INT("the same bytes", back, h);
    }
    /* A server that takes less than it was sent: the writer hears of it, by EIO from a write,
       fsync or close. */
    uint32_t h = 0;
    CHECK_INT("a short WRITE is the writer's error", write_file(M "/short-w", 100000, 7, &h), -EIO);
    CHECK_INT("a listing cut to three entries a call", count_entries(M "/cut-dir", 1000), 102);
    long stuck = count_entries(M "/stuck-dir", 1000);
    tt_say("nfs-v3w: stuck-dir gave %ld entries\n", stuck);
    CHECK_INT("a listing whose cookies never advance ends with an I/O error", stuck, -EIO);
    CHECK_INT("unmount", err(umount2(M, 0)), 0);
    tt_report();
    return tt_done();
}
