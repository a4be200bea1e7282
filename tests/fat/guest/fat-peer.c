/* Runs a file-system peer's script (/test/fat-script, one command a line) against volumes the
   host made with its own tools, printing one "fat: " line per command with its result, so
   that the host can compare what the kernel saw and did with what its own tools see. Run
   under another name, "affs-peer" say, it reads /test/affs-script and its lines begin with
   "affs: ". */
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
#include <stdarg.h>

/* Goes into both the output prefix and the script path. It keeps this value unless main finds a
   dash in the program's name. */
static char tag[32] = "fat";

/* One write a line, so that kernel messages never land inside one. */
static void say(const char* fmt, ...) {
    /* The whole line is built here before the single write, so its length is bounded by this
       buffer. */
    char line[2048];
    int at = 0;
    /* Only formats that start with these five characters get the tag. With tag "affs", "fat: done"
       goes out as "affs: done", while the kernel's log lines, printed with a plain "%s\n", stay
       unprefixed. */
    if (!strncmp(fmt, "fat: ", 5)) {
        at = snprintf(line, sizeof line, "%s: ", tag);
        fmt += 5;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = at + vsnprintf(line + at, sizeof line - at, fmt, ap);
    va_end(ap);
    /* vsnprintf returns the length the text would have had, so a longer line must be clamped to
       the 2047 bytes really held, or write would read past the buffer. A cut line loses its
       newline. */
    if (n > (int)sizeof line - 1) n = sizeof line - 1;
    write(1, line, n);
}
/* From here on each printf is one direct write. Nothing waits in a stdio buffer that a forked
   child could print a second time. */
#define printf say

/* A name with its bytes from 0x80 up as \xHH: the console need not carry them unchanged. */
static const char* escaped(const char* name) {
    /* Static, so the result lasts only until the next call: use it at most once in a single
       printf. */
    static char out[1100];
    int n = 0;
    /* One step adds at most four characters plus snprintf's null, so stopping five short of the
       end leaves room for the final null as well. Longer names are cut. */
    for (const unsigned char* p = (const unsigned char*)name; *p && n < (int)sizeof out - 5; p++)
        n += *p >= 0x80 ? snprintf(out + n, 5, "\\x%02x", *p) : (out[n] = (char)*p, 1);
    out[n] = 0;
    return out;
}

/* Sixteen 32-bit words that the raw statfs system call fills directly, bypassing the C library's
   own structure, so order and widths must not change. */
struct fat_statfs {
    unsigned type, bsize, blocks, bfree, bavail, files, ffree, fsid[2], namelen, spare[6];
};

/* The members take 4 + 4 + 2 + 256 = 266 bytes and the alignment pads that to 268, which is the
   distance between records in the array ioctl_list passes. */
struct fat_ioctl_dirent {
    unsigned ino, off;
    unsigned short reclen;
    char name[256];
} __attribute__((packed, aligned(4)));

static char script[65536];
/* Scratch space shared by put, digest and several commands in run. Nothing left here survives a
   call to either function. */
static unsigned char data[1 << 20];

/* The hash so far comes in as h, so a file can be hashed in pieces with the same result as in one
   go. The product wraps at 32 bits by design of the hash. */
static unsigned fnv(const unsigned char* p, long n, unsigned h) {
    for (long i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    return h;
}

/* A byte depends only on its position in the file and the salt, so the size of the pieces doesn't
   matter. The shifted term makes neighbouring 512-byte blocks differ, as 512 * 7 is a multiple of
   256: with salt 1, byte 0 is 13 and byte 512 is 14. */
static void pattern(unsigned char* p, long n, long at, int salt) {
    for (long i = 0; i < n; i++) p[i] = (unsigned char)((at + i) * 7 + salt * 13 + ((at + i) >> 9));
}

/* Reads errno, so the system call has to be the argument itself, with nothing run in between. */
static int result(long r) { return r < 0 ? -errno : (int)r; }

/* Writes size bytes of the pattern (salt) at offset, in pieces. */
static int put(const char* path, int flags, long offset, long size, int salt) {
    int fd = open(path, flags, 0644);
    if (fd < 0) return -errno;
    /* A negative offset means append: no seek is made, and the pattern's position starts at the
       file's current end. Writing 100 bytes and appending 50 with the same salt thus gives the
       same content as writing 150. */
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
            /* A short write sets no errno, so it is reported as a full device. */
            int e = w < 0 ? -errno : -28;
            close(fd);
            return e;
        }
        size -= n;
        at += n;
    }
    /* An error may surface only when the file is closed, so close decides the result too. */
    return close(fd) < 0 ? -errno : 0;
}

