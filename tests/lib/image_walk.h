/* The guest half of the image peers: runs the script /test/FS_NAME-script (one command a
   line) against images the host made with its own tools, printing one "FS_NAME: " line per
   finding so that the host can compare what the kernel lists and reads with the tree the image
   was made from. The including program defines FS_NAME. */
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

/* One write a line, so that kernel messages never land inside one. */
static void say(const char* fmt, ...) {
    char line[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    /* vsnprintf returns the length the full text would have had: a 5000-byte line gives 5000, but
       only 4095 bytes of it are in the buffer. */
    if (n > (int)sizeof line - 1) n = sizeof line - 1;
    write(1, line, n);
}

/* SYS_statfs fills this record directly, so the order and width of the fields must match the
   kernel's: sixteen 4-byte words. */
struct peer_statfs {
    unsigned type, bsize, blocks, bfree, bavail, files, ffree, fsid[2], namelen, spare[6];
};

static char script[16384];
/* Shared by file_detail, write_pattern, slurp and the readat command. Each is done with its
   contents before another uses it, so nothing may be kept here across a call. */
static unsigned char data[65536];

/* FNV-1a over n bytes, going on from h, so a file hashed piece by piece gives the same value as
   one hashed whole. An empty file keeps the starting value and shows as 811c9dc5/0. */
static unsigned fnv(const unsigned char* p, long n, unsigned h) {
    for (long i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    return h;
}

/* The whole file read in odd-sized pieces: hash and length, or the error that stopped it. */
static void file_detail(const char* path, char* out, int size_of_out, int whole) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        snprintf(out, size_of_out, "open=%d", -errno);
        return;
    }
    unsigned h = 2166136261u;
    long total = 0, n;
    /* A walk leaves files past 32 MB, sparse fixtures, to readat. */
    long size = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    /* Exactly 32 MB is still read; one byte more gives "large/" and the size. The cat command
       passes whole and hashes any size. */
    if (!whole && size > (32L << 20)) {
        snprintf(out, size_of_out, "large/%ld", size);
        close(fd);
        return;
    }
    /* Pieces of 3000 bytes fall across page and block boundaries: the second covers 3000 to 5999
       and so crosses 4096. */
    while ((n = read(fd, data, 3000)) > 0) {
        h = fnv(data, n, h);
        total += n;
    }
    /* A failed read drops the partial hash and reports only the error. The text is made before
       close, which could change errno. */
    if (n < 0) snprintf(out, size_of_out, "read=%d", -errno);
    else snprintf(out, size_of_out, "%08x/%ld", h, total);
    close(fd);
}

