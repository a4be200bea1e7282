/* The NFS benchmark's guest side: after the mount, either nothing (base), a read of the
   host's 32 MB file big (read), 32 MB written and read back (write), 1,000 files created,
   stat'ed and removed (files), or the host's 5,000-entry directory listed (list). It
   prints the RPC calls the work made (from /proc/net/rpc/nfs) and its wall time, and its
   last line right after the work, so the emulator's count of instructions at the last console
   output ends there. The work and mount options come from /test/bench.what and
   /test/nfs.opts. */
#include "nfs_guest.h"
#include <sys/mount.h>
#include <sys/stat.h>
#include <dirent.h>

#define M "/mnt/nfs"

static long rpc_calls(void) {
    static char buf[1024];
    int f = open("/proc/net/rpc/nfs", O_RDONLY);
    ssize_t n = f >= 0 ? read(f, buf, sizeof buf - 1) : -1;
    if (f >= 0) close(f);
    if (n <= 0) return -1;
    buf[n] = 0;
    char* p = strstr(buf, "\nrpc ");
    return p ? strtol(p + 5, 0, 10) : -1;
}

int main(void) {
    char what[16] = "base";
    int f = open("/test/bench.what", O_RDONLY);
    if (f >= 0) {
        ssize_t n = read(f, what, sizeof what - 1);
        what[n > 0 ? n : 0] = 0;
        close(f);
    }
    if (nfs_net_up() || (mkdir(M, 0755) < 0 && errno != EEXIST)) return 1;
    if (nfs_mount_tool("/export", M, nfs_options())) return 1;
    long calls = rpc_calls(), start = now_ms(), units = 0;
    if (!strncmp(what, "read", 4)) {
        uint32_t h;
        units = read_hash(M "/big", 16384, &h);
        if (units != 32L << 20) return 1;
    } else if (!strncmp(what, "write", 5)) {
        static unsigned char buf[16384];
        int w = open(M "/big", O_CREAT | O_TRUNC | O_WRONLY, 0644);
        if (w < 0) return 1;
        for (long at = 0; at < 32L << 20; at += sizeof buf) {
            for (unsigned i = 0; i < sizeof buf; i += 64) buf[i] = (unsigned char)(at >> 14) + (unsigned char)i;
            if (write(w, buf, sizeof buf) != (ssize_t)sizeof buf) return 1;
        }
        if (close(w) < 0) return 1;
        uint32_t h;
        units = read_hash(M "/big", 16384, &h);
        if (units != 32L << 20) return 1;
    } else if (!strncmp(what, "list", 4)) {
        static char buf[4096];
        int d = open(M "/d5000", O_RDONLY | O_DIRECTORY);
        if (d < 0) return 1;
        long n;
        while ((n = getdents64(d, buf, sizeof buf)) > 0)
            for (long at = 0; at < n; at += ((struct dirent64*)(buf + at))->d_reclen) units++;
        close(d);
        if (n < 0 || units != 5002) return 1;
    } else if (!strncmp(what, "files", 5)) {
        char path[64];
        struct stat st;
        for (int i = 0; i < 1000; i++) {
            snprintf(path, sizeof path, M "/f%04d", i);
            int c = open(path, O_CREAT | O_EXCL | O_WRONLY, 0644);
            if (c < 0) return 1;
            close(c);
        }
        for (int i = 0; i < 1000; i++) {
            snprintf(path, sizeof path, M "/f%04d", i);
            if (stat(path, &st) < 0) return 1;
        }
        for (int i = 0; i < 1000; i++) {
            snprintf(path, sizeof path, M "/f%04d", i);
            if (unlink(path) < 0) return 1;
        }
        units = 1000;
    }
    long ms = now_ms() - start, made = rpc_calls() - calls;
    printf("bench-nfs: %s units %ld calls %ld ms %ld\n", what, units, made, ms);
    return 0;
}