/* Reads up to a megabyte at a time. The size is the count of bytes actually read, not what stat
   claims, and an empty file yields the starting hash value. */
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
    close(fd);
    return n < 0 ? -errno : 0;
}

/* Prints a directory's line before descending into it, so the output is depth first, in the order
   getdents gives the names. */
static void list(const char* dir) {
    static char buf[4096];
    int fd = open(dir, O_RDONLY);
    if (fd < 0) {
        printf("fat: list %s -> %d\n", dir, -errno);
        return;
    }
    /* Names first: the walk below reuses the buffer. */
    char* names = malloc(65536);
    int used = 0, n;
    while ((n = getdents64(fd, buf, sizeof buf)) > 0) {
        /* Records vary in length, and d_reclen is what leads to the next one. */
        for (int at = 0; at < n;) {
            struct dirent64* d = (struct dirent64*)(buf + at);
            at += d->d_reclen;
            /* Following these two would make the recursion endless. */
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..")) continue;
            int len = strlen(d->d_name) + 1;
            /* A name that no longer fits in the block is left out of the listing. */
            if (used + len < 65536) {
                memcpy(names + used, d->d_name, len);
                used += len;
            }
        }
    }
    if (n < 0) printf("fat: getdents %s -> %d\n", dir, -errno);
    /* Closed before descending, so a deep tree never holds more than one directory open. */
    close(fd);
    for (int at = 0; at < used; at += strlen(names + at) + 1) {
        char path[1024];
        snprintf(path, sizeof path, "%s/%s", dir, names + at);
        struct stat st;
        /* lstat describes a link itself, so a link to a directory is printed as a link and not
           entered. */
        if (lstat(path, &st) < 0) {
            printf("fat: entry %s stat %d\n", path, -errno);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            printf("fat: entry %s|dir|%o|%ld\n", path, (unsigned)st.st_mode & 07777, (long)st.st_mtime);
            list(path);
        } else if (S_ISLNK(st.st_mode)) {
            char target[1100];
            /* readlink adds no null, hence the byte kept free for it. On failure the target prints
               empty and the error goes in the last field. */
            int n = readlink(path, target, sizeof target - 1);
            target[n > 0 ? n : 0] = 0;
            printf("fat: entry %s|link|%o|%ld|%s|%d\n", path, (unsigned)st.st_mode & 07777, (long)st.st_mtime,
                   escaped(target), n < 0 ? -errno : 0);
        } else {
            unsigned h;
            long size;
            int r = digest(path, &h, &size);
            /* The size here is the one lstat reported, while the hash covers the bytes read, and
               the last field is the outcome of reading. */
            printf("fat: entry %s|file|%o|%ld|%ld|%08x|%d\n", path, (unsigned)st.st_mode & 07777,
                   (long)st.st_mtime, (long)st.st_size, h, r);
        }
    }
    free(names);
}

/* Entries below dir, each stat-ed, without a line for each: for benchmarks, where the
   console's pace would be measured instead. */
