/* The process file system's own behaviour: statfs, listing and lookup of registered entries,
   the page-buffer reads of their files at every offset and with small buffers, refused
   writes, /proc/sys through files, and the /proc/sysvipc texts. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <procfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>

#define BIG 32768
static char full[BIG], piece[BIG];

struct statfs_record {
    unsigned f_type, f_bsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree, f_fsid[2];
    unsigned f_namelen, f_spare[6];
};

static int listed(const char* dir, const char* name) {
    int fd = open(dir, O_RDONLY);
    static char buf[4096];
    int found = 0, got;
    while ((got = getdents64(fd, buf, sizeof buf)) > 0)
        for (int off = 0; off < got;) {
            struct dirent64* d = (struct dirent64*)(buf + off);
            if (!strcmp(d->d_name, name)) found++;
            off += d->d_reclen;
        }
    close(fd);
    return found;
}

/* Files whose text is whole only at position 0 (generated from tables in one go). */
static int whole_at_zero_only(const char* path) { return !strncmp(path, "/proc/sys/", 10); }

/* Texts with counters that move between two reads: compared by their shape, each run of
   digits and each run of blanks standing as one character. */
static int changing(const char* path) {
    static const char* const moving[] = {"/proc/sys/kernel/random/", "/proc/stat", "/proc/uptime",
                                         "/proc/loadavg", "/proc/meminfo", "/proc/interrupts",
                                         "/proc/slabinfo", "/proc/sys/fs/", "/proc/ppc_htab",
                                         "/proc/driver/rtc", "/proc/tty/driver/"};
    for (unsigned i = 0; i < sizeof moving / sizeof moving[0]; i++)
        if (!strncmp(path, moving[i], strlen(moving[i]))) return 1;
    return 0;
}

static void shape(char* s) {
    char* out = s;
    for (char* p = s; *p;) {
        if (*p >= '0' && *p <= '9') {
            while ((*p >= '0' && *p <= '9') || *p == '.') p++;
            *out++ = '#';
        } else if (*p == ' ') {
            while (*p == ' ') p++;
            *out++ = ' ';
        } else {
            *out++ = *p++;
        }
    }
    *out = 0;
}

static int same_text(const char* path, char* a, int alen, char* b, int blen) {
    if (!changing(path)) return alen == blen && !memcmp(a, b, alen);
    if (!strncmp(path, "/proc/sys/kernel/random/", 24)) return 1;
    a[alen] = b[blen] = 0;
    shape(a);
    shape(b);
    return !strcmp(a, b);
}

static int skipped(const char* path) {
    static const char* const never[] = {"/proc/kmsg", "/proc/kcore", "/proc/self"};
    for (unsigned i = 0; i < sizeof never / sizeof never[0]; i++)
        if (!strcmp(path, never[i])) return 1;
    const char* last = strrchr(path, '/');
    return last && last[1] >= '0' && last[1] <= '9' && !strncmp(path, "/proc/", 6) &&
           last == path + 5; /* the process directories have their own suite */
}

static int files_checked;

/* The processor masks under /proc/irq come only whole. */
static int refuses_small_reads(const char* path) { return !strncmp(path, "/proc/irq/", 10); }

/* Every small buffer size and every start offset gives a slice of the one text. */
static void check_file(const char* path) {
    int len = proc_read_file(path, full, BIG);
    if (len < 0) return; /* not readable by this user: the access suite covers that */
    if (refuses_small_reads(path)) {
        int fd = open(path, O_RDONLY);
        char b[8];
        errno = 0;
        CHECK("a producer's refusal is not the end of the text", read(fd, b, 8) == -1 && errno == EINVAL);
        close(fd);
        files_checked++;
        return;
    }
    files_checked++;
    static const int chunks[] = {1, 2, 7};
    for (unsigned c = 0; c < sizeof chunks / sizeof chunks[0]; c++) {
        /* A counter that gains a digit while a moving text is read piece by piece tears the
           text at that offset; that is rare, so a moving text gets three tries. */
        int got = -1, same = 0;
        for (int tries = changing(path) ? 3 : 1; tries-- && !same;) {
            len = proc_read_file(path, full, BIG);
            got = proc_read_chunked(path, piece, BIG, chunks[c]);
            same = got >= 0 && len >= 0 &&
                   (whole_at_zero_only(path) ? got <= len && (changing(path) || !memcmp(piece, full, got))
                                             : same_text(path, full, len, piece, got));
        }
        if (!same) printf("%s: read by %d gave %d of %d bytes\n", path, chunks[c], got, len);
        CHECK("small reads give the same text", same);
    }
    if (whole_at_zero_only(path) || changing(path)) return;
    len = proc_read_file(path, full, BIG);
    int fd = open(path, O_RDONLY);
    int bad = 0;
    for (int off = 0; off <= len && !bad; off++) {
        char b[7];
        if (lseek(fd, off, SEEK_SET) != off) {
            bad = 1;
            break;
        }
        int want = len - off < 7 ? len - off : 7;
        int got = read(fd, b, 7);
        /* The text may change between reads only in counters; these files' texts don't. */
        if (got != want || memcmp(b, full + off, want)) bad = 1;
    }
    close(fd);
    if (bad) printf("%s: a read at some offset disagrees\n", path);
    CHECK("every offset gives the text from there", !bad);
}

