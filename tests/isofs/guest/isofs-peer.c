/* Runs the ISO 9660 peer's script (/test/iso-script, one command a line) against discs the
   host made with xorriso and genisoimage, printing one "iso: " line per command, so that the
   host can compare what the kernel shows with the tree the discs were made from. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "script_peer.h"

/* Defined after stdio.h, so the library's own declaration keeps its name while every later printf
   here goes through say. snprintf is a different token and is not affected. */
#define printf say

/* Bytes from 0x80 up, and the separators the host splits on, as \xHH. */
static const char* escaped(const char* name) {
    /* One buffer serves every call, so a result lasts only until the next call and a single printf
       can hold at most one. */
    static char out[4 * 4100];
    int n = 0;
    /* A byte grows to at most four characters, as 0xe9 becomes \xe9, and the limit keeps room for
       those and the terminator. Reading through unsigned char matters: with a signed char the test
       for 0x80 and up would never hold. */
    for (const unsigned char* p = (const unsigned char*)name; *p && n < (int)sizeof out - 5; p++)
        n += *p >= 0x80 || *p < 0x20 || *p == '|' || *p == '\\' ? snprintf(out + n, 5, "\\x%02x", *p)
                                                                : (out[n] = (char)*p, 1);
    out[n] = 0;
    return out;
}

/* Filled directly by the raw statfs system call, so the order and width of these sixteen words
   must match what the kernel writes. */
struct iso_statfs {
    unsigned type, bsize, blocks, bfree, bavail, files, ffree, fsid[2], namelen, spare[6];
};

/* Shared by digest and read_at; its 64 KiB is the chunk size of the first and the longest single
   read of the second. */
static unsigned char data[1 << 16];

/* Each chunk's hash seeds the next, so the result does not depend on how the reads were split. If
   a read fails, h and size cover the bytes before the failure and the error is returned. If the
   open fails, neither is written. */
static int digest(const char* path, unsigned* h, long* size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -errno;
    *h = 2166136261u;
    *size = 0;
    long n;
    while ((n = read(fd, data, sizeof data)) > 0) {
        *h = fnv(data, n, *h);
        *size += n;
    }
    /* errno is saved before close, which could change it. */
    int e = n < 0 ? -errno : 0;
    close(fd);
    return e;
}

static const char* kind(unsigned mode) {
    if (S_ISDIR(mode)) return "dir";
    if (S_ISLNK(mode)) return "link";
    if (S_ISCHR(mode)) return "chr";
    if (S_ISBLK(mode)) return "blk";
    if (S_ISFIFO(mode)) return "fifo";
    if (S_ISSOCK(mode)) return "sock";
    return "file";
}

/* Every entry below dir: path|kind|mode|nlink|uid|gid|mtime|size|extra, where extra is the
   bytes' hash and read result of a file, the text of a link, the device of a node. */