static long walk(const char* dir) {
    static char buf[4096];
    int fd = open(dir, O_RDONLY);
    if (fd < 0) return -errno;
    long count = 0;
    int n;
    char* names = malloc(65536);
    int used = 0;
    while ((n = getdents64(fd, buf, sizeof buf)) > 0)
        for (int at = 0; at < n;) {
            struct dirent64* d = (struct dirent64*)(buf + at);
            at += d->d_reclen;
            int len = strlen(d->d_name) + 1;
            if (strcmp(d->d_name, ".") && strcmp(d->d_name, "..") && used + len < 65536) {
                memcpy(names + used, d->d_name, len);
                used += len;
            }
        }
    close(fd);
    for (int at = 0; at < used && count >= 0; at += strlen(names + at) + 1) {
        char path[1024];
        struct stat st;
        snprintf(path, sizeof path, "%s/%s", dir, names + at);
        if (lstat(path, &st) < 0) {
            count = -errno;
            break;
        }
        count++;
        if (S_ISDIR(st.st_mode)) {
            long below = walk(path);
            /* A negative result replaces the count, and the loop condition then stops this level
               as well. */
            count = below < 0 ? below : count + below;
        }
    }
    free(names);
    return count;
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
    /* Each round asks for the next pair of records. The bound ends the loop even if the call never
       reports the end. */
    for (int k = 0; k < 1000; k++) {
        /* Cleared each time, so a field the call leaves alone reads as empty, and an untouched
           first record ends the loop. */
        memset(d, 0, sizeof d);
        memset(&d[2], 0x55, sizeof d[2]);
        int r = ioctl(fd, cmd, d);
        /* Checked before the result is looked at, so a failing call is covered too. Once broken,
           the guard stays broken for the final line. */
        for (unsigned b = 0; b < sizeof d[2]; b++)
            if (((unsigned char*)&d[2])[b] != 0x55) guard = 0;
        if (r < 0) {
            printf("fat: ioctl -> %d\n", -errno);
            break;
        }
        if (!d[0].reclen) break;
        printf("fat: ioctl-entry %s|%s|%d|%d\n", d[0].name, escaped(d[1].name), d[0].reclen, d[1].reclen);
    }
    printf("fat: ioctl-guard %s\n", guard ? "intact" : "broken");
    close(fd);
}

/* Cuts words out of the line in place and moves the caller's pointer past each. When the line is
   used up it returns a string literal, so missing arguments are empty strings rather than null. */
static char* word(char** p) {
    while (**p == ' ') (*p)++;
    if (!**p) return "";
    char* w = *p;
    while (**p && **p != ' ') (*p)++;
    if (**p) *(*p)++ = 0;
    return w;
}

/* "-" stands for an empty option string, "%20" for a space in a name. */
static char* unescape(char* w) {
    /* Must return before anything is written, because word may have handed over a literal. */
    if (!*w || !strcmp(w, "-")) return "";
    char* o = w;
    for (char* i = w; *i; i++) {
        /* Two more characters must follow, so a lone "%" at the end is copied as it is. Decoding
           only shrinks the text, so writing never overtakes reading: "a%20b" becomes "a b". */
        if (i[0] == '%' && i[1] && i[2]) {
            char hex[3] = {i[1], i[2], 0};
            *o++ = (char)strtoul(hex, 0, 16);
            i += 2;
        } else {
            *o++ = *i;
        }
    }
    *o = 0;
    return w;
}

/* Commands that print their own line return early. The others leave a result in r, with errors as
   negative errno, for the common line at the end. */
