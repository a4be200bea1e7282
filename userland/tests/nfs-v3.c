/* NFS version 3 from the guest, the host checking its own view after each step. The mode in
   /test/nfs.mode says which server stands on the other side:
     server   a well-behaved one: stat and statfs, create, mkdir, rename, link, remove, rmdir,
              mknod, chmod and truncate, files the host made read back, ACCESS for root;
     odd      the misbehaving test server: the sizes its FSINFO dictates, JUKEBOX answers
              waited out (LOOKUP and REMOVE) or ended by a signal, the ACCESS bits asked for
              and a refusal, NOTSUPP as EOPNOTSUPP, and its malformed replies;
     fallback a version-2 server: the version-3 mount falls back to version 2.
   The mount options come from /test/nfs.opts. */
#include "nfs_guest.h"
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>

/* Mounts /export on M, looks at the root and the file system, then lets the text from mode() pick
   the rest: odd(), which also runs jukebox(), or names() followed by read_files(), or nothing more
   for any other text. Values known beforehand are compared on the spot by the CHECK macros, while
   step() and tt_say() pass on modes, sizes and hashes for the host. The parts share the one mount,
   and a file left open on it would make the final unmount fail as busy. */
#define M "/mnt/nfs"

/* Folds a failed call into one number, so that a single comparison covers both success and the
   exact error: a missing file gives -ENOENT. It reads errno, so it must run before another call
   can change it. */
static int err(int r) { return r < 0 ? -errno : r; }

static double now(void) {
    struct timeval tv;
    gettimeofday(&tv, 0);
    return (double)tv.tv_sec + tv.tv_usec / 1e6;
}

/* The text stays in a static buffer, so the pointer remains valid for the caller. A missing or
   empty file gives "". main compares the whole text, so even a newline after the word would match
   no mode. */
static const char* mode(void) {
    static char text[32];
    int f = open("/test/nfs.mode", O_RDONLY);
    ssize_t n = f >= 0 ? read(f, text, sizeof text - 1) : -1;
    if (f >= 0) close(f);
    text[n > 0 ? n : 0] = 0;
    return text;
}

/* Cuts the text at the end of the "proc3 " line so that just the version-3 counters are printed,
   or "none" if the kernel shows no such line. */
static void print_rpc_counts(void) {
    static char buf[1024];
    int f = open("/proc/net/rpc/nfs", O_RDONLY);
    ssize_t n = f >= 0 ? read(f, buf, sizeof buf - 1) : -1;
    if (f >= 0) close(f);
    buf[n > 0 ? n : 0] = 0;
    char* p = strstr(buf, "proc3 ");
    char* e = p ? strchr(p, '\n') : 0;
    if (e) *e = 0;
    tt_say("nfs-v3: counts %s\n", p ? p : "none");
}

/* One file is followed through the whole sequence: a becomes a2, then d1/a3, then gains a second
   name d2/l. Each call needs the state left by those before it, so steps can't be reordered or
   dropped alone. */