static void list(const char* dir, int depth) {
    int fd = open(dir, O_RDONLY);
    if (fd < 0) {
        printf("iso: list %s -> %d\n", escaped(dir), -errno);
        return;
    }
    /* On the heap because list calls itself while the names are still in use; each level needs its
       own copy until its loop ends. */
    char* names = malloc(131072);
    int error, used = dir_names(fd, names, 131072, &error);
    if (error) printf("iso: getdents %s -> %d\n", escaped(dir), error);
    /* Closed before the entries are visited, so a deep tree does not hold a descriptor open for
       each level. */
    close(fd);
    /* The names lie end to end, each with its terminator: "a" and "bc" start at 0 and 2, and used
       is 5. */
    for (int at = 0; at < used; at += strlen(names + at) + 1) {
        char path[2048];
        snprintf(path, sizeof path, "%s/%s", dir, names + at);
        struct stat st;
        /* lstat, so that a link is listed as itself. An entry that fails gets its own line and the
           rest of the directory still follows. */
        if (lstat(path, &st) < 0) {
            printf("iso: entry %s|error|%d\n", escaped(path), -errno);
            continue;
        }
        char extra[4200];
        /* Files above 8 MiB (8388608 bytes) are listed without a hash; one of exactly that size is
           still read. */
        if (S_ISREG(st.st_mode) && st.st_size > (8l << 20)) {
            snprintf(extra, sizeof extra, "not read");
        } else if (S_ISREG(st.st_mode)) {
            unsigned h;
            long size;
            int r = digest(path, &h, &size);
            snprintf(extra, sizeof extra, "%08x|%d|%ld", h, r, size);
        } else if (S_ISLNK(st.st_mode)) {
            /* Static to keep 4200 bytes out of every level's stack frame; it is used up before the
               recursive call, so sharing it does no harm. */
            static char target[4200];
            /* readlink adds no terminator, so one byte is held back for it. */
            int r = readlink(path, target, sizeof target - 1);
            if (r < 0) snprintf(extra, sizeof extra, "readlink %d", -errno);
            else {
                target[r] = 0;
                /* The escaped text has to be copied into extra now, because the entry line below
                   calls escaped again for the path and overwrites the shared buffer. */
                snprintf(extra, sizeof extra, "%s", escaped(target));
            }
        } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            /* Major from bits 8 to 15, minor from the low eight: 0x0801 prints as 8,1. */
            snprintf(extra, sizeof extra, "%u,%u", (unsigned)(st.st_rdev >> 8) & 0xff, (unsigned)st.st_rdev & 0xff);
        } else {
            extra[0] = 0;
        }
        printf("iso: entry %s|%s|%o|%d|%d|%d|%ld|%ld|%s\n", escaped(path), kind(st.st_mode),
               (unsigned)st.st_mode & 07777, (int)st.st_nlink, (int)st.st_uid, (int)st.st_gid, (long)st.st_mtime,
               (long)st.st_size, extra);
        /* Bounds the recursion, as each level keeps over 6 KB of path and extra on the stack.
           Directories found at depth 40 are listed but not entered. */
        if (S_ISDIR(st.st_mode) && depth < 40) list(path, depth + 1);
    }
    free(names);
}

/* Reads of len bytes at each offset (pread), and the whole file through mmap: their hashes. */
static int read_at(const char* path, char* offsets, long len) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -errno;
    /* offsets is a comma-separated list such as "0,2048,4096": atol stops at the comma, and the
       last number leaves o null, which ends the loop. */
    for (char* o = offsets; o && *o;) {
        long at = atol(o);
        o = strchr(o, ',');
        if (o) o++;
        long n = len > (long)sizeof data ? (long)sizeof data : len;
        /* A failed seek is turned into a failed read, so both print -errno. Reading at or past the
           end gives 0, with 0 printed for the hash. */
        long r = lseek(fd, at, SEEK_SET) < 0 ? -1 : read(fd, data, n);
        printf("iso: pread %s %ld %ld -> %ld %08x\n", path, at, n, r < 0 ? (long)-errno : r,
               r > 0 ? fnv(data, r, 2166136261u) : 0u);
    }
    close(fd);
    return 0;
}

