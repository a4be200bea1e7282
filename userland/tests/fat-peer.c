/* Runs the FAT peer's script (/test/fat-script, one command a line) against volumes the host
   made with mkfs.fat and mtools, printing one "fat: " line per command with its result, so
   that the host can compare what the kernel saw and did with what its own tools see. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/module.h>
#include <unistd.h>
#include "script_peer.h"
#include <stdarg.h>

/* Executes script commands against mounted volumes and reports what each one did. run splits a
   line into a command and up to four operands, then either leaves a result in r for the closing
   "-> r" line or returns early after lines of its own. File contents are never spelled out in the
   script: put generates them from an offset and a salt, and digest reduces them to a hash and a
   length. put, digest and show share the buffer data, so its contents do not outlast the next of
   them. From here on printf means say. */
#define printf say

/* A name with its bytes from 0x80 up as \xHH: the console need not carry them unchanged. */
static const char* escaped(const char* name) {
    /* The buffer is static, so a result lasts until the next call: use it at most once in a
       printf. */
    static char out[1100];
    int n = 0;
    /* A byte from 0x80 up takes four characters plus the closing zero (0xe9 becomes \xe9), hence
       the 5 held back at the end. A longer name is cut there. */
    for (const unsigned char* p = (const unsigned char*)name; *p && n < (int)sizeof out - 5; p++)
        n += *p >= 0x80 ? snprintf(out + n, 5, "\\x%02x", *p) : (out[n] = (char)*p, 1);
    out[n] = 0;
    return out;
}

/* Filled by the raw statfs system call below, so the order and width of the fields are the
   kernel's interface and not free to change. */
struct fat_statfs {
    unsigned type, bsize, blocks, bfree, bavail, files, ffree, fsid[2], namelen, spare[6];
};

/* With 4-byte unsigned the fields take 4 + 4 + 2 + 256 = 266 bytes, and the alignment rounds that
   up to 268. The array in ioctl_list steps by this size, so a change here moves the second record
   and the guard. */
struct fat_ioctl_dirent {
    unsigned ino, off;
    unsigned short reclen;
    char name[256];
} __attribute__((packed, aligned(4)));

static unsigned char data[1 << 20];

/* Each byte depends on its absolute offset in the file, so pieces written separately join without
   a seam. The first two terms alone repeat every 256 bytes; the shifted one makes neighbouring
   512-byte blocks differ: with salt 1, offset 0 gives 13 and offset 512 gives 14. */
static void pattern(unsigned char* p, long n, long at, int salt) {
    for (long i = 0; i < n; i++) p[i] = (unsigned char)((at + i) * 7 + salt * 13 + ((at + i) >> 9));
}

/* Writes size bytes of the pattern (salt) at offset, in pieces. */
static int put(const char* path, int flags, long offset, long size, int salt) {
    int fd = open(path, flags, 0644);
    if (fd < 0) return -errno;
    /* A negative offset means append: no seek here, and the pattern continues from the file's
       present end. Appending to a 100-byte file starts at offset 100, as if one longer write had
       made it. */
    if (offset >= 0 && lseek(fd, offset, SEEK_SET) < 0) {
        close(fd);
        return -errno;
    }
    long at = offset >= 0 ? offset : lseek(fd, 0, SEEK_END);
    while (size > 0) {
        long n = size > (long)sizeof data ? (long)sizeof data : size;
        pattern(data, n, at, salt);
        long w = write(fd, data, n);
        if (w != n) {
            /* A short write sets no errno, so it is reported as a fixed -28. */
            int e = w < 0 ? -errno : -28;
            close(fd);
            return e;
        }
        size -= n;
        at += n;
    }
    /* An error that shows up only at the close counts as a failed write too. */
    return close(fd) < 0 ? -errno : 0;
}

