/* ext3 on an IDE disk, for the host's crash-point test.

   xrole=work: partitions 1, 2 and 3 of /dev/hda are mounted in turn with data=ordered,
   journal and writeback, and a workload creates, extends, renames, unlinks while open and
   truncates files. After each step the host must be able to rely on, a marker naming the
   mode and the step goes to a sector of its own past the partitions (written and synced
   through /dev/hda), so the host can tell from the write log what had been reported durable
   at any cut. With xwrap=1 the journal mode goes on (steps 12 and 13) rewriting two files of
   200 KB in full, twenty times each with an fsync, so that its log wraps several times and
   the checkpoints must write every block home before its place in the log is reused.

   xrole=check: the partitions listed in xparts hold images rebuilt at cut points; each is mounted (the
   journal's recovery and the orphan clean-up run) and unmounted, between two lines the host
   uses to tell the partitions' messages apart. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <tavektest.h>
#include <time.h>
#include <unistd.h>

#define MARK_SECTOR 61000
#define WRAP_SIZE (200 * 1024)

static int fsync_fd(int fd) { return syscall(SYS_fsync, fd) < 0 ? -1 : 0; }

/* The bytes of every file: its seed letter and the offset decide them, so the host can tell
   a block holding someone else's old data from this file's. */
static unsigned char byte_at(int seed, long off) {
    return (unsigned char)(off * 7 + (off >> 10) * 13 + seed * 29 + 1);
}

static unsigned char buf[8192];

/* Appends len bytes of the seed's pattern at the file's current end, in pieces of up to 8 KB. */
static int append(int fd, int seed, long at, long len) {
    while (len > 0) {
        long n = len < (long)sizeof buf ? len : (long)sizeof buf;
        for (long i = 0; i < n; i++) buf[i] = byte_at(seed, at + i);
        if (write(fd, buf, n) != n) return -1;
        at += n;
        len -= n;
    }
    return 0;
}

static int disk = -1;

static void mark(int mode, int step) {
    static unsigned char sector[512];
    memset(sector, 0, sizeof sector);
    snprintf((char*)sector, sizeof sector, "XMARK %d %d", mode, step);
    long long result;
    unsigned long long off = (unsigned long long)MARK_SECTOR * 512;
    int ok = syscall(SYS_llseek, disk, (unsigned long)(off >> 32), (unsigned long)off, &result, 0) == 0 &&
             write(disk, sector, 512) == 512 && fsync_fd(disk) == 0;
    CHECK("marker written", ok);
}

static int create(const char* name, int seed, long len) {
    int fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(name, fd >= 0);
    CHECK("write", fd >= 0 && append(fd, seed, 0, len) == 0);
    return fd;
}

static void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&t, &t) < 0) {
    }
}