static void names(void) {
    struct stat st;
    int f = open(M "/a", O_CREAT | O_EXCL | O_WRONLY, 0640);
    CHECK("create a", f >= 0);
    if (f >= 0) close(f);
    step("file a 640 0");
    CHECK_INT("create a again, exclusive", err(open(M "/a", O_CREAT | O_EXCL | O_WRONLY, 0640)), -EEXIST);
    CHECK_INT("chmod a", err(chmod(M "/a", 0604)), 0);
    step("file a 604 0");
    /* The file is still empty here, so this truncate makes it grow to 5000 bytes. */
    CHECK_INT("truncate a to 5000", err(truncate(M "/a", 5000)), 0);
    step("file a 604 5000");
    CHECK_INT("stat a", err(stat(M "/a", &st)), 0);
    CHECK_INT("its size", st.st_size, 5000);
    CHECK_INT("mkdir d1", err(mkdir(M "/d1", 0750)), 0);
    CHECK_INT("mkdir d2", err(mkdir(M "/d2", 0755)), 0);
    step("dir d1 750");
    CHECK_INT("mkdir d1 again", err(mkdir(M "/d1", 0755)), -EEXIST);
    CHECK_INT("rename within the root", err(rename(M "/a", M "/a2")), 0);
    step("moved a a2");
    CHECK_INT("rename across directories", err(rename(M "/a2", M "/d1/a3")), 0);
    step("moved a2 d1/a3");
    CHECK_INT("the old name is gone", err(stat(M "/a2", &st)), -ENOENT);
    CHECK_INT("link", err(link(M "/d1/a3", M "/d2/l")), 0);
    step("linked d1/a3 d2/l");
    CHECK_INT("stat of the link", err(stat(M "/d2/l", &st)), 0);
    CHECK_INT("two links", st.st_nlink, 2);
    CHECK_INT("remove the link", err(unlink(M "/d2/l")), 0);
    step("gone d2/l");
    CHECK_INT("remove of a missing name", err(unlink(M "/d2/l")), -ENOENT);
    /* d1 still holds a3, which is why this must fail, while d2 lost its one entry with the link
       and can go. */
    CHECK_INT("rmdir of a full directory", err(rmdir(M "/d1")), -ENOTEMPTY);
    CHECK_INT("rmdir d2", err(rmdir(M "/d2")), 0);
    step("gone d2");
    CHECK_INT("mknod a FIFO", err(mknod(M "/fifo", S_IFIFO | 0640, 0)), 0);
    step("node fifo fifo 0 0");
    CHECK_INT("stat of the FIFO", err(stat(M "/fifo", &st)), 0);
    CHECK("it is a FIFO", S_ISFIFO(st.st_mode));
    /* The device number has the major in the bits above the low eight and the minor below: (3 <<
       8) | 65 is 833, major 3 and minor 65, the pair named to the host. */
    CHECK_INT("mknod a block device", err(mknod(M "/blk", S_IFBLK | 0600, (3 << 8) | 65)), 0);
    step("node blk block 3 65");
    CHECK_INT("stat of the device", err(stat(M "/blk", &st)), 0);
    CHECK("a block device", S_ISBLK(st.st_mode));
    CHECK_INT("its number", st.st_rdev, (3 << 8) | 65);
    CHECK_INT("access for writing a directory", err(access(M "/d1", W_OK)), 0);
    step("make h1 made-on-the-host");
    char buf[64] = {0};
    int h = open(M "/h1", O_RDONLY);
    CHECK("open the host's file", h >= 0);
    if (h >= 0) {
        /* 16 letters and hyphens plus the newline make 17 bytes. At most 63 are read into the
           zeroed buffer, so it stays a terminated string for the comparison. */
        CHECK_INT("read the host's file", read(h, buf, sizeof buf - 1), 17);
        CHECK_STR("its bytes", buf, "made-on-the-host\n");
        close(h);
    }
    step("remove-host h1");
    /* The client has just used this name, so the open must notice the removal rather than rely on
       what it remembers of the file. */
    h = open(M "/h1", O_RDONLY);
    CHECK_INT("a file the host removed is gone", err(h), -ENOENT);
    if (h >= 0) close(h);
    /* Clears away what is left of the sequence; a3 has to go before d1, which can't be removed
       while it has an entry. */
    CHECK_INT("remove d1/a3", err(unlink(M "/d1/a3")), 0);
    CHECK_INT("rmdir d1", err(rmdir(M "/d1")), 0);
    CHECK_INT("remove fifo", err(unlink(M "/fifo")), 0);
    CHECK_INT("remove blk", err(unlink(M "/blk")), 0);
}

static void read_files(void) {
    static const char* files[] = {"z0", "z1", "z4095", "z4096", "z32k", "z8m"};
    for (unsigned i = 0; i < sizeof files / sizeof files[0]; i++) {
        char path[64];
        snprintf(path, sizeof path, M "/r/%s", files[i]);
        uint32_t hash = 0;
        /* Pieces of 3000 bytes don't line up with 4096-byte pages: the second covers bytes 3000 to
           5999 and crosses a page edge. */
        long n = read_hash(path, 3000, &hash);
        CHECK(path, n >= 0);
        tt_say("nfs-v3: read %s %ld %08x\n", files[i], n, (unsigned)hash);
    }
}