static int map_file(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -errno;
    struct stat st;
    /* mmap cannot map zero bytes, so an empty file is turned away here with the same error. */
    if (fstat(fd, &st) < 0 || st.st_size == 0) {
        close(fd);
        return -EINVAL;
    }
    unsigned char* p = mmap(0, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    /* The mapping stays valid after its descriptor is closed. */
    close(fd);
    if (p == MAP_FAILED) return -errno;
    /* Hashing touches every page, so the data arrives through page faults. The seed is the one
       digest uses, so the value should equal cat's for the same file. */
    printf("iso: mmap %s %ld %08x\n", path, (long)st.st_size, fnv(p, st.st_size, 2166136261u));
    munmap(p, st.st_size);
    return 0;
}

/* Commands follow one of two patterns: print their own line and return, or leave a result in r for
   the closing line. Those with their own line on success still fall through to the closing one on
   failure. */
static void run(char* line) {
    char* p = line;
    char* cmd = word(&p);
    char *a = unescape(word(&p)), *b = unescape(word(&p)), *c = unescape(word(&p)), *d = unescape(word(&p));
    if (!*cmd || cmd[0] == '#') return;
    int r = 0;
    if (!strcmp(cmd, "mount")) r = result(mount(a, b, "iso9660", MS_RDONLY, c));
    else if (!strcmp(cmd, "umount")) r = result(umount2(a, 0));
    else if (!strcmp(cmd, "list")) {
        printf("iso: list %s\n", a);
        list(a, 0);
        printf("iso: end %s\n", a);
        return;
    } else if (!strcmp(cmd, "cat")) {
        unsigned h;
        long size;
        r = digest(a, &h, &size);
        if (!r) {
            printf("iso: cat %s %ld %08x\n", escaped(a), size, h);
            return;
        }
    } else if (!strcmp(cmd, "pread")) {
        r = read_at(a, b, atol(c));
    } else if (!strcmp(cmd, "mmap")) {
        r = map_file(a);
        if (!r) return;
    } else if (!strcmp(cmd, "stat")) {
        struct stat st;
        if (lstat(a, &st) < 0) r = -errno;
        else {
            printf("iso: stat %s mode=%o uid=%d gid=%d size=%ld nlink=%d mtime=%ld ino=%lu\n", escaped(a),
                   (unsigned)st.st_mode, (int)st.st_uid, (int)st.st_gid, (long)st.st_size, (int)st.st_nlink,
                   (long)st.st_mtime, (unsigned long)st.st_ino);
            return;
        }
    } else if (!strcmp(cmd, "statfs")) {
        struct iso_statfs s;
        /* Called raw so that the C library does not convert the record into its own layout. */
        if (syscall(SYS_statfs, a, &s) < 0) r = -errno;
        else {
            printf("iso: statfs %s type=%x bsize=%u blocks=%u bfree=%u files=%u namelen=%u\n", a, s.type, s.bsize,
                   s.blocks, s.bfree, s.files, s.namelen);
            return;
        }
    } else if (!strcmp(cmd, "readdir")) {
        /* Smaller than a large directory needs, so the listing takes several calls and tests that
           each one resumes where the last stopped. */
        static char buf[4096];
        int fd = open(a, O_RDONLY);
        if (fd < 0) r = -errno;
        else {
            int n;
            while ((n = getdents64(fd, buf, sizeof buf)) > 0)
                for (int at = 0; at < n;) {
                    struct dirent64* e = (struct dirent64*)(buf + at);
                    at += e->d_reclen;
                    printf("iso: name %s %lu\n", escaped(e->d_name), (unsigned long)e->d_ino);
                }
            r = n < 0 ? -errno : 0;
            close(fd);
        }
    } else if (!strcmp(cmd, "exists")) {
        struct stat st;
        r = result(lstat(a, &st));
    } else if (!strcmp(cmd, "open")) {
        r = open(a, O_RDONLY);
        /* On success r becomes close's result, so 0 means the file could be opened. */
        r = r < 0 ? -errno : close(r);
    } else if (!strcmp(cmd, "write")) {
        /* O_CREAT also covers names that do not exist, so both writing to a file and creating one
           can be tried on a read-only mount. */
        r = open(a, O_WRONLY | O_CREAT, 0644);
        r = r < 0 ? -errno : close(r);
    } else if (!strcmp(cmd, "walk")) {
        /* Every entry of one directory with an lstat each: their count. */
        static char buf[4096];
        char path[1024];
        int fd = open(a, O_RDONLY), n, got = 0;
        while (fd >= 0 && (n = getdents64(fd, buf, sizeof buf)) > 0)
            for (int at = 0; at < n;) {
                struct dirent64* e = (struct dirent64*)(buf + at);
                struct stat st;
                at += e->d_reclen;
                snprintf(path, sizeof path, "%s/%s", a, e->d_name);
                /* Skipping names with a leading dot leaves "." and ".." out of the count, and any
                   hidden file with them. */
                if (e->d_name[0] != '.' && lstat(path, &st) == 0) got++;
            }
        r = fd < 0 ? -errno : got;
        if (fd >= 0) close(fd);
    } else if (!strcmp(cmd, "copy")) {
        r = copy_to_device(a, b);
    } else if (!strcmp(cmd, "loop")) {
        r = loop_bind(a, b, O_RDONLY);
    } else if (!strcmp(cmd, "unloop")) {
        r = loop_bind(a, 0, 0);
    } else if (!strcmp(cmd, "insmod")) {
        char* argv[] = {"/sbin/modprobe", a, 0};
        pid_t pid = fork();
        if (!pid) {
            execve(argv[0], argv, 0);
            /* Without this a child whose exec failed would carry on running the parent's script. */
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        /* The raw wait status, not the exit code: a failed exec shows as 127 << 8 = 32512. */
        r = status;
    } else {
        printf("iso: unknown command %s\n", cmd);
        return;
    }
    /* Only the first argument is escaped, since a second call in the same printf would overwrite
       its text. */
    printf("iso: %s %s%s%s%s%s%s%s -> %d\n", cmd, escaped(a), *b ? " " : "", b, *c ? " " : "", c, *d ? " " : "", d, r);
}

int main(void) { return script_main("/test/iso-script", "iso", "kmsg: ", run); }