static void walk(const char* dir, int depth) {
    int fd = open(dir, O_RDONLY);
    if (fd < 0) return;
    static char buf[8][4096];
    int got;
    while ((got = getdents64(fd, buf[depth], sizeof buf[depth])) > 0)
        for (int off = 0; off < got;) {
            struct dirent64* d = (struct dirent64*)(buf[depth] + off);
            off += d->d_reclen;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..")) continue;
            char path[256];
            snprintf(path, sizeof path, "%s/%s", dir, d->d_name);
            if (skipped(path)) continue;
            struct stat st;
            if (lstat(path, &st) < 0) continue;
            if (S_ISDIR(st.st_mode) && depth < 7)
                walk(path, depth + 1);
            else if (S_ISREG(st.st_mode))
                check_file(path);
        }
    close(fd);
}

static long ipc(int call, long a, long b, long c, void* ptr) {
    return syscall(SYS_ipc, call, a, b, c, ptr, 0);
}

int main(void) {
    struct statfs_record sf;
    CHECK_INT("statfs", syscall(SYS_statfs, "/proc", &sf), 0);
    CHECK_INT("type", sf.f_type, 0x9FA0);
    CHECK_INT("block size", sf.f_bsize, 1024);
    CHECK_INT("name length", sf.f_namelen, 255);

    struct stat st;
    CHECK_INT("stat /proc", stat("/proc", &st), 0);
    CHECK_INT("root mode", st.st_mode, 040555);
    CHECK_INT("stat /proc/sys", stat("/proc/sys", &st), 0);
    CHECK_INT("directory mode", st.st_mode, 040555);
    CHECK("a subdirectory counts in the link count", st.st_nlink >= 3);
    CHECK_INT("stat /proc/sys/fs/binfmt_misc", stat("/proc/sys/fs/binfmt_misc", &st), 0);
    CHECK_INT("leaf directory links", st.st_nlink, 2);
    const char* dirs[] = {"sys", "bus", "sysvipc", "net", "fs", "driver"};
    for (unsigned i = 0; i < sizeof dirs / sizeof dirs[0]; i++)
        CHECK_INT(dirs[i], listed("/proc", dirs[i]), 1);
    CHECK_INT("dot", listed("/proc", "."), 1);
    CHECK_INT("sysvipc lists msg", listed("/proc/sysvipc", "msg"), 1);
    errno = 0;
    CHECK_INT("missing name", stat("/proc/no-such-entry", &st), -1);
    CHECK_INT("ENOENT", errno, ENOENT);
    errno = 0;
    CHECK_INT("no creation", open("/proc/new-file", O_CREAT | O_RDWR, 0644), -1);

    /* /proc/sys reads and writes go to the sysctl text handlers. */
    int len = proc_read_file("/proc/sys/kernel/ostype", full, BIG);
    CHECK_STR("ostype", len > 0 ? full : "", "Tavek\n");
    int fd = open("/proc/sys/kernel/domainname", O_WRONLY);
    CHECK("open domainname for writing", fd >= 0);
    CHECK_INT("write domainname", write(fd, "proc.test\n", 10), 10);
    close(fd);
    proc_read_file("/proc/sys/kernel/domainname", full, BIG);
    CHECK_STR("domainname back", full, "proc.test\n");

    /* A read-only entry refuses writes: root has the mode's rights, the entry no writer. */
    fd = open("/proc/sysvipc/msg", O_WRONLY);
    CHECK("root may open it", fd >= 0);
    errno = 0;
    CHECK_INT("write refused", write(fd, "x", 1), -1);
    CHECK_INT("EIO", errno, EIO);
    close(fd);
    pid_t child = fork();
    if (child == 0) {
        setuid(65534);
        errno = 0;
        int denied = open("/proc/sysvipc/msg", O_WRONLY) < 0 && errno == EACCES;
        errno = 0;
        int sysctl_denied = open("/proc/sys/kernel/domainname", O_WRONLY) < 0 && errno == EACCES;
        _exit(denied && sysctl_denied ? 0 : 1);
    }
    int status;
    waitpid(child, &status, 0);
    CHECK_INT("a user may not open them for writing", status, 0);

    /* A known message queue shows in /proc/sysvipc/msg with its key, mode and counts. */
    int id = (int)ipc(13, 0x1234abcd, 01000 | 0640, 0, 0);
    CHECK("msgget", id >= 0);
    struct { long type; char text[5]; } msg = {7, "hello"};
    CHECK_INT("msgsnd", ipc(11, id, 5, 0, &msg), 0);
    len = proc_read_file("/proc/sysvipc/msg", full, BIG);
    char line[160];
    snprintf(line, sizeof line, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u ", 0x1234abcd,
             id, 0640, 5ul, 1ul, (unsigned)getpid(), 0u, 0u, 0u, 0u, 0u);
    CHECK("msg header", !strncmp(full, "       key      msqid perms      cbytes       qnum lspid", 56));
    if (!strstr(full, line)) printf("want line \"%s\" in:\n%s", line, full);
    CHECK("msg line", strstr(full, line) != 0);
    /* A known semaphore set and shared-memory segment show in their files. */
    int sem = (int)ipc(2, 0x2345bcde, 3, 01000 | 0600, 0);
    CHECK("semget", sem >= 0);
    proc_read_file("/proc/sysvipc/sem", full, BIG);
    snprintf(line, sizeof line, "%10d %10d  %4o %10lu %5u %5u %5u %5u ", 0x2345bcde, sem, 0600, 3ul,
             0u, 0u, 0u, 0u);
    CHECK("sem header", !strncmp(full, "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n", 85));
    CHECK("sem line", strstr(full, line) != 0);
    int shm = (int)ipc(23, 0x3456cdef, 8192, 01000 | 0644, 0);
    CHECK("shmget", shm >= 0);
    proc_read_file("/proc/sysvipc/shm", full, BIG);
    snprintf(line, sizeof line, "%10d %10d  %4o %10u %5u %5u  %5d %5u %5u %5u %5u ", 0x3456cdef, shm,
             0644, 8192u, (unsigned)getpid(), 0u, 0, 0u, 0u, 0u, 0u);
    CHECK("shm header", !strncmp(full, "       key      shmid perms       size  cpid  lpid nattch", 57));
    if (!strstr(full, line)) printf("want line \"%s\" in:\n%s", line, full);
    CHECK("shm line", strstr(full, line) != 0);
    long dummy = 0;
    CHECK_INT("semctl remove", ipc(3, sem, 0, 0, &dummy), 0);
    CHECK_INT("shmctl remove", ipc(24, shm, 0, 0, 0), 0);
    /* The root's link count: its own two, one per registered directory, one per thread. */
    int root_dirs = 0;
    {
        int dfd = open("/proc", O_RDONLY);
        static char dbuf[8192];
        int n;
        while ((n = getdents64(dfd, dbuf, sizeof dbuf)) > 0)
            for (int off = 0; off < n;) {
                struct dirent64* d = (struct dirent64*)(dbuf + off);
                off += d->d_reclen;
                if (d->d_type == 4 && (d->d_name[0] < '0' || d->d_name[0] > '9') && d->d_name[0] != '.') root_dirs++;
            }
        close(dfd);
    }
    stat("/proc/version", &st); /* a lookup in the root refreshes its count */
    proc_read_file("/proc/loadavg", full, BIG);
    long threads = strtol(strchr(full, '/') + 1, 0, 10);
    CHECK_INT("stat /proc again", stat("/proc", &st), 0);
    CHECK_INT("root link count", st.st_nlink, 2 + root_dirs + threads);
    /* Positions past what a producer's 32-bit offset can name are the end of the text. */
    fd = open("/proc/version", O_RDONLY);
    char b[8];
    CHECK_INT("pread far past the end", syscall(SYS_pread, fd, b, 7, 0, 1, 0), 0);
    CHECK_INT("pread at 2 GB", syscall(SYS_pread, fd, b, 7, 0, 0, 0x80000000u), 0);
    CHECK_INT("pread at 0", syscall(SYS_pread, fd, b, 7, 0, 0, 0), 7);
    errno = 0;
    CHECK_INT("seek before 0", lseek(fd, -1, SEEK_SET), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    close(fd);
    walk("/proc", 0);
    CHECK("the walk found the files", files_checked > 5);
    CHECK_INT("msgctl remove", ipc(14, id, 0, 0, 0), 0);
    return tt_done();
}