/* A stat that the server answers JUKEBOX twice before it answers: success after 10 s. */
static void jukebox(void) {
    struct stat st;
    double t0 = now();
    CHECK_INT("stat through two JUKEBOX answers", err(stat(M "/jb-file", &st)), 0);
    double took = now() - t0;
    tt_say("nfs-v3: jukebox stat took %.1f s\n", took);
    /* Two waits of 5 s make 10 s; the lower bound leaves half a second for timer rounding. */
    CHECK("it waited 5 s twice", took >= 9.5 && took < 30);
    t0 = now();
    CHECK_INT("remove through two JUKEBOX answers", err(unlink(M "/jb-rm")), 0);
    step("gone jb-rm");
    tt_say("nfs-v3: jukebox remove took %.1f s\n", now() - t0);
    /* A signal ends the wait of a file that never becomes available. */
    pid_t child = fork();
    if (child == 0) {
        /* Only a signal whose action is the default one passes the wait's mask. */
        signal(SIGINT, SIG_DFL);
        struct stat s;
        stat(M "/jbx-never", &s);
        /* Reached only if the stat returns; the child then counts as exited, not signalled, and
           the SIGINT check fails. */
        _exit(3);
    }
    /* Gives the child time to get into its wait before the signal is sent. */
    struct timespec two = {2, 0};
    nanosleep(&two, 0);
    t0 = now();
    kill(child, SIGINT);
    int status = 0;
    pid_t done = 0;
    /* waitpid with WNOHANG gives 0 while the child runs, so this polls every tenth of a second for
       up to 15 s instead of hanging the test. */
    while (!done && now() - t0 < 15) {
        struct timespec tenth = {0, 100000000};
        nanosleep(&tenth, 0);
        done = waitpid(child, &status, WNOHANG);
    }
    took = now() - t0;
    if (!done) {
        kill(child, SIGKILL);
        /* Reaps the child and overwrites status with the SIGKILL result, so the SIGINT check below
           fails as it should. */
        waitpid(child, &status, 0);
        tt_say("nfs-v3: SIGINT did not end the JUKEBOX wait; SIGKILL did after %.1f s\n", now() - t0);
    }
    tt_say("nfs-v3: SIGINT ended the JUKEBOX wait after %.1f s\n", took);
    CHECK("SIGINT ends the child in its JUKEBOX wait", WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    CHECK("at once, not after the next try", took < 4);
}

static void odd(void) {
    struct stat st;
    CHECK_INT("access for reading and running a plain file", err(access(M "/plain", R_OK | X_OK)), 0);
    CHECK_INT("access for writing a directory", err(access(M "/dir", W_OK)), 0);
    /* Asking for two rights fails if one is refused; the next check asks for reading alone and
       shows that the refusal came from the execute bit. */
    CHECK_INT("the server grants READ alone", err(access(M "/acc-file", R_OK | X_OK)), -EACCES);
    CHECK_INT("reading alone is granted", err(access(M "/acc-file", R_OK)), 0);
    step("access");
    jukebox();
    CHECK_INT("a LOOKUP handle of 80 bytes", err(stat(M "/bad-fh", &st)), -EIO);
    CHECK_INT("a GETATTR cut inside the attributes", err(stat(M "/bad-cut", &st)), -EIO);
    /* NOTSUPP from the server: the program sees EOPNOTSUPP, for a create and for a mknod. */
    CHECK_INT("a CREATE the server does not support", err(open(M "/nxall-f", O_CREAT | O_WRONLY, 0644)),
              -EOPNOTSUPP);
    CHECK_INT("a MKNOD the server does not support", err(mknod(M "/nx-fifo", S_IFIFO | 0644, 0)), -EOPNOTSUPP);
    CHECK_INT("attributes of an unknown type", err(stat(M "/bad-type", &st)), 0);
    /* The stat itself succeeds, and the type bits of the mode must be zero instead of naming some
       wrong type. */
    CHECK_INT("they show no file type", st.st_mode & S_IFMT, 0);
    int f = open(M "/bad-count", O_RDONLY);
    CHECK("open bad-count", f >= 0);
    if (f >= 0) {
        char buf[4096];
        CHECK_INT("a READ whose two counts differ", err((int)read(f, buf, sizeof buf)), -EIO);
        close(f);
    }
    /* A READ that answers twice the count asked: exactly the file, nothing past the buffer. */
    static unsigned char big[20000 + 16];
    /* Sixteen marker bytes sit directly behind the 20000 the reads may fill; a copy that runs over
       changes them. */
    memset(big + 20000, 0x5A, 16);
    f = open(M "/bad-more", O_RDONLY);
    CHECK("open bad-more", f >= 0);
    if (f >= 0) {
        long got = 0, n;
        while (got < 20000 && (n = read(f, big + got, 20000 - got)) > 0) got += n;
        CHECK_INT("bad-more read whole", got, 20000);
        tt_say("nfs-v3: bad-more %ld %08x\n", got, (unsigned)fnv(big, (size_t)got, FNV_START));
        int canary = 1;
        /* One changed marker byte turns canary to 0, and it stays 0. */
        for (int i = 0; i < 16; i++) canary &= big[20000 + i] == 0x5A;
        CHECK("nothing past the reader's buffer", canary);
        close(f);
    }
}

int main(void) {
    CHECK_INT("network and node name", nfs_net_up(), 0);
    mkdir(M, 0755);
    const char* opts = nfs_options();
    const char* m = mode();
    if (!CHECK_INT("mount", nfs_mount_tool("/export", M, opts), 0)) return tt_done();
    tt_say("nfs-v3: mounts: %s\n", mounts_line(M));
    struct stat st;
    CHECK_INT("stat of the root", err(stat(M, &st)), 0);
    CHECK("the root is a directory", S_ISDIR(st.st_mode));
    step("stat-root %o %lu %u %u", (unsigned)st.st_mode, (unsigned long)st.st_ino, (unsigned)st.st_uid,
         (unsigned)st.st_gid);
    struct statfs sf;
    CHECK_INT("statfs", err(statfs(M, &sf)), 0);
    /* 0x6969 is the number Linux reports as the file system type of NFS. */
    CHECK_INT("statfs type", sf.f_type, 0x6969);
    tt_say("nfs-v3: statfs %lu %lu %lu %lu %lu %lu\n", (unsigned long)sf.f_bsize, (unsigned long)sf.f_blocks,
           (unsigned long)sf.f_bfree, (unsigned long)sf.f_bavail, (unsigned long)sf.f_files,
           (unsigned long)sf.f_ffree);
    if (!strcmp(m, "odd")) {
        odd();
    } else if (!strcmp(m, "server")) {
        step("statfs %lu %lu %lu", (unsigned long)sf.f_bsize, (unsigned long)sf.f_blocks, (unsigned long)sf.f_bavail);
        names();
        read_files();
        step("empty");
    }
    print_rpc_counts();
    CHECK_INT("unmount", err(umount2(M, 0)), 0);
    tt_report();
    return tt_done();
}