static void run(char* line) {
    char* p = line;
    char* cmd = word(&p);
    /* The initialisers run from left to right, so the words land in a to d in the order of the
       script line. */
    char *a = unescape(word(&p)), *b = unescape(word(&p)), *c = unescape(word(&p)), *d = unescape(word(&p));
    if (!*cmd || cmd[0] == '#') return;
    int r = 0;
    /* The arguments are source, target, type and options, in that order, for the remounts as well. */
    if (!strcmp(cmd, "mount")) r = result(mount(a, b, c, 0, d));
    else if (!strcmp(cmd, "mount-ro")) r = result(mount(a, b, c, MS_RDONLY, d));
    else if (!strcmp(cmd, "umount")) r = result(umount2(a, 0));
    else if (!strcmp(cmd, "remount")) r = result(mount(a, b, c, MS_REMOUNT, d));
    else if (!strcmp(cmd, "remount-ro")) r = result(mount(a, b, c, MS_REMOUNT | MS_RDONLY, d));
    else if (!strcmp(cmd, "link")) r = result(link(a, b));
    else if (!strcmp(cmd, "exec")) {
        /* The error of starting a program, or its exit status. */
        int pipefd[2];
        /* The child writes its error here only if execve fails. A started program inherits the
           write end, so the read below normally returns 0 once that program has ended. */
        pipe(pipefd);
        pid_t pid = fork();
        if (!pid) {
            char* argv[] = {a, 0};
            close(pipefd[0]);
            execve(a, argv, 0);
            int e = -errno;
            write(pipefd[1], &e, sizeof e);
            _exit(127);
        }
        /* The parent's own write end must go first, or the read would never see the end of the
           pipe. */
        close(pipefd[1]);
        int e = 0, status = 0;
        if (read(pipefd[0], &e, sizeof e) != sizeof e) e = 0;
        close(pipefd[0]);
        waitpid(pid, &status, 0);
        /* This is the raw value from waitpid: an exit code of 3 appears as 768. */
        r = e ? e : status;
    }
    else if (!strcmp(cmd, "symlink")) r = result(symlink(a, b));
    else if (!strcmp(cmd, "many")) {
        /* n files of a few bytes each in one directory. */
        char path[512];
        /* Lengths cycle from 0 to 49 and the number is the salt, so file 51 is f0051 with one
           byte. The first failure stops the loop, and unmany relies on the same names. */
        for (int k = 0; k < atoi(b) && !r; k++) {
            snprintf(path, sizeof path, "%s/f%04d", a, k);
            r = put(path, O_WRONLY | O_CREAT | O_TRUNC, 0, k % 50, k);
        }
    } else if (!strcmp(cmd, "unmany")) {
        char path[512];
        for (int k = 0; k < atoi(b) && !r; k++) {
            snprintf(path, sizeof path, "%s/f%04d", a, k);
            r = result(unlink(path));
        }
    }
    else if (!strcmp(cmd, "list")) {
        list(a);
        return;
    } else if (!strcmp(cmd, "write")) r = put(a, O_WRONLY | O_CREAT | O_TRUNC, 0, atol(b), atoi(c));
    else if (!strcmp(cmd, "append")) r = put(a, O_WRONLY | O_APPEND, -1, atol(b), atoi(c));
    else if (!strcmp(cmd, "pwrite")) r = put(a, O_WRONLY, atol(b), atol(c), atoi(d));
    else if (!strcmp(cmd, "create")) {
        /* O_EXCL makes an existing file an error. r holds the descriptor first and the result
           afterwards. */
        r = open(a, O_WRONLY | O_CREAT | O_EXCL, 0644);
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
            /* Reached only if execve fails. The parent then reports 127 * 256 = 32512. */
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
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
        /* The first number is minutes west of UTC. The time pointer is null, so the clock itself
           stays as it is. */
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
                /* Counts only files whose size reads back as 100, and skips names with a leading
                   dot. */
                if (e->d_name[0] != '.' && lstat(path, &st) == 0 && st.st_size == 100) got++;
            }
        if (fd >= 0) close(fd);
        for (int k = 0; k < n && !r; k++) {
            snprintf(path, sizeof path, "%s/Bench File Number %05d.txt", a, k);
            r = result(unlink(path));
        }
        /* A wrong count gets a value beyond the errno range that still tells the number found: 97
           of 100 gives -1097. */
        if (!r && got != n) r = -1000 - got;
    } else if (!strcmp(cmd, "bench-big")) {
        /* mb megabytes written, synced and read back. */
        long size = atol(b) << 20;
        r = put(a, O_WRONLY | O_CREAT | O_TRUNC, 0, size, 1);
        sync();
        unsigned h;
        long got;
        if (!r) r = digest(a, &h, &got);
        /* Only the length is compared; the hash is not. */
        if (!r && got != size) r = -1;
        if (!r) r = result(unlink(a));
    } else if (!strcmp(cmd, "show")) {
        int fd = open(a, O_RDONLY);
        if (fd < 0) r = -errno;
        else {
            /* Shows the first 4000 bytes at most. */
            int n = read(fd, data, 4000);
            close(fd);
            data[n > 0 ? n : 0] = 0;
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
        /* A whole image file onto a block device. */
        int in = open(a, O_RDONLY), out = open(b, O_WRONLY);
        long n = 0;
        r = in < 0 || out < 0 ? -errno : 0;
        while (!r && (n = read(in, data, sizeof data)) > 0)
            if (write(out, data, n) != n) r = -errno;
        if (in >= 0) close(in);
        if (out >= 0 && close(out) < 0) r = -errno;
    } else if (!strcmp(cmd, "loop")) {
        /* Binds file b to the loop device a by passing the file's descriptor as the ioctl's
           argument. */
        int fd = open(a, O_RDWR), f = open(b, O_RDWR);
        r = fd < 0 || f < 0 ? -errno : result(ioctl(fd, 0x4C00, f));
        if (f >= 0) close(f);
        if (fd >= 0) close(fd);
    } else if (!strcmp(cmd, "unloop")) {
        int fd = open(a, O_RDWR);
        r = fd < 0 ? -errno : result(ioctl(fd, 0x4C01, 0));
        if (fd >= 0) close(fd);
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
            r = n < 0 ? -errno : 0;
            close(fd);
        }
    } else if (!strcmp(cmd, "walk")) {
        r = (int)walk(a);
    } else if (!strcmp(cmd, "peek")) {
        /* count bytes at offset, in hexadecimal. */
        int fd = open(a, O_RDONLY), n = -1;
        /* The cap keeps the text at 2 * 512 characters and a null, within the 1100-byte buffer
           below. */
        long count = atol(c) > 512 ? 512 : atol(c);
        if (fd >= 0 && lseek(fd, atol(b), SEEK_SET) >= 0) n = read(fd, data, count);
        r = fd < 0 || n < 0 ? -errno : n;
        if (fd >= 0) close(fd);
        if (n >= 0) {
            char hex[1100];
            for (int k = 0; k < n; k++) snprintf(hex + 2 * k, 3, "%02x", data[k]);
            /* Needed for a read of 0 bytes, where the loop wrote nothing. */
            hex[2 * n] = 0;
            printf("fat: peek %s %s %s = %s\n", a, b, c, hex);
            return;
        }
    } else if (!strcmp(cmd, "poke")) {
        /* Hexadecimal bytes written at offset, in one pwrite: no seek, which a file may refuse
           at or past its end. */
        int fd = open(a, O_WRONLY), n = (int)strlen(c) / 2;
        for (int k = 0; k < n; k++) {
            char two[3] = {c[2 * k], c[2 * k + 1], 0};
            data[k] = (unsigned char)strtoul(two, 0, 16);
        }
        r = fd < 0 ? -errno : result(syscall(SYS_pwrite, fd, data, n, 0, 0, atol(b)));
        /* A close error counts only if the write went well, so that the first error is the one
           reported. */
        if (fd >= 0 && close(fd) < 0 && r >= 0) r = -errno;
    } else if (!strcmp(cmd, "exists")) {
        struct stat st;
        r = result(lstat(a, &st));
    } else {
        printf("fat: unknown command %s\n", cmd);
        return;
    }
    /* Arguments appear decoded, each with a leading space only if it isn't empty, so a "-"
       vanishes from the line. */
    printf("fat: %s %s%s%s%s%s%s%s -> %d\n", cmd, a, *b ? " " : "", b, *c ? " " : "", c, *d ? " " : "", d, r);
}

