/* What the script-driven peer programs share: one console write a line, the hash the hosts
   compare, the words of a script line, and the loop that runs the script with the kernel's
   messages held back and shown whole at the end. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* One write a line, so that kernel messages never land inside one. */
static void say(const char* fmt, ...) {
    char line[4200];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > (int)sizeof line - 1) n = sizeof line - 1;
    write(1, line, n);
}

static unsigned fnv(const unsigned char* p, long n, unsigned h) {
    for (long i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    return h;
}

static int result(long r) { return r < 0 ? -errno : (int)r; }

static char* word(char** p) {
    while (**p == ' ') (*p)++;
    if (!**p) return "";
    char* w = *p;
    while (**p && **p != ' ') (*p)++;
    if (**p) *(*p)++ = 0;
    return w;
}

/* "-" stands for an empty option string, "%HH" for any byte. */
static char* unescape(char* w) {
    if (!*w || !strcmp(w, "-")) return "";
    char* o = w;
    for (char* i = w; *i; i++) {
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

/* The names of a directory but "." and "..", each ended by a 0 byte, into names (room bytes):
   the bytes used; *error is the listing's error, 0 or -errno. Names first, so that a walk may
   look at each entry while no listing is open. */
static int dir_names(int fd, char* names, int room, int* error) {
    static char buf[4096];
    int used = 0, n;
    while ((n = getdents64(fd, buf, sizeof buf)) > 0) {
        for (int at = 0; at < n;) {
            struct dirent64* d = (struct dirent64*)(buf + at);
            at += d->d_reclen;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..")) continue;
            int len = strlen(d->d_name) + 1;
            if (used + len < room) {
                memcpy(names + used, d->d_name, len);
                used += len;
            }
        }
    }
    *error = n < 0 ? -errno : 0;
    return used;
}

/* A whole image file onto a block device. */
static int copy_to_device(const char* from, const char* device) {
    static unsigned char chunk[65536];
    int in = open(from, O_RDONLY), out = open(device, O_WRONLY);
    long n = 0;
    int r = in < 0 || out < 0 ? -errno : 0;
    while (!r && (n = read(in, chunk, sizeof chunk)) > 0)
        if (write(out, chunk, n) != n) r = -errno;
    if (in >= 0) close(in);
    if (out >= 0 && close(out) < 0) r = -errno;
    return r;
}

/* Binds a loop device to a file opened with flags, or (file null) unbinds it. */
static int loop_bind(const char* device, const char* file, int flags) {
    int fd = open(device, O_RDWR), f = file ? open(file, flags) : 0;
    int r = fd < 0 || f < 0 ? -errno : result(ioctl(fd, file ? 0x4C00 : 0x4C01, file ? f : 0));
    if (file && f >= 0) close(f);
    if (fd >= 0) close(fd);
    return r;
}

/* Runs each line of the script at path; then "NAME: kernel messages", the kernel's messages
   line by line after kmsg_prefix without their level, and "NAME: done". */
static int script_main(const char* path, const char* name, const char* kmsg_prefix, void (*run)(char*)) {
    static char script[65536];
    static char klog[65536];
    syscall(SYS_syslog, 6, 0, 0);
    syscall(SYS_syslog, 5, 0, 0);
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        say("%s: no script\n", name);
        return 1;
    }
    int n = read(fd, script, sizeof script - 1);
    close(fd);
    script[n > 0 ? n : 0] = 0;
    for (char* line = script; line && *line;) {
        char* next = strchr(line, '\n');
        if (next) *next++ = 0;
        run(line);
        line = next;
    }
    int k = syscall(SYS_syslog, 3, klog, sizeof klog - 1);
    klog[k > 0 ? k : 0] = 0;
    say("%s: kernel messages\n", name);
    for (char* line = klog; line < klog + k && *line;) {
        char* end = strchr(line, '\n');
        if (end) *end = 0;
        if (line[0] == '<' && line[1] && line[2] == '>') line += 3;
        say("%s%s\n", kmsg_prefix, line);
        if (!end) break;
        line = end + 1;
    }
    syscall(SYS_syslog, 7, 0, 0);
    say("%s: done\n", name);
    return 0;
}