static int digest(const char* path, unsigned* h, long* size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -errno;
    *h = 2166136261u;
    *size = 0;
    long n;
    /* The hash is carried from block to block, so the result covers the whole file in order. The
       length is what was really read, independent of the size lstat gives. */
    while ((n = read(fd, data, sizeof data)) > 0) {
        *h = fnv(data, n, *h);
        *size += n;
    }
    close(fd);
    return n < 0 ? -errno : 0;
}

static void list(const char* dir) {
    int fd = open(dir, O_RDONLY);
    if (fd < 0) {
        printf("fat: list %s -> %d\n", dir, -errno);
        return;
    }
    /* The names are gathered and the directory closed before the loop recurses, so a deep tree
       does not hold a descriptor open per level. Each level does keep its own 64 KB list until it
       returns. */
    char* names = malloc(65536);
    int error, used = dir_names(fd, names, 65536, &error);
    if (error) printf("fat: getdents %s -> %d\n", dir, error);
    close(fd);
    /* The names lie end to end, each with its closing zero, so a step is the length plus one. */
    for (int at = 0; at < used; at += strlen(names + at) + 1) {
        char path[1024];
        snprintf(path, sizeof path, "%s/%s", dir, names + at);
        struct stat st;
        if (lstat(path, &st) < 0) {
            printf("fat: entry %s stat %d\n", path, -errno);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            printf("fat: entry %s|dir|%o|%ld\n", path, (unsigned)st.st_mode & 07777, (long)st.st_mtime);
            list(path);
        } else {
            unsigned h;
            long size;
            int r = digest(path, &h, &size);
            printf("fat: entry %s|file|%o|%ld|%ld|%08x|%d\n", path, (unsigned)st.st_mode & 07777,
                   (long)st.st_mtime, (long)st.st_size, h, r);
        }
    }
    free(names);
}

static void ioctl_list(const char* dir, unsigned long cmd) {
    int fd = open(dir, O_RDONLY);
    if (fd < 0) {
        printf("fat: ioctl %s -> %d\n", dir, -errno);
        return;
    }
    /* The third record is a guard: the call may write the first two only. */
    struct fat_ioctl_dirent d[3];
    int guard = 1;
    /* The bound ends the listing even if the call never reports the end of the directory. */
    for (int k = 0; k < 1000; k++) {
        memset(d, 0, sizeof d);
        /* Refilled before every call, since the memset above clears it with the rest. */
        memset(&d[2], 0x55, sizeof d[2]);
        int r = ioctl(fd, cmd, d);
        /* Checked before r is looked at, so a call that fails is tested as well. One changed byte
           in any round leaves guard at 0 for good. */
        for (unsigned b = 0; b < sizeof d[2]; b++)
            if (((unsigned char*)&d[2])[b] != 0x55) guard = 0;
        if (r < 0) {
            printf("fat: ioctl -> %d\n", -errno);
            break;
        }
        /* A zero length in the first record marks the end of the directory. */
        if (!d[0].reclen) break;
        printf("fat: ioctl-entry %s|%s|%d|%d\n", d[0].name, escaped(d[1].name), d[0].reclen, d[1].reclen);
    }
    printf("fat: ioctl-guard %s\n", guard ? "intact" : "broken");
    close(fd);
}