int main(int argc, char** argv) {
    const char* name = argc > 0 ? strrchr(argv[0], '/') : 0;
    name = name ? name + 1 : argc > 0 ? argv[0] : "fat-peer";
    /* For "/test/affs-peer" the name is "affs-peer", the dash is at 4, and the script becomes
       /test/affs-script. */
    const char* dash = strchr(name, '-');
    if (dash && dash - name < (int)sizeof tag) {
        memcpy(tag, name, dash - name);
        tag[dash - name] = 0;
    }
    char script_path[64];
    snprintf(script_path, sizeof script_path, "/test/%s-script", tag);
    /* Kernel messages would interleave with these lines on the console: they are held back
       (console level to the minimum) and shown whole at the end. */
    syscall(SYS_syslog, 6, 0, 0);
    /* Clearing the log here means the read at the end returns only messages logged since. */
    syscall(SYS_syslog, 5, 0, 0);
    int fd = open(script_path, O_RDONLY);
    if (fd < 0) {
        printf("fat: no script\n");
        return 1;
    }
    int n = read(fd, script, sizeof script - 1);
    close(fd);
    script[n > 0 ? n : 0] = 0;
    for (char* line = script; line && *line;) {
        char* next = strchr(line, '\n');
        /* The next line has to be found before run, which puts nulls into this one. */
        if (next) *next++ = 0;
        run(line);
        line = next;
    }
    static char klog[65536];
    int k = syscall(SYS_syslog, 3, klog, sizeof klog - 1);
    klog[k > 0 ? k : 0] = 0;
    printf("fat: kernel messages\n");
    /* Line by line, without the level prefix. */
    for (char* line = klog; line < klog + k && *line;) {
        char* end = strchr(line, '\n');
        if (end) *end = 0;
        /* Turns "<6>text" into "text"; the level must be a single character. */
        if (line[0] == '<' && line[1] && line[2] == '>') line += 3;
        printf("%s\n", line);
        if (!end) break;
        line = end + 1;
    }
    syscall(SYS_syslog, 7, 0, 0);
    printf("fat: done\n");
    return 0;
}
