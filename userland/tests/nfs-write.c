/* Writes over NFS, the host checking the export after each step: files of 0 bytes to 8 MB
   written in pieces of 3000 bytes and read back, an append, a truncate, writes into the middle
   of pages that do and do not touch, a shared writable mapping, the file error of a server
   that refuses a write (fsync and close report it once), and where the host asks for them:
   write sizes from 1 KB to 32 KB (/test/nfs.wsizes), the flush task sending what nobody
   flushed (/test/nfs.flushd), a 1 MB file only (/test/nfs.quick), a server that falls silent
   mid-write on a soft mount (/test/nfs.stop) or on a hard, interruptible one (/test/nfs.intr),
   no refused write for a server that cannot refuse one (/test/nfs.noerr). The mount options
   come from /test/nfs.opts; WRITE calls are counted for the mount's version. */
#include "nfs_guest.h"
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <signal.h>

#define M "/mnt/nfs"

static unsigned char buf[65536];

#define MS_SYNC 4
static int fsync(int f) { return (int)syscall(SYS_fsync, f); }
static int msync(void* a, size_t n, int flags) { return (int)syscall(SYS_msync, a, n, flags); }
static long pwrite(int f, const void* b, size_t n, long at) { return syscall(SYS_pwrite, f, b, n, 0, 0, at); }
static long pread(int f, void* b, size_t n, long at) { return syscall(SYS_pread, f, b, n, 0, 0, at); }

static int err(int r) { return r < 0 ? -errno : r; }

/* Byte i of a file made with seed: different in every page, so a page in the wrong place
   shows. */
static unsigned char pattern(unsigned long i, unsigned seed) {
    return (unsigned char)((i >> 12) * 131 + (i & 4095) * 7 + seed * 29 + ((i * 2654435761u) >> 24));
}

/* Writes size bytes of the pattern in pieces of chunk bytes and closes: 0 or -errno of the
   first failing call; the hash of what was written in *hash. */
static int write_file(const char* path, long size, unsigned seed, long chunk, uint32_t* hash) {
    int f = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (f < 0) return -errno;
    uint32_t h = FNV_START;
    for (long at = 0; at < size;) {
        long n = size - at < chunk ? size - at : chunk;
        for (long i = 0; i < n; i++) buf[i] = pattern((unsigned long)(at + i), seed);
        ssize_t w = write(f, buf, (size_t)n);
        if (w != n) {
            int e = w < 0 ? -errno : -EIO;
            close(f);
            return e;
        }
        h = fnv(buf, (size_t)n, h);
        at += n;
    }
    *hash = h;
    return err(close(f));
}

static uint32_t pattern_hash(long size, unsigned seed) {
    uint32_t h = FNV_START;
    for (long i = 0; i < size; i++) {
        unsigned char c = pattern((unsigned long)i, seed);
        h = fnv(&c, 1, h);
    }
    return h;
}

/* The file written, checked on the host and read back here. */
static void write_and_check(const char* name, long size, unsigned seed) {
    char path[128], what[160];
    snprintf(path, sizeof path, M "/%s", name);
    uint32_t h = 0;
    snprintf(what, sizeof what, "write %s (%ld bytes)", name, size);
    if (!CHECK_INT(what, write_file(path, size, seed, 3000, &h), 0)) return;
    step("hash %s %ld %08x", name, size, (unsigned)h);
    uint32_t back = 0;
    snprintf(what, sizeof what, "read back %s", name);
    CHECK_INT(what, read_hash(path, 4096, &back), size);
    CHECK(what, back == h);
}

/* WRITE calls so far on the mount's version (procedure 8 of version 2, 7 of version 3). */
static int version = 2;
static long writes_sent(void) { return version == 3 ? nfs_calls_of(3, 7) : nfs_calls(8); }

static int wsize_of(const char* line) {
    const char* p = strstr(line, ",wsize=");
    return p ? atoi(p + 7) : -1;
}

static int has(const char* flag) {
    char path[64];
    snprintf(path, sizeof path, "/test/nfs.%s", flag);
    return access(path, F_OK) == 0;
}

static void stop_mid_write(void) {
    /* The server stops answering after a few WRITE calls (or when the host is told to stop it,
       after the first 64 KB): the writer gets EIO. */
    const char* o = strstr(nfs_options(), "vers=3") ? "vers=3,nolock,tcp,soft,timeo=5,retrans=2"
                                                    : "nolock,tcp,soft,timeo=5,retrans=2";
    CHECK_INT("soft mount", nfs_mount_tool("/export", "/mnt/soft", o), 0);
    long start = now_ms();
    int f = open("/mnt/soft/stopped", O_CREAT | O_TRUNC | O_WRONLY, 0644);
    CHECK("create the file", f >= 0);
    int e = 0;
    for (int i = 0; i < 64 && !e; i++) {
        for (int j = 0; j < 16384; j++) buf[j] = (unsigned char)(i + j);
        if (write(f, buf, 16384) < 0) e = -errno;
        if (i == 3) step("silence");
    }
    if (!e) e = err(fsync(f));
    CHECK_INT("the writer of a soft mount gets EIO", e, -EIO);
    tt_say("nfs-write: EIO after %ld ms\n", now_ms() - start);
    CHECK("within two minutes", now_ms() - start < 120000);
    close(f);
    umount2("/mnt/soft", 0);
}