static void run(char* line) {
    char* p = line;
    char* cmd = word(&p);
    /* Each word call moves p on, so the order of these declarations is the order of the operands
       on the line. */
    char *a = unescape(word(&p)), *b = unescape(word(&p)), *c = unescape(word(&p)), *d = unescape(word(&p));
    /* Blank lines and comments produce no output. */
    if (!*cmd || cmd[0] == '#') return;
    int r = 0;
    if (!strcmp(cmd, "mount")) r = result(mount(a, b, c, 0, d));
    else if (!strcmp(cmd, "mount-ro")) r = result(mount(a, b, c, MS_RDONLY, d));
    else if (!strcmp(cmd, "umount")) r = result(umount2(a, 0));
    else if (!strcmp(cmd, "list")) {
        list(a);
        return;
    } else if (!strcmp(cmd, "write")) r = put(a, O_WRONLY | O_CREAT | O_TRUNC, 0, atol(b), atoi(c));
    else if (!strcmp(cmd, "append")) r = put(a, O_WRONLY | O_APPEND, -1, atol(b), atoi(c));
    else if (!strcmp(cmd, "pwrite")) r = put(a, O_WRONLY, atol(b), atol(c), atoi(d));
    else if (!strcmp(cmd, "create")) {
        r = open(a, O_WRONLY | O_CREAT | O_EXCL, 0644);
        /* A successful open leaves a descriptor in r; the close replaces it, so the number never
           reaches the output. */
        r = r < 0 ? -errno : close(r);
    } else if (!strcmp(cmd, "truncate")) r = result(truncate(a, atol(b)));
    else if (!strcmp(cmd, "rename")) r = result(rename(a, b));
    else if (!strcmp(cmd, "mkdir")) r = result(mkdir(a, 0755));
    else if (!strcmp(cmd, "rmdir")) r = result(rmdir(a));
    else if (!strcmp(cmd, "unlink")) r = result(unlink(a));
    else if (!strcmp(cmd, "chmod")) r = result(chmod(a, strtoul(b, 0, 8)));
    else if (!strcmp(cmd, "chown")) r = result(chown(a, atoi(b), -1));
    else if (!strcmp(cmd, "sync")) sync();
    else if (!strcmp(cmd, "insmod") || !strcmp(cmd, "rmmod")) {
        char* argv[] = {!strcmp(cmd, "insmod") ? "/sbin/modprobe" : "/sbin/rmmod", a, 0};
        pid_t pid = fork();
        if (!pid) {
            execve(argv[0], argv, 0);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        /* This is the raw wait status, not the exit code: a program that exits with 1 gives 256,
           and a failed execve, which exits with 127, gives 32512. */
        r = status;
    } else if (!strcmp(cmd, "stat")) {
        struct stat st;
        if (lstat(a, &st) < 0) r = -errno;
        else {
            printf("fat: stat %s mode=%o uid=%d gid=%d size=%ld nlink=%d mtime=%ld ctime=%ld\n", a,
                   (unsigned)st.st_mode, (int)st.st_uid, (int)st.st_gid, (long)st.st_size, (int)st.st_nlink,
                   (long)st.st_mtime, (long)st.st_ctime);
            return;
        }
    } else if (!strcmp(cmd, "statfs")) {
        struct fat_statfs s;
        if (syscall(SYS_statfs, a, &s) < 0) r = -errno;
        else {
            printf("fat: statfs %s type=%x bsize=%u blocks=%u bfree=%u namelen=%u\n", a, s.type, s.bsize, s.blocks,
                   s.bfree, s.namelen);
            return;
        }
    } else if (!strcmp(cmd, "settz")) {
        /* Minutes west of Greenwich, then an unused daylight-saving field. The null time in the
           call leaves the clock itself alone. */
        int tz[2] = {atoi(a), 0};
        r = result(syscall(SYS_settimeofday, 0, tz));
    } else if (!strcmp(cmd, "ioctl-both")) {
        printf("fat: ioctl-both %s\n", a);
        ioctl_list(a, 0x42187201);
        return;
    } else if (!strcmp(cmd, "ioctl-short")) {
        printf("fat: ioctl-short %s\n", a);
        ioctl_list(a, 0x42187202);
        return;
    } else if (!strcmp(cmd, "cat")) {
        unsigned h;
        long size;
        r = digest(a, &h, &size);
        if (!r) {
            printf("fat: cat %s %ld %08x\n", a, size, h);
            return;
        }
    } else if (!strcmp(cmd, "bench-files")) {
        /* n files of 100 bytes with long names: made, listed with a stat each, removed. */
        int n = atoi(b);
        char path[512];
        /* The first failure stops this loop and skips the removal below, so r keeps the error that
           came first. */
        for (int k = 0; k < n && !r; k++) {
            snprintf(path, sizeof path, "%s/Bench File Number %05d.txt", a, k);
            r = put(path, O_WRONLY | O_CREAT | O_TRUNC, 0, 100, k);
        }
        static char buf[4096];
        int fd = open(a, O_RDONLY), got = 0, m;
        while (fd >= 0 && (m = getdents64(fd, buf, sizeof buf)) > 0)
            for (int at = 0; at < m;) {
                struct dirent64* e = (struct dirent64*)(buf + at);
                struct stat st;
                at += e->d_reclen;
                snprintf(path, sizeof path, "%s/%s", a, e->d_name);
                /* Skips "." and ".." and counts files of exactly 100 bytes. The directory must
                   hold no others of that size, or got will not match n. */
                if (e->d_name[0] != '.' && lstat(path, &st) == 0 && st.st_size == 100) got++;
            }
        if (fd >= 0) close(fd);
        for (int k = 0; k < n && !r; k++) {
            snprintf(path, sizeof path, "%s/Bench File Number %05d.txt", a, k);
            r = result(unlink(path));
        }
        /* Sets a wrong count apart from an errno and still shows it: 98 files seen gives -1098. */
        if (!r && got != n) r = -1000 - got;
    } else if (!strcmp(cmd, "bench-big")) {
        /* mb megabytes written, synced and read back. */
        long size = atol(b) << 20;
        r = put(a, O_WRONLY | O_CREAT | O_TRUNC, 0, size, 1);
        sync();
        unsigned h;
        long got;
        if (!r) r = digest(a, &h, &got);
        if (!r && got != size) r = -1;
        if (!r) r = result(unlink(a));
    } else if (!strcmp(cmd, "show")) {
        int fd = open(a, O_RDONLY);
        if (fd < 0) r = -errno;
        else {
            /* Only the first 4000 bytes are shown; data is far larger, which leaves room for the
               zero that ends the text. */
            int n = read(fd, data, 4000);
            close(fd);
            data[n > 0 ? n : 0] = 0;
            /* Lines are cut in place by overwriting each newline. A last line without one is
               printed, then ends the loop. */
            for (char* line = (char*)data; *line;) {
                char* end = strchr(line, '\n');
                if (end) *end = 0;
                printf("fat: show %s\n", line);
                if (!end) break;
                line = end + 1;
            }
            return;
        }
    } else if (!strcmp(cmd, "copy")) {
        r = copy_to_device(a, b);
    } else if (!strcmp(cmd, "loop")) {
        r = loop_bind(a, b, O_RDWR);
    } else if (!strcmp(cmd, "unloop")) {
        r = loop_bind(a, 0, 0);
    } else if (!strcmp(cmd, "readdir")) {
        /* One directory's names as getdents gives them, in order. */
        static char buf[4096];
        int fd = open(a, O_RDONLY);
        if (fd < 0) r = -errno;
        else {
            int n;
            while ((n = getdents64(fd, buf, sizeof buf)) > 0)
                for (int at = 0; at < n;) {
                    struct dirent64* e = (struct dirent64*)(buf + at);
                    at += e->d_reclen;
                    printf("fat: name %s\n", escaped(e->d_name));
                }
            /* Unlike list, this goes on to the closing line, so the names are followed by a result
               of 0 or the error that ended them. */
            r = n < 0 ? -errno : 0;
            close(fd);
        }
    } else if (!strcmp(cmd, "exists")) {
        struct stat st;
        r = result(lstat(a, &st));
    } else {
        printf("fat: unknown command %s\n", cmd);
        return;
    }
    /* The later operands bring their own space and vanish when empty, but the first always has
       one: a bare sync prints two spaces before the arrow. The operands appear as unescape left
       them, not as the script spells them. */
    printf("fat: %s %s%s%s%s%s%s%s -> %d\n", cmd, a, *b ? " " : "", b, *c ? " " : "", c, *d ? " " : "", d, r);
}

int main(void) { return script_main("/test/fat-script", "fat", "", run); }