/* Every entry under dir as the listing gives it, then as lstat sees it. */
static void walk(const char* dir, const char* rel) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        say(FS_NAME ": opendir %s -> %d\n", rel, -errno);
        return;
    }
    /* One buffer serves all levels of the recursion, so the names are copied out and the directory
       closed before any descent. */
    static char buf[8192];
    /* Each level has its own row of names, since the parent is still going through its list while
       the child fills another. */
    static char names_store[8][512][256];
    static int depth;
    char (*names)[256] = names_store[depth < 8 ? depth : 7];
    int count = 0, n;
    while ((n = getdents64(fd, buf, sizeof buf)) > 0) {
        for (int at = 0; at < n;) {
            struct dirent64* e = (struct dirent64*)(buf + at);
            say(FS_NAME ": dirent %s/%s|%llu|%u\n", rel, e->d_name, e->d_ino, e->d_type);
            /* "." and ".." are printed as listed but not kept, or the walk would descend into
               itself. Past 512 names an entry still gets its dirent line but no entry line. */
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && count < 512)
                snprintf(names[count++], sizeof names[0], "%s", e->d_name);
            at += e->d_reclen;
        }
    }
    if (n < 0) say(FS_NAME ": getdents %s -> %d\n", rel, -errno);
    close(fd);
    for (int k = 0; k < count; k++) {
        /* The "-" stays for directories, fifos and sockets, which have no detail to show. */
        char path[1024], sub[1024], detail[1100] = "-";
        snprintf(path, sizeof path, "%s/%s", dir, names[k]);
        snprintf(sub, sizeof sub, "%s/%s", rel, names[k]);
        struct stat st;
        if (lstat(path, &st) < 0) {
            say(FS_NAME ": lstat %s -> %d\n", sub, -errno);
            continue;
        }
        if (S_ISREG(st.st_mode)) file_detail(path, detail, sizeof detail, 0);
        else if (S_ISLNK(st.st_mode)) {
            /* readlink adds no terminating zero; the byte held back here leaves room for the one
               set at detail[l]. */
            int l = readlink(path, detail, sizeof detail - 1);
            if (l < 0) snprintf(detail, sizeof detail, "readlink=%d", -errno);
            else detail[l] = 0;
        } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            snprintf(detail, sizeof detail, "%x", (unsigned)st.st_rdev);
        /* A directory's size is printed as 0, so the size it takes in the image does not enter the
           comparison. */
        say(FS_NAME ": entry %s|%o|%ld|%lu|%s\n", sub, (unsigned)st.st_mode,
            S_ISDIR(st.st_mode) ? 0L : (long)st.st_size, (unsigned long)st.st_ino, detail);
        say(FS_NAME ": owner %s|%u|%u\n", sub, (unsigned)st.st_uid, (unsigned)st.st_gid);
        /* depth is 0 at the top and at most 7, the last row of names_store. A directory found at
           depth 7 gets its entry line but is not opened. */
        if (S_ISDIR(st.st_mode) && depth < 7) {
            depth++;
            walk(path, sub);
            depth--;
        }
    }
}

/* The last page of a file through a mapping: what lies past the end of the data. */
static void tail_page(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        say(FS_NAME ": tail %s -> %d\n", path, -errno);
        return;
    }
    long size = lseek(fd, 0, SEEK_END);
    /* A mapping must start on a page boundary. For 5000 bytes last is 4096; for 8192 it is also
       4096, since size - 1 keeps a full last page from giving the page after it. */
    long last = size ? (size - 1) & ~4095L : 0;
    unsigned char* p = mmap(0, 4096, PROT_READ, MAP_PRIVATE, fd, last);
    if (p == MAP_FAILED) {
        say(FS_NAME ": tail %s -> %d\n", path, -errno);
        close(fd);
        return;
    }
    int nonzero = 0;
    /* With 5000 bytes the data ends at 904 within the page, and bytes 904 to 4095 are counted when
       not zero. A page filled up properly gives nonzero=0; a file of 8192 bytes has nothing to
       check. */
    for (long i = size - last; i < 4096; i++) nonzero += p[i] != 0;
    say(FS_NAME ": tail %s nonzero=%d\n", path, nonzero);
    munmap(p, 4096);
    close(fd);
}

/* The byte at i of pattern salt, as the host makes it. */
static unsigned char pattern_byte(long i, int salt) { return (unsigned char)(i * 7 + salt * 13 + (i >> 9)); }