/* The server falls silent while a write waits for it on a hard, interruptible mount: SIGINT
   ends the wait at once; when the server answers again the data gets there. */
static void intr_mid_write(void) {
    const char* o = strstr(nfs_options(), "vers=3") ? "vers=3,nolock,tcp,hard,intr,timeo=5,retrans=2"
                                                    : "nolock,tcp,hard,intr,timeo=5,retrans=2";
    CHECK_INT("hard mount", nfs_mount_tool("/export", "/mnt/hard", o), 0);
    int f = open("/mnt/hard/waited", O_CREAT | O_TRUNC | O_WRONLY, 0644);
    CHECK("create the file", f >= 0);
    CHECK_INT("fsync of the empty file", err(fsync(f)), 0);
    step("silence");
    pid_t child = fork();
    if (child == 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_DFL;
        sigaction(SIGINT, &sa, 0);
        memset(buf, 'w', 8192);
        if (write(f, buf, 8192) != 8192) _exit(2);
        fsync(f);
        _exit(3);
    }
    nap(3000);
    int status = -1;
    CHECK_INT("the writer still waits", waitpid(child, &status, WNOHANG), 0);
    kill(child, SIGINT);
    long start = now_ms();
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && now_ms() - start < 30000) nap(100);
    if (!done) kill(child, SIGKILL);
    long took = now_ms() - start;
    CHECK("SIGINT ends the writer's wait", done == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    tt_say("nfs-write: the waiting writer ended %ld ms after SIGINT\n", took);
    CHECK("within 3 seconds", took < 3000);
    step("speak");
    start = now_ms();
    CHECK_INT("the write goes through once the server answers", err(fsync(f)), 0);
    tt_say("nfs-write: written %ld ms after the server answered again\n", now_ms() - start);
    CHECK_INT("close", err(close(f)), 0);
    step("waited 8192");
    umount2("/mnt/hard", 0);
}