static void workload(int mode) {
    static const char* const modes[] = {"data=ordered", "data=journal", "data=writeback"};
    char dev[16];
    snprintf(dev, sizeof dev, "/dev/hda%d", mode + 1);
    int rc = mount(dev, "/mnt", "ext3", 0, modes[mode]);
    if (rc < 0) printf("mount %s: %s\n", dev, strerror(errno));
    CHECK("mount", rc == 0);
    if (rc < 0) return;
    CHECK("cd", chdir("/mnt") == 0);
    mark(mode, 0);

    /* 1-2: a file made durable, then extended and made durable again. */
    int a = create("a", 'a', 8192);
    CHECK("fsync a", fsync_fd(a) == 0);
    mark(mode, 1);
    CHECK("extend a", append(a, 'a', 8192, 20000) == 0);
    CHECK("fsync a again", fsync_fd(a) == 0);
    mark(mode, 2);
    close(a);

    /* 3: written, renamed, then made durable under its new name. */
    int b = create("b", 'b', 30000);
    CHECK("rename", rename("b", "c") == 0);
    CHECK("fsync c", fsync_fd(b) == 0);
    mark(mode, 3);
    close(b);

    /* 4-6: unlinked while open: the orphan list holds it across commits until the close. */
    int d = create("d", 'd', 40960);
    CHECK("fsync d", fsync_fd(d) == 0);
    mark(mode, 4);
    CHECK("unlink d", unlink("d") == 0);
    CHECK("write to the unlinked d", append(d, 'd', 40960, 4096) == 0);
    sync();
    mark(mode, 5);
    pause_ms(200);
    close(d);
    sync();
    mark(mode, 6);

    /* 7-8: a large file made durable, then cut short. */
    int e = create("e", 'e', 300000);
    CHECK("fsync e", fsync_fd(e) == 0);
    mark(mode, 7);
    CHECK("truncate e", ftruncate(e, 5000) == 0);
    CHECK("fsync e after the truncate", fsync_fd(e) == 0);
    mark(mode, 8);
    close(e);

    /* 9: a file extended in small pieces with commits in between. */
    int f = create("f", 'f', 10000);
    for (long at = 10000; at < 60000; at += 5000) {
        CHECK("extend f", append(f, 'f', at, 5000) == 0);
        if (at % 20000 == 0) sync();
    }
    CHECK("fsync f", fsync_fd(f) == 0);
    mark(mode, 9);
    close(f);

    /* 10-11: a directory with a file; the first file unlinked. */
    CHECK("mkdir", mkdir("dir", 0755) == 0);
    int g = create("dir/g", 'g', 2000);
    CHECK("fsync g", fsync_fd(g) == 0);
    close(g);
    mark(mode, 10);
    CHECK("unlink a", unlink("a") == 0);
    sync();
    mark(mode, 11);

    /* 12-13: the log wraps, again and again, over data already written home or not. */
    if (mode == 1 && getenv("xwrap")) {
        static const char* const names[] = {"w", "x"};
        for (int k = 0; k < 2; k++) {
            int fd = create(names[k], names[k][0], WRAP_SIZE);
            for (int round = 0; round < 20 && fd >= 0; round++) {
                CHECK("rewind", lseek(fd, 0, SEEK_SET) == 0);
                CHECK("rewrite", append(fd, names[k][0], 0, WRAP_SIZE) == 0);
                CHECK("fsync the rewrite", fsync_fd(fd) == 0);
            }
            mark(mode, 12 + k);
            if (fd >= 0) close(fd);
        }
    }

    CHECK("cd /", chdir("/") == 0);
    CHECK("umount", umount2("/mnt", 0) == 0);
    mark(mode, 99);
}

/* A line the host uses to split the log: out on the line before the kernel speaks again. */
static void say(const char* format, long i) {
    printf(format, i);
    tcdrain(1);
}

static void check_cuts(const char* parts) {
    for (const char* p = parts; p && *p;) {
        char* end;
        long i = strtol(p, &end, 10);
        if (end == p) break;
        p = *end == ',' ? end + 1 : end;
        char dev[16];
        snprintf(dev, sizeof dev, "/dev/hda%ld", i);
        say("xcheck %ld begin\n", i);
        int rc = mount(dev, "/mnt", "ext3", 0, "");
        if (rc < 0) printf("mount %s: %s\n", dev, strerror(errno));
        CHECK("mount a cut image", rc == 0);
        if (rc == 0) CHECK("umount a cut image", umount2("/mnt", 0) == 0);
        say("xcheck %ld end\n", i);
    }
}

int main(void) {
    const char* role = getenv("xrole");
    if (role && !strcmp(role, "check")) {
        check_cuts(getenv("xparts"));
        return tt_done();
    }
    disk = open("/dev/hda", O_RDWR);
    CHECK("/dev/hda opens", disk >= 0);
    if (disk < 0) return tt_done();
    for (int mode = 0; mode < 3; mode++) workload(mode);
    close(disk);
    return tt_done();
}