/* Writes size bytes of pattern salt at offset into path, created when missing. */
static int write_pattern(const char* path, long size, int salt, long offset) {
    /* There is no O_TRUNC: bytes outside the written range stay as they were, and an offset past
       the end leaves a hole before the data. */
    int fd = open(path, O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return -errno;
    int r = 0;
    if (lseek(fd, offset, SEEK_SET) < 0) r = -errno;
    for (long done = 0; !r && done < size;) {
        long n = size - done < (long)sizeof data ? size - done : (long)sizeof data;
        /* The pattern counts from the start of this write, not of the file, so the first byte at
           any offset is salt * 13. The i >> 9 term keeps 512-byte blocks apart: with salt 1, byte
           0 is 13 and byte 512 is 14. */
        for (long i = 0; i < n; i++) data[i] = pattern_byte(done + i, salt);
        /* After a short write the next round rebuilds the buffer from done, so the pattern goes on
           without a gap. */
        long w = write(fd, data, n);
        if (w < 0) r = -errno;
        else done += w;
    }
    /* An error that shows up only at close counts too, but does not replace an earlier one. */
    if (close(fd) < 0 && !r) r = -errno;
    return r;
}

/* count hard links of path named path.K in its directory, until one is refused: the number
   made and the error that stopped them. */
static void link_many(const char* path, int count) {
    /* The names run from path.0 upwards. If the third link is refused with EMLINK the line says
       made=2 stop=-31; stop=0 means all were made. */
    char name[1100];
    int k = 0, r = 0;
    for (; k < count; k++) {
        snprintf(name, sizeof name, "%s.%d", path, k);
        if (link(path, name) < 0) {
            r = -errno;
            break;
        }
    }
    say(FS_NAME ": links %s made=%d stop=%d\n", path, k, r);
}

/* Every file under dir read and dropped: the bytes read, or the first error. */
static long slurp(const char* dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -errno;
    char buf[4096];  /* each level its own: the descent reads directories too */
    long total = 0;
    int n;
    while (total >= 0 && (n = getdents64(fd, buf, sizeof buf)) > 0) {
        for (int at = 0; at < n && total >= 0;) {
            struct dirent64* e = (struct dirent64*)(buf + at);
            /* Stepping on before the tests matters: the continue statements below would otherwise
               meet the same entry forever. */
            at += e->d_reclen;
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            char path[1024];
            snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
            struct stat st;
            if (lstat(path, &st) < 0) return -errno;
            if (S_ISDIR(st.st_mode)) {
                long sub = slurp(path);
                /* An error from below replaces the sum, and the negative total then ends both
                   loops. */
                total = sub < 0 ? sub : total + sub;
                continue;
            }
            if (!S_ISREG(st.st_mode)) continue;
            int f = open(path, O_RDONLY);
            if (f < 0) return -errno;
            long r;
            while ((r = read(f, data, sizeof data)) > 0) total += r;
            if (r < 0) total = -errno;
            close(f);
        }
    }
    close(fd);
    return total;
}

/* Runs one script line. A command with findings of its own prints them and returns; the others
   leave 0 or minus errno in r for the shared last line, such as "mkdir /mnt/d -> -30" on a
   read-only volume. */
static void run(char* line) {
    char copy[1100], *arg[8] = {0};
    /* The split puts zeros into the copy, so line is still whole for the final message. Each
       single space separates: two in a row give an empty argument, and anything after the eighth
       is dropped. */
    snprintf(copy, sizeof copy, "%s", line);
    int argc = 0;
    for (char* t = copy; *t && argc < 8;) {
        arg[argc++] = t;
        char* sp = strchr(t, ' ');
        if (!sp) break;
        *sp = 0;
        t = sp + 1;
    }
    if (!argc) return;
    char *cmd = arg[0], *a = arg[1] ? arg[1] : "", *b = arg[2] ? arg[2] : "";
    int r = 0;
    /* Only the two mount commands use this; the third argument names another file system type than
       FS_NAME. */
    const char* type = arg[3] ? arg[3] : FS_NAME;
    if (!strcmp(cmd, "mount")) r = mount(a, b, type, MS_RDONLY, 0) < 0 ? -errno : 0;
    else if (!strcmp(cmd, "mount-rw")) r = mount(a, b, type, 0, 0) < 0 ? -errno : 0;
    else if (!strcmp(cmd, "slurp")) {
        long n = slurp(a);
        say(FS_NAME ": slurp %s %ld\n", a, n);
        return;
    } else if (!strcmp(cmd, "writemany")) {
        /* b files of arg[3] bytes each in directory a. */
        char path[1100];
        for (int k = 0; !r && k < atoi(b); k++) {
            snprintf(path, sizeof path, "%s/f%d", a, k);
            /* The file's number is its salt, so files differ in content and one read in place of
               another shows up. The first error ends the loop and is what gets reported. */
            r = write_pattern(path, arg[3] ? atol(arg[3]) : 0, k, 0);
        }
    }
    else if (!strcmp(cmd, "umount")) r = umount2(a, 0) < 0 ? -errno : 0;
    else if (!strcmp(cmd, "walk")) {
        walk(a, a);
        say(FS_NAME ": walked %s\n", a);
        return;
    } else if (!strcmp(cmd, "cat")) {
        char detail[1100];
        file_detail(a, detail, sizeof detail, 1);
        say(FS_NAME ": cat %s %s\n", a, detail);
        return;
    } else if (!strcmp(cmd, "tail")) {
        tail_page(a);
        return;
    } else if (!strcmp(cmd, "stat")) {
        struct stat st;
        /* On success the result is the mode itself, in decimal: a plain file with 0644 shows as
           33188. */
        r = lstat(a, &st) < 0 ? -errno : (int)(st.st_mode & 0xffff);
    } else if (!strcmp(cmd, "write")) {
        r = write_pattern(a, atol(b), arg[3] ? atoi(arg[3]) : 0, arg[4] ? atol(arg[4]) : 0);
    } else if (!strcmp(cmd, "readat")) {
        /* Hash and length of up to arg[3] bytes at offset b, or the error. */
        int fd = open(a, O_RDONLY);
        long want = arg[3] ? atol(arg[3]) : 0, got = 0, n = 0;
        unsigned h = 2166136261u;
        if (fd < 0) r = -errno;
        else if (lseek(fd, atol(b), SEEK_SET) < 0) r = -errno;
        /* Stops at want bytes or at the end of the file, whichever comes first: 5000 wanted means
           reads of 3000 and 2000. The got in the answer tells a short file from a full read. */
        while (fd >= 0 && !r && got < want && (n = read(fd, data, want - got < 3000 ? want - got : 3000)) > 0) {
            h = fnv(data, n, h);
            got += n;
        }
        if (n < 0 && !r) r = -errno;
        if (fd >= 0) close(fd);
        if (!r) {
            say(FS_NAME ": readat %s %s %08x/%ld\n", a, b, h, got);
            return;
        }
    } else if (!strcmp(cmd, "chown")) {
        r = chown(a, (uid_t)atoi(b), (gid_t)atoi(arg[3] ? arg[3] : "0")) < 0 ? -errno : 0;
    } else if (!strcmp(cmd, "truncate")) {
        r = truncate(a, atol(b)) < 0 ? -errno : 0;
    } else if (!strcmp(cmd, "link")) {
        r = link(a, b) < 0 ? -errno : 0;
    } else if (!strcmp(cmd, "links")) {
        link_many(a, atoi(b));
        return;
    } else if (!strcmp(cmd, "rename")) {
        r = rename(a, b) < 0 ? -errno : 0;
    } else if (!strcmp(cmd, "mkdir")) {
        r = mkdir(a, 0755) < 0 ? -errno : 0;
    } else if (!strcmp(cmd, "rmdir")) {
        r = rmdir(a) < 0 ? -errno : 0;
    } else if (!strcmp(cmd, "unlink")) {
        r = unlink(a) < 0 ? -errno : 0;
    } else if (!strcmp(cmd, "symlink")) {
        /* A target of b letters. */
        static char target[4200];
        /* At most 4199 letters, which still allows a target longer than the 4096 of PATH_MAX, so
           that the refusal can be tried. */
        int n = atoi(b) < (int)sizeof target - 1 ? atoi(b) : (int)sizeof target - 1;
        memset(target, 'l', n);
        target[n] = 0;
        r = symlink(target, a) < 0 ? -errno : 0;
    } else if (!strcmp(cmd, "mknod")) {
        /* The major number goes above the low eight bits: "8 1" gives 0x801. Any kind not starting
           with b makes a character device. */
        unsigned dev = (unsigned)(atoi(arg[3] ? arg[3] : "0") << 8 | atoi(arg[4] ? arg[4] : "0"));
        r = mknod(a, (b[0] == 'b' ? S_IFBLK : S_IFCHR) | 0600, dev) < 0 ? -errno : 0;
    } else if (!strcmp(cmd, "info")) {
        struct stat st;
        if (lstat(a, &st) < 0) r = -errno;
        else {
            say(FS_NAME ": info %s mode=%o nlink=%u size=%ld uid=%u gid=%u\n", a, (unsigned)st.st_mode,
                (unsigned)st.st_nlink, (long)st.st_size, (unsigned)st.st_uid, (unsigned)st.st_gid);
            return;
        }
    } else if (!strcmp(cmd, "sync")) {
        sync();
        return;
    } else if (!strcmp(cmd, "remount")) {
        /* Without "ro" as the third argument the volume is remounted writable. */
        r = mount(a, b, FS_NAME, MS_REMOUNT | (arg[3] && !strcmp(arg[3], "ro") ? MS_RDONLY : 0), 0) < 0 ? -errno : 0;
    } else if (!strcmp(cmd, "create")) {
        /* An existing file also succeeds and keeps its contents. */
        int fd = open(a, O_WRONLY | O_CREAT, 0644);
        r = fd < 0 ? -errno : 0;
        if (fd >= 0) close(fd);
    } else if (!strcmp(cmd, "seekdir")) {
        /* A listing from position b of directory a: the first entry's name, or the error. */
        int fd = open(a, O_RDONLY | O_DIRECTORY);
        static char buf[4096];
        r = fd < 0 ? -errno : 0;
        if (fd >= 0 && lseek(fd, atol(b), SEEK_SET) < 0) r = -errno;
        if (fd >= 0 && !r) {
            /* A position at the end of the directory gives 0 and no "first=" line, only the shared
               result line; an entry found gives both. */
            int n = getdents64(fd, buf, sizeof buf);
            if (n < 0) r = -errno;
            else if (n > 0) say(FS_NAME ": seekdir %s %s first=%s\n", a, b, ((struct dirent64*)buf)->d_name);
        }
        if (fd >= 0) close(fd);
    } else if (!strcmp(cmd, "statfs")) {
        struct peer_statfs s;
        if (syscall(SYS_statfs, a, &s) < 0) r = -errno;
        else {
            say(FS_NAME ": statfs %s type=%x bsize=%u blocks=%u bfree=%u bavail=%u files=%u ffree=%u namelen=%u\n",
                a, s.type, s.bsize, s.blocks, s.bfree, s.bavail, s.files, s.ffree, s.namelen);
            return;
        }
    } else {
        say(FS_NAME ": unknown command %s\n", cmd);
        return;
    }
    say(FS_NAME ": %s -> %d\n", line, r);
}

int main(void) {
    /* Kernel messages are held back and shown whole at the end. */
    syscall(SYS_syslog, 6, 0, 0);
    /* Empties what the log read at the end will return, so that it holds only messages from this
       run. */
    syscall(SYS_syslog, 5, 0, 0);
    int fd = open("/test/" FS_NAME "-script", O_RDONLY);
    if (fd < 0) {
        say(FS_NAME ": no script\n");
        return 1;
    }
    /* One read, of at most 16383 bytes; the last byte is kept for the zero that ends the script. */
    int n = read(fd, script, sizeof script - 1);
    close(fd);
    script[n > 0 ? n : 0] = 0;
    for (char* line = script; line && *line;) {
        char* next = strchr(line, '\n');
        /* The line must end here before run, which prints it as a string. A last line without a
           newline leaves next null and ends the loop; an empty line does nothing. */
        if (next) *next++ = 0;
        run(line);
        line = next;
    }
    static char klog[32768];
    int k = syscall(SYS_syslog, 3, klog, sizeof klog - 1);
    klog[k > 0 ? k : 0] = 0;
    say(FS_NAME ": kernel messages\n");
    for (char* line = klog; line < klog + k && *line;) {
        char* end = strchr(line, '\n');
        if (end) *end = 0;
        /* Drops the level mark, so "<6>text" is printed as "text". */
        if (line[0] == '<' && line[1] && line[2] == '>') line += 3;
        say("klog: %s\n", line);
        if (!end) break;
        line = end + 1;
    }
    /* Console messages come back on only after the log is printed, so none falls between its
       lines. */
    syscall(SYS_syslog, 7, 0, 0);
    say(FS_NAME ": done\n");
    return 0;
}