int main(void) {
    CHECK_INT("network and node name", nfs_net_up(), 0);
    mkdir(M, 0755);
    if (has("intr")) {
        intr_mid_write();
        tt_report();
        return tt_done();
    }
    if (has("stop")) {
        stop_mid_write();
        tt_report();
        return tt_done();
    }
    if (has("flushd")) {
        /* kupdated writes dirty inodes every 5 s: put it off, so that the flush task alone
           sends what is left open, and give it time to take the new interval. */
        int b = open("/proc/sys/vm/bdflush", O_WRONLY);
        static const char params[] = "30 500 0 0 1000000 3000 60 20 0\n";
        CHECK_INT("put off kupdated", b >= 0 ? write(b, params, sizeof params - 1) : -1, (long)sizeof params - 1);
        if (b >= 0) close(b);
        nap(6000);
    }
    const char* opts = nfs_options();
    if (!CHECK_INT("mount", nfs_mount_tool("/export", M, opts), 0)) return tt_done();
    version = nfs_mount_version(M);
    long writes = writes_sent();

    if (has("quick")) {
        write_and_check("w1m", 1 << 20, 9);
        CHECK_INT("unmount", err(umount2(M, 0)), 0);
        tt_report();
        return tt_done();
    }

    static const long sizes[] = {0, 1, 4095, 4096, 32768, 8 << 20};
    for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        char name[32];
        snprintf(name, sizeof name, "w%ld", sizes[i]);
        write_and_check(name, sizes[i], i + 1);
    }
    tt_say("nfs-write: WRITE calls %ld\n", writes_sent() - writes);
    int wsize = wsize_of(mounts_line(M));
    CHECK("WRITE calls counted", wsize > 0 && writes_sent() - writes >= (8 << 20) / wsize);

    /* Appending to a file whose last page is partly written. */
    int f = open(M "/w4095", O_WRONLY | O_APPEND);
    CHECK("open for appending", f >= 0);
    for (int i = 0; i < 10; i++) buf[i] = pattern((unsigned long)(4095 + i), 3);
    CHECK_INT("append 10 bytes", write(f, buf, 10), 10);
    CHECK_INT("close after the append", err(close(f)), 0);
    step("hash w4095 4105 %08x", (unsigned)pattern_hash(4105, 3));

    /* Truncating, then writing past the new end. */
    CHECK_INT("truncate w32768 to 5000", err(truncate(M "/w32768", 5000)), 0);
    step("hash w32768 5000 %08x", (unsigned)pattern_hash(5000, 5));
    struct stat st;
    CHECK_INT("stat after the truncate", err(stat(M "/w32768", &st)), 0);
    CHECK_INT("the size after the truncate", st.st_size, 5000);

    /* Writes into one page: two that touch merge, a third apart from them comes after. */
    f = open(M "/pieces", O_CREAT | O_TRUNC | O_RDWR, 0644);
    CHECK("create pieces", f >= 0);
    memset(buf, 'a', 100);
    CHECK_INT("bytes 0-99", pwrite(f, buf, 100, 0), 100);
    memset(buf, 'b', 100);
    CHECK_INT("bytes 100-199", pwrite(f, buf, 100, 100), 100);
    memset(buf, 'c', 100);
    CHECK_INT("bytes 300-399", pwrite(f, buf, 100, 300), 100);
    memset(buf, 'd', 50);
    CHECK_INT("bytes 8000-8049", pwrite(f, buf, 50, 8000), 50);
    CHECK_INT("fsync of pieces", err(fsync(f)), 0);
    step("pieces");
    CHECK_INT("read back bytes 0-399", pread(f, buf, 400, 0), 400);
    int same = 1;
    for (int i = 0; i < 400; i++) {
        char want = i < 100 ? 'a' : i < 200 ? 'b' : i < 300 ? 0 : 'c';
        if (buf[i] != (unsigned char)want) same = 0;
    }
    CHECK("the bytes read back", same);
    CHECK_INT("close pieces", err(close(f)), 0);

    /* A shared writable mapping, written back by msync. */
    CHECK_INT("write mm", write_file(M "/mm", 16384, 7, 4096, &(uint32_t){0}), 0);
    f = open(M "/mm", O_RDWR);
    CHECK("open mm", f >= 0);
    unsigned char* map = mmap(0, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
    CHECK("shared writable mapping", map != MAP_FAILED);
    if (map != MAP_FAILED) {
        for (int i = 0; i < 16384; i += 2) map[i] = (unsigned char)(i >> 4);
        CHECK_INT("msync", err(msync(map, 16384, MS_SYNC)), 0);
        step("hash mm 16384 %08x", (unsigned)fnv(map, 16384, FNV_START));
        munmap(map, 16384);
    }
    CHECK_INT("close mm", err(close(f)), 0);

    /* A server that refuses the data: fsync reports it once, close too. */
    if (!has("noerr")) {
    f = open(M "/bad-writeerr", O_CREAT | O_TRUNC | O_WRONLY, 0644);
    CHECK("create bad-writeerr", f >= 0);
    memset(buf, 'x', 8192);
    CHECK_INT("the write returns before the server answers", write(f, buf, 8192), 8192);
    CHECK_INT("fsync reports the server's error", err(fsync(f)), -ENOSPC);
    CHECK_INT("a second fsync has nothing to report", err(fsync(f)), 0);
    CHECK_INT("another write", write(f, buf, 100), 100);
    CHECK_INT("close reports the error", err(close(f)), -ENOSPC);
    CHECK_INT("remove bad-writeerr", err(unlink(M "/bad-writeerr")), 0);
    }

    if (has("flushd")) {
        /* Written and left open: the flush task sends it within its 30-second round. */
        f = open(M "/late", O_CREAT | O_TRUNC | O_WRONLY, 0644);
        CHECK("create late", f >= 0);
        for (int i = 0; i < 5000; i++) buf[i] = pattern((unsigned long)i, 11);
        CHECK_INT("write late", write(f, buf, 5000), 5000);
        long w0 = writes_sent();
        nap(2000);
        CHECK_INT("nothing sent at once", writes_sent() - w0, 0);
        long start = now_ms();
        while (writes_sent() == w0 && now_ms() - start < 45000) nap(500);
        tt_say("nfs-write: the flush task wrote after %ld ms\n", now_ms() - start + 2000);
        CHECK("the flush task wrote within 35 s", writes_sent() > w0 && now_ms() - start < 36000);
        step("hash late 5000 %08x", (unsigned)pattern_hash(5000, 11));
        CHECK_INT("close late", err(close(f)), 0);
    }
    CHECK_INT("unmount", err(umount2(M, 0)), 0);

    if (has("wsizes")) {
        static const int ws[][2] = {{1024, 1024}, {2048, 2048}, {4096, 4096}, {8192, 8192}, {32768, 8192}};
        for (unsigned i = 0; i < sizeof ws / sizeof ws[0]; i++) {
            char o[240], label[32];
            snprintf(o, sizeof o, "%s,wsize=%d", opts, ws[i][0]);
            if (!CHECK_INT("mount with a wsize", nfs_mount_tool("/export", M, o), 0)) continue;
            /* Version 2 has no maximum from the server but its transfer size of 8 KB; a
               version-3 server gives its own, which the host checks. */
            tt_say("nfs-write: wsize %d mounts as %d\n", ws[i][0], wsize_of(mounts_line(M)));
            if (version == 2) CHECK_INT("the wsize in /proc/mounts", wsize_of(mounts_line(M)), ws[i][1]);
            snprintf(label, sizeof label, "wsize%d", ws[i][0]);
            step("mark %s", label);
            write_and_check(label, 32768, 20 + i);
            CHECK_INT("unmount", err(umount2(M, 0)), 0);
        }
    }
    tt_report();
    return tt_done();
}
