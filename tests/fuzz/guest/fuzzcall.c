/* Random system calls from a seed: batches of calls with hostile arguments, each batch in a
   forked child (root and an unprivileged user in turn) under a watchdog. The kernel must stay
   up; its log must show no oops, no BUG and no panic. A batch after which the log shows one is
   replayed with shorter prefixes and the shortest that still fails is printed with its seed.

   Environment (from the kernel command line): fuzz_seed=N (or the file /test/fuzz.seed),
   fuzz_calls=N the budget, fuzz_batch=N calls per batch. Bad values end the run with status 2. */
#include <errno.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#define PAGE 4096
#define MAX_BATCH 512
#define WATCHDOG_SECONDS 4
#define USER_ID 1000

/* Argument kinds: F descriptor, P pointer, A address in the scratch area, S size or count,
   X flags, N path, G signal, D process id, U user or group id, W any word. */
struct call {
    int nr;
    const char* name;
    const char* type;
};

static const struct call all_calls[] = {
#define SYSCALL(slot, name, routine, type) {slot, #name, #type},
#define NOT_YET(slot, name)
#include <asm/syscall_list.h>
};
#define CALLS (int)(sizeof all_calls / sizeof all_calls[0])

/* Calls left out, because they would end or escape the run rather than test the kernel:
   exit ends the batch, fork, vfork and clone multiply it, execve replaces it, reboot stops
   the machine, vhangup hangs up the console the heartbeat goes to, pivot_root moves the root
   of every process. syslog is limited to reading (a root batch could silence the console that
   shows an oops), init_module runs only unprivileged (root may load any code into the kernel),
   mknod makes no device nodes for root (root may write any memory through one), sendfile
   sends at most 64 KB into a regular file (see restrain), and process ids never name init,
   the run's parent or every process. */
static int skipped(int nr) {
    return nr == SYS_exit || nr == SYS_fork || nr == SYS_vfork || nr == SYS_clone ||
           nr == SYS_execve || nr == SYS_reboot || nr == SYS_vhangup || nr == SYS_pivot_root;
}

struct slot {
    int nr;
    const char* name;
    char kinds[8];
};
static struct slot table[CALLS];
static int table_size;

static int has_word(const char* param, const char* word) {
    size_t n = strlen(word);
    for (const char* p = param; (p = strstr(p, word)); p++) {
        char before = p == param ? ' ' : p[-1], after = p[n];
        if ((before == ' ' || before == '*' || before == '_') &&
            (after == 0 || after == ' ' || after == '_' || after == ',' || after == ')'))
            return 1;
    }
    return 0;
}

/* One parameter of a signature, e.g. "const char* path": its kind. */
static char kind_of(const char* param) {
    static const char* paths[] = {"path", "old_path", "new_path", "dev_name", "dir_name",
                                  "library", "text", "new_root", "put_old", 0};
    static const char* sizes[] = {"count", "size", "length", "len", "nfds", 0};
    static const char* flags[] = {"flags", "mode", "cmd", "option", "options", "which", "origin",
                                  "advice", "personality", "func", "resource", "policy", "type",
                                  "how", "prot", "request", 0};
    int pointer = strchr(param, '*') != 0;
    if (has_word(param, "fd") || strstr(param, "_fd")) return 'F';
    for (int i = 0; paths[i]; i++)
        if (has_word(param, paths[i]) && pointer) return 'N';
    if (has_word(param, "name") && pointer) return 'N';
    if (pointer) return 'P';
    for (int i = 0; sizes[i]; i++)
        if (has_word(param, sizes[i])) return 'S';
    for (int i = 0; flags[i]; i++)
        if (has_word(param, flags[i])) return 'X';
    if (has_word(param, "pid") || has_word(param, "who") || has_word(param, "pgid")) return 'D';
    if (strstr(param, "uid") || strstr(param, "gid")) return 'U';
    if (has_word(param, "start") || has_word(param, "address")) return 'A';
    if (has_word(param, "sig")) return 'G';
    return 'W';
}

static void build_table(void) {
    for (int i = 0; i < CALLS; i++) {
        const struct call* c = &all_calls[i];
        if (skipped(c->nr)) continue;
        struct slot* s = &table[table_size++];
        s->nr = c->nr;
        s->name = c->name;
        s->kinds[0] = 0;
        const char* p = strchr(c->type, '(');
        if (!p || p[1] == ')') continue;
        int n = 0;
        for (p++; *p && n < 6;) {
            char param[80];
            size_t len = strcspn(p, ",)");
            if (len >= sizeof param) len = sizeof param - 1;
            memcpy(param, p, len);
            param[len] = 0;
            s->kinds[n++] = kind_of(param);
            p += len;
            if (*p == ',') p++;
            while (*p == ' ') p++;
            if (*p == ')') break;
        }
        s->kinds[n] = 0;
    }
}

/* The generator: a seeded 64-bit mix, the same sequence for the same seed. */
static unsigned long long rng;
static unsigned long long next64(void) {
    unsigned long long z = (rng += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}
static unsigned pick(unsigned n) { return (unsigned)(next64() % n); }

/* What a batch shares with the parent: counters, the covered shapes, the calls it made. */
struct shared {
    unsigned long calls_made;
    unsigned long calls_total;
    int in_call;
    int devices_open; /* of the last device batch, as it began */
    unsigned long log[MAX_BATCH][7];
    unsigned char shapes[1 << 13];
};
static struct shared* shared;

/* The batch's world: its descriptors and memory. */
static int fd_file, fd_dir, fd_pipe_r, fd_pipe_w, fd_null, fd_ro;
static unsigned char* scratch;   /* four pages read-write, then one read-only, then a hole */
static char* long_name;
static char* long_path;
static int as_root;

/* The device mode (fuzz_devices=1): descriptors on every device node the boot has, and calls
   aimed at them. Root may write the boot's scratch disks, which are throwaway images; the root
   RAM disk has no node here. The console is opened only for queries: a batch that changed its
   settings or wrote to it would hide the heartbeat and the oopses from the watcher. */
struct ioctl_command {
    unsigned cmd;
    const char* name;
};
static const struct ioctl_command ioctl_commands[] = {
#include "fuzz_ioctls.h"
};
#define IOCTLS (int)(sizeof ioctl_commands / sizeof ioctl_commands[0])

struct device {
    const char* path;
    char kind; /* b block, t tty, c other character device, C the console */
};
static const struct device devices[] = {
    {"/dev/hda", 'b'}, {"/dev/hda1", 'b'}, {"/dev/hdb", 'b'}, {"/dev/hdc", 'b'},
    {"/dev/fd0", 'b'}, {"/dev/fd1", 'b'}, {"/dev/loop0", 'b'}, {"/dev/loop1", 'b'},
    {"/dev/ttyS0", 'C'}, {"/dev/console", 'C'}, {"/dev/cua0", 't'}, {"/dev/ttyS1", 't'},
    {"/dev/ttyS2", 't'}, {"/dev/cua1", 't'}, {"/dev/ttyY0", 't'}, {"/dev/ttyY1", 't'},
    {"/dev/cuy0", 't'}, {"/dev/ptmx", 't'}, {"/dev/ptyp0", 't'}, {"/dev/ttyp0", 't'},
    {"/dev/ptyp1", 't'}, {"/dev/tty", 't'}, {"/dev/tty0", 't'}, {"/dev/tty1", 't'},
    {"/dev/tty2", 't'}, {"/dev/vcs1", 'c'}, {"/dev/vcsa1", 'c'}, {"/dev/dsp", 'c'},
    {"/dev/mixer", 'c'}, {"/dev/audio", 'c'}, {"/dev/rawctl", 'c'}, {"/dev/raw1", 'c'},
    {"/dev/rtc", 'c'}, {"/dev/random", 'c'}, {"/dev/urandom", 'c'}, {"/dev/zero", 'c'},
};
#define DEVICES (int)(sizeof devices / sizeof devices[0])
/* Out of reach of the descriptor generator's numbers: the console's descriptors sit here. */
#define DEVICE_FD_BASE 160

static int device_mode;
static int device_fd[DEVICES];
static unsigned long last_map, last_map_size;

static unsigned long gen_fd(int* shape) {
    static const unsigned long far[] = {1023, 1024, 0x7fffffff, 0xffffffff, 256, 65536};
    switch (*shape = pick(4)) {
    case 0: {
        /* In the device mode half of these are the devices', never the console's. */
        if (device_mode && pick(2)) {
            int i = (int)pick(DEVICES);
            while (devices[i].kind == 'C') i = (int)pick(DEVICES);
            *shape = 4 + i;
            return (unsigned long)device_fd[i];
        }
        int open_fds[] = {fd_file, fd_dir, fd_pipe_r, fd_pipe_w, fd_null, fd_ro};
        return (unsigned long)open_fds[pick(6)];
    }
    case 1: return 9 + pick(20);   /* closed */
    case 2: return far[pick(6)];
    default: return pick(3);       /* the standard ones, on /dev/null */
    }
}

static unsigned long gen_pointer(int* shape) {
    switch (*shape = pick(8)) {
    case 0: return (unsigned long)(scratch + pick(4 * PAGE - 64));
    case 1: return (unsigned long)scratch;
    case 2: return (unsigned long)(scratch + 4 * PAGE + pick(PAGE)); /* read-only */
    case 3: return (unsigned long)(scratch + 5 * PAGE + pick(PAGE)); /* unmapped */
    case 4: return (unsigned long)(scratch + 4 * PAGE - 1 - pick(16)); /* across into read-only */
    case 5: return (unsigned long)(scratch + 5 * PAGE - 1 - pick(16)); /* across into the hole */
    case 6: {
        static const unsigned long kernel[] = {0xc0000000, 0xc0001000, 0xfffff000, 0xfffffffc,
                                               0x80000000, 0x7ffffffc};
        return kernel[pick(6)];
    }
    default: return pick(2) ? 0 : (unsigned long)&gen_pointer; /* null, or text */
    }
}

static unsigned long gen_address(int* shape) {
    if (pick(4) == 0) return gen_pointer(shape);
    *shape = 0;
    return ((unsigned long)scratch & ~(unsigned long)(PAGE - 1)) + pick(6) * PAGE + (pick(8) ? 0 : pick(PAGE));
}

static unsigned long gen_size(int* shape) {
    static const unsigned long sizes[] = {0, 1, PAGE, 0x7fffffff, 0xffffffff, 2, PAGE - 1,
                                          PAGE + 1, 64, 0x80000000, 3 * PAGE};
    *shape = pick(11);
    return sizes[*shape];
}

static unsigned long gen_flags(int* shape) {
    switch (*shape = pick(5)) {
    case 0: return 0;
    case 1: return 0xffffffff;
    case 2: return 1ul << pick(32);
    case 3: return pick(16);
    default: return (unsigned long)next64();
    }
}

static const char* paths[] = {
    "f", "d", "d/g", "d/../f", "loop", "ln", "p", "missing", "/", ".", "..", "../..",
    "/proc/self/status", "/proc/meminfo", "", "n0", "n1", "d/n2", "loop/x", "ln/x", "d//g/",
    "./d/./g", "dir/link", "/proc/self/fd/3",
};

static unsigned long gen_path(int* shape) {
    switch (*shape = pick(7)) {
    case 0: case 1: case 2: return (unsigned long)paths[pick(sizeof paths / sizeof paths[0])];
    case 3: return (unsigned long)long_name;
    case 4: return (unsigned long)long_path;
    case 5: return (unsigned long)(scratch + 5 * PAGE - 3); /* no end before the hole */
    default: { int s; return gen_pointer(&s); }
    }
}

static unsigned long gen_signal(int* shape) {
    static const long sigs[] = {0, SIGUSR1, SIGUSR2, SIGALRM, SIGKILL, SIGSTOP, SIGCONT, SIGSEGV,
                                SIGCHLD, 31, 32, 33, 64, 65, -1, SIGPIPE, SIGTERM};
    *shape = pick(17);
    return (unsigned long)sigs[*shape];
}

/* Never init, the parent or everyone: the batch runs in its own session. */
static unsigned long gen_pid(int* shape) {
    switch (*shape = pick(5)) {
    case 0: return 0;
    case 1: return (unsigned long)getpid();
    case 2: return 0x7fffffff;
    case 3: return (unsigned long)-0x7fffffffl;
    default: return 30000 + pick(1000);
    }
}

static unsigned long gen_id(int* shape) {
    static const unsigned long ids[] = {0, USER_ID, 0xffffffff, 0xffff, 65534, 0x7fffffff};
    *shape = pick(6);
    return ids[*shape];
}

static unsigned long gen_word(int* shape) {
    int s;
    switch (*shape = pick(6)) {
    case 0: return gen_size(&s);
    case 1: return gen_pointer(&s);
    case 2: return gen_fd(&s);
    case 3: return gen_flags(&s);
    case 4: return pick(64);
    default: return (unsigned long)next64();
    }
}

static unsigned long gen(char kind, int* shape) {
    switch (kind) {
    case 'F': return gen_fd(shape);
    case 'P': return gen_pointer(shape);
    case 'A': return gen_address(shape);
    case 'S': return gen_size(shape);
    case 'X': return gen_flags(shape);
    case 'N': return gen_path(shape);
    case 'G': return gen_signal(shape);
    case 'D': return gen_pid(shape);
    case 'U': return gen_id(shape);
    default: return gen_word(shape);
    }
}

static void mark_shape(int nr, const int* shapes, int n) {
    unsigned h = (unsigned)nr * 2654435761u;
    for (int i = 0; i < n; i++) h = (h ^ (unsigned)shapes[i]) * 16777619u;
    h %= sizeof shared->shapes * 8;
    shared->shapes[h / 8] |= (unsigned char)(1u << (h % 8));
}


static int is_console_fd(unsigned long fd) {
    return fd >= DEVICE_FD_BASE && fd < DEVICE_FD_BASE + DEVICES &&
           devices[fd - DEVICE_FD_BASE].kind == 'C';
}

static int device_open_flags(int index) {
    static const int access[] = {O_RDONLY, O_WRONLY, O_RDWR};
    int flags = access[pick(3)] | (pick(2) ? O_NONBLOCK : 0);
    if (devices[index].kind == 'C') flags = O_RDONLY | O_NONBLOCK;
    if (devices[index].kind == 'C' || pick(4)) flags |= O_NOCTTY;
    return flags;
}

/* Opens node index at its fixed descriptor, whatever was there before. */
static void open_device(int index) {
    int fd = DEVICE_FD_BASE + index;
    /* A tty waiting for its carrier: O_NONBLOCK for the open, then the mode chosen. */
    int flags = device_open_flags(index);
    int got = open(devices[index].path, flags | (devices[index].kind == 'b' ? 0 : O_NONBLOCK));
    close(fd);
    if (got >= 0) {
        dup2(got, fd);
        close(got);
        if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, 0);
    }
    device_fd[index] = fd;
}

static void open_devices(void) {
    int open = 0;
    for (int i = 0; i < DEVICES; i++) {
        open_device(i);
        open += fcntl(device_fd[i], F_GETFD) >= 0;
    }
    shared->devices_open = open;
}

static unsigned long gen_device_fd(int* shape) {
    int i = (int)pick(DEVICES);
    *shape = i;
    return (unsigned long)device_fd[i];
}

/* A command number: one a driver implements, a neighbour of one, or any number. */
static unsigned long gen_command(int* shape) {
    int index = (int)pick(IOCTLS);
    unsigned c = ioctl_commands[index].cmd;
    int how = (int)pick(8);
    *shape = index * 8 + how;
    switch (how) {
    case 0: return c ^ (1u << pick(32));
    case 1: return (unsigned long)next64();
    case 2: return (c & 0xffffff00u) | pick(256);
    default: return c;
    }
}

static unsigned long gen_argument(int* shape) {
    int s;
    switch (*shape = pick(5)) {
    case 0: case 1: return gen_pointer(&s);
    case 2: return gen_size(&s);
    case 3: return gen_flags(&s);
    default: return pick(16);
    }
}

/* The queries the console is allowed: the commands whose names say they only read. */
static int query_command(unsigned long cmd) {
    for (int i = 0; i < IOCTLS; i++)
        if (ioctl_commands[i].cmd == cmd)
            return strstr(ioctl_commands[i].name, "GET") || strstr(ioctl_commands[i].name, "_INQ") ||
                   strstr(ioctl_commands[i].name, "_OUTQ");
    return 0;
}

static const char* const fs_types[] = {"ext2", "ext3", "iso9660", "ramfs", "tmpfs", "proc", "devpts", "bogus"};

/* One call aimed at the devices: its number and arguments, in the log's form. */
static void device_call(int* nr, unsigned long* a, int* shapes) {
    int s;
    a[0] = gen_device_fd(&shapes[0]);
    switch (shapes[5] = pick(20)) {
    case 0: case 1: case 2: case 3: case 4: case 5:
        *nr = SYS_ioctl;
        a[1] = gen_command(&shapes[1]);
        a[2] = gen_argument(&shapes[2]);
        break;
    case 6: *nr = SYS_read; a[1] = gen_pointer(&shapes[1]); a[2] = gen_size(&shapes[2]); break;
    case 7: *nr = SYS_write; a[1] = gen_pointer(&shapes[1]); a[2] = gen_size(&shapes[2]); break;
    case 8:
        *nr = pick(2) ? SYS_pread : SYS_pwrite;
        a[1] = gen_pointer(&shapes[1]);
        a[2] = gen_size(&shapes[2]);
        a[4] = pick(4) ? 0 : gen_word(&s);
        a[5] = pick(2) ? pick(4096) * 512 : gen_word(&s);
        break;
    case 9:
        *nr = SYS_lseek;
        a[1] = pick(2) ? pick(8192) * 512 : gen_word(&shapes[1]);
        a[2] = pick(5);
        break;
    case 10:
        *nr = SYS_llseek;
        a[1] = pick(2) ? 0 : gen_word(&shapes[1]);
        a[2] = gen_word(&shapes[2]);
        a[3] = gen_pointer(&shapes[3]);
        a[4] = pick(5);
        break;
    case 11: {
        static const unsigned long commands[] = {F_GETFL, F_SETFL, F_GETFD, F_SETFD, F_SETOWN, 9,
                                                 10, 11, F_GETLK, F_SETLK, 7, 0, 1024, 1025, 1026};
        *nr = pick(2) ? SYS_fcntl : SYS_fcntl64;
        a[1] = commands[shapes[1] = pick(15)];
        a[2] = pick(2) ? gen_pointer(&shapes[2]) : gen_flags(&shapes[2]);
        break;
    }
    case 12: *nr = pick(2) ? SYS_fsync : SYS_fdatasync; break;
    case 13: {
        /* mmap's arguments: address, length, protection, flags, descriptor, offset. */
        *nr = SYS_mmap;
        unsigned long fd = a[0];
        a[0] = 0;
        a[1] = pick(2) ? PAGE * (1 + pick(4)) : gen_size(&shapes[1]);
        a[2] = pick(8);
        a[3] = (pick(2) ? MAP_SHARED : MAP_PRIVATE) | (pick(8) ? 0 : (unsigned long)next64() & ~0x30ul);
        a[4] = fd;
        a[5] = pick(4) ? pick(8) * PAGE : gen_word(&s);
        break;
    }
    case 14:
        /* Reads what the last mapping holds through the kernel: a fault there is an error. */
        *nr = last_map && pick(3) ? SYS_write : SYS_munmap;
        if (*nr == SYS_write) {
            a[0] = (unsigned long)fd_null;
            a[1] = last_map + pick(2) * (last_map_size - 1);
            a[2] = 1 + pick(64);
        } else {
            a[0] = last_map;
            a[1] = last_map_size;
            last_map = 0;
        }
        break;
    case 15: {
        struct pollfd* p = (struct pollfd*)(scratch + 2 * PAGE);
        int n = 1 + (int)pick(4);
        for (int i = 0; i < n; i++) {
            p[i].fd = (int)gen_device_fd(&s);
            p[i].events = (short)(pick(2) ? 0xffff : 1 + pick(8));
            p[i].revents = 0;
        }
        *nr = SYS_poll;
        a[0] = (unsigned long)p;
        a[1] = (unsigned long)n;
        a[2] = pick(4) ? 0 : 10;
        break;
    }
    case 16: {
        fd_set* sets = (fd_set*)(scratch + 3 * PAGE);
        struct timeval* t = (struct timeval*)(sets + 3);
        memset(sets, 0, 3 * sizeof *sets);
        for (int i = 0; i < 3; i++) {
            int fd = (int)gen_device_fd(&s);
            FD_SET(fd, &sets[pick(3)]);
        }
        t->tv_sec = 0;
        t->tv_usec = pick(2) ? 0 : 10000;
        *nr = SYS_select;
        a[0] = DEVICE_FD_BASE + DEVICES;
        a[1] = (unsigned long)&sets[0];
        a[2] = (unsigned long)&sets[1];
        a[3] = (unsigned long)&sets[2];
        a[4] = (unsigned long)t;
        break;
    }
    case 17: {
        /* Open and close a node, or close a device descriptor: it is opened again later. */
        int i = (int)pick(DEVICES);
        if (pick(2) || devices[i].kind == 'C') {
            *nr = SYS_open;
            a[0] = (unsigned long)devices[i].path;
            a[1] = (unsigned long)device_open_flags(i);
            if (devices[i].kind != 'b') a[1] |= O_NONBLOCK;
        } else {
            *nr = SYS_close;
            a[0] = (unsigned long)device_fd[i];
        }
        break;
    }
    default: {
        /* Mount a block device on the batch's own directory, or take it off again. */
        int i = (int)pick(DEVICES);
        while (devices[i].kind != 'b') i = (int)pick(DEVICES);
        if (pick(3)) {
            *nr = SYS_mount;
            a[0] = (unsigned long)devices[i].path;
            a[1] = (unsigned long)"d";
            a[2] = (unsigned long)fs_types[shapes[2] = pick(8)];
            a[3] = pick(2) ? (unsigned long)pick(2) : gen_flags(&shapes[3]);
            a[4] = pick(4) ? 0 : gen_pointer(&shapes[4]);
        } else {
            *nr = SYS_umount;
            a[0] = (unsigned long)"d";
            a[1] = pick(3);
        }
        break;
    }
    }
}

/* What a device call may not do: change the console, or make the console another's. */
static void restrain_device_call(int nr, unsigned long* a) {
    static const char quiet[64];
    if (nr == SYS_ioctl && as_root && a[1] == 0x541d) a[1] = 0x402c7413; /* console redirection */
    if (!is_console_fd(a[0])) return;
    if (nr == SYS_ioctl && !query_command(a[1])) a[1] = 0x402c7413;
    if (nr == SYS_write || nr == SYS_pwrite) {
        a[1] = (unsigned long)quiet;
        if (a[2] > sizeof quiet) a[2] = sizeof quiet;
    }
    if ((nr == SYS_fcntl || nr == SYS_fcntl64) && a[1] != F_GETFL && a[1] != F_GETFD) a[1] = F_GETFL;
}

/* The second child of a device batch: opens, queries and closes the same nodes while the
   batch uses them, until its parent ends. */
static __attribute__((noreturn)) void race_opens(pid_t parent) {
    rng ^= 0x5851f42d4c957f2dULL;
    struct itimerval t = {{0, 7000}, {0, 7000}};
    setitimer(ITIMER_REAL, &t, 0);
    while (getppid() == parent) {
        int i = (int)pick(DEVICES), s;
        if (devices[i].kind == 'C') continue;
        int fd = open(devices[i].path, device_open_flags(i) | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) continue;
        unsigned long cmd = gen_command(&s);
        if (as_root && cmd == 0x541d) continue;
        if (pick(2)) syscall(SYS_ioctl, fd, cmd, gen_argument(&s));
        if (pick(4) == 0) syscall(SYS_read, fd, scratch + pick(PAGE), pick(2) ? 1 : 512);
        close(fd);
    }
    _exit(0);
}

/* The limits on root that keep a batch inside the kernel's promise to root. */
static int outside(unsigned long path) {
    const char* p = (const char*)path;
    for (int i = 0; i < 4; i++)
        if (p == paths[i + 8] + 0) return 1;
    return 0;
}

static void restrain(const struct slot* s, unsigned long* a) {
    /* A file sent onto itself (or onto any file) on the batch's ramfs grows as fast as it is
       read: ramfs keeps every page, so a count of 4 GB ends in a panic once memory is gone,
       a property of the run's own /tmp rather than a fault. */
    if (s->nr == SYS_sendfile && a[3] > 65536) {
        struct stat st;
        if (fstat((int)a[0], &st) == 0 && S_ISREG(st.st_mode)) a[3] = 65536;
    }
    if (!as_root) return;
    /* Mounts stay inside the batch's tree: one over "/" or "/tmp" hides the run's own. */
    if (s->nr == SYS_mount && outside(a[1])) a[1] = (unsigned long)"d";
    if ((s->nr == SYS_umount || s->nr == SYS_oldumount) && outside(a[0])) a[0] = (unsigned long)"d";
    if (s->nr == SYS_syslog && a[0] != 3) a[0] = 3;
    if (s->nr == SYS_init_module) a[1] = 0;
    if (s->nr == SYS_mknod) {
        a[1] = (a[1] & 07777) | (pick(2) ? S_IFIFO : S_IFREG);
        a[2] = 0;
    }
}

static void on_alarm(int sig) { (void)sig; }

static int mkfile(const char* path, int size) {
    int fd = open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd < 0) return -1;
    for (int i = 0; i < size; i += 64) write(fd, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n", 64);
    return fd;
}

/* The batch's own tree in the working directory, made as root and handed to the user. */
static void setup_world(void) {
    mkdir("d", 0755);
    close(mkfile("d/g", 300));
    fd_file = mkfile("f", 5000);
    symlink("loop2", "loop");
    symlink("loop", "loop2");
    symlink("f", "ln");
    mkdir("dir", 0755);
    symlink("..", "dir/link");
    mknod("p", S_IFIFO | 0666, 0);
    if (!as_root) {
        const char* mine[] = {".", "d", "d/g", "f", "loop", "loop2", "ln", "dir", "dir/link", "p"};
        for (unsigned i = 0; i < sizeof mine / sizeof mine[0]; i++)
            syscall(SYS_lchown, mine[i], USER_ID, USER_ID);
    }
    fd_dir = open("d", O_RDONLY);
    int fds[2];
    pipe(fds);
    fd_pipe_r = fds[0];
    fd_pipe_w = fds[1];
    write(fd_pipe_w, "xyz", 3);
    fd_null = open("/dev/null", O_RDWR);
    fd_ro = open("f", O_RDONLY);
    for (int i = 0; i < 3; i++) dup2(fd_null, i);

    scratch = mmap(0, 6 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    for (int i = 0; i < 4 * PAGE; i++) scratch[i] = (unsigned char)next64();
    mprotect(scratch + 4 * PAGE, PAGE, PROT_READ);
    munmap(scratch + 5 * PAGE, PAGE);

    static char name[400], path[4200];
    memset(name, 'a', sizeof name - 1);
    for (int i = 0; i + 2 < (int)sizeof path; i += 2) memcpy(path + i, "d/", 2);
    long_name = name;
    long_path = path;
}

/* One batch, in the child: at most limit calls from the batch's seed. */
static __attribute__((noreturn)) void run_batch(unsigned long long seed, int limit, int root) {
    as_root = root;
    rng = seed;
    setsid();
    signal(SIGALRM, on_alarm);
    signal(SIGPIPE, SIG_IGN);
    /* A device batch's terminals hang up under it (a pty's master closed by the racer). */
    if (device_mode) signal(SIGHUP, SIG_IGN);
    int console = dup(1);
    setup_world();
    if (!root && (setgid(USER_ID) < 0 || setuid(USER_ID) < 0)) {
        dprintf(console, "fuzz: cannot become user %d: %s\n", USER_ID, strerror(errno));
        _exit(3);
    }
    close(console);
    pid_t racer = 0;
    if (device_mode) {
        open_devices();
        pid_t self = getpid();
        if ((racer = fork()) == 0) race_opens(self);
    }
    /* A timer interrupts whatever call is running: signals arrive mid-call. */
    struct itimerval t = {{0, 10000}, {0, 10000}};
    setitimer(ITIMER_REAL, &t, 0);
    for (int i = 0; i < limit; i++) {
        unsigned long a[6] = {0, 0, 0, 0, 0, 0};
        int shapes[6] = {0}, n = 6, nr;
        if (device_mode && pick(4)) {
            device_call(&nr, a, shapes);
            restrain_device_call(nr, a);
            mark_shape(nr + 1024, shapes, n);
        } else {
            const struct slot* s = &table[pick(table_size)];
            n = (int)strlen(s->kinds);
            nr = s->nr;
            for (int k = 0; k < n; k++) a[k] = gen(s->kinds[k], &shapes[k]);
            restrain(s, a);
            mark_shape(s->nr, shapes, n);
        }
        unsigned long* entry = shared->log[i];
        entry[0] = (unsigned long)nr;
        memcpy(entry + 1, a, sizeof a);
        shared->calls_made = (unsigned long)i + 1;
        shared->calls_total++;
        long r = syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
        if (nr == SYS_mmap && device_mode && (unsigned long)r < 0xfffff000ul && r != 0 && !last_map) {
            last_map = (unsigned long)r;
            last_map_size = a[1];
        }
    }
    if (racer > 0) kill(racer, SIGKILL);
    _exit(0);
}

static volatile int watchdog_fired;
static void on_watchdog(int sig) { (void)sig; watchdog_fired = 1; }

/* Removes the batch's tree, whatever the batch made of it. */
static void remove_tree(const char* path) {
    struct stat st;
    if (lstat(path, &st) < 0) return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path, 0700);
        int fd = open(path, O_RDONLY);
        if (fd >= 0) {
            static char buf[2048];
            char names[64][64];
            int count = 0;
            long got;
            while (count < 64 && (got = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
                for (long at = 0; at < got && count < 64;) {
                    unsigned short reclen = *(unsigned short*)(buf + at + 16);
                    const char* n = buf + at + 19;
                    if (reclen == 0) break;
                    if (strcmp(n, ".") && strcmp(n, "..") && strlen(n) < 64) strcpy(names[count++], n);
                    at += reclen;
                }
            }
            close(fd);
            for (int i = 0; i < count; i++) {
                char child[512];
                if (strlen(path) + strlen(names[i]) + 2 > sizeof child) continue;
                snprintf(child, sizeof child, "%s/%s", path, names[i]);
                remove_tree(child);
            }
        }
        rmdir(path);
    } else {
        unlink(path);
    }
}

static char logbuf[65536];

/* Oops, BUG and panic lines in the kernel's log so far. */
static int kernel_faults(void) {
    long n = syscall(SYS_syslog, 3, logbuf, (long)sizeof logbuf - 1);
    if (n < 0) return 0;
    logbuf[n] = 0;
    int count = 0;
    const char* marks[] = {"Oops", "BUG", "Kernel panic", 0};
    for (int m = 0; marks[m]; m++)
        for (const char* p = logbuf; (p = strstr(p, marks[m])); p++) count++;
    return count;
}

static int seen_faults;
static int stuck_batches, last_made;

static void print_calls(int count) {
    for (int i = 0; i < count && i < MAX_BATCH; i++) {
        unsigned long* e = shared->log[i];
        const char* name = "?";
        for (int k = 0; k < table_size; k++)
            if (table[k].nr == (int)e[0]) name = table[k].name;
        const char* command = "";
        for (int k = 0; e[0] == SYS_ioctl && k < IOCTLS; k++)
            if (ioctl_commands[k].cmd == e[2]) command = ioctl_commands[k].name;
        printf("fuzz:   %s(%#lx, %#lx, %#lx, %#lx, %#lx, %#lx) %s\n", name, e[1], e[2], e[3], e[4], e[5],
               e[6], command);
    }
}

/* Runs one batch in a child under the watchdog; 1 when the kernel logged a new fault. */
static int batch(unsigned long long seed, int limit, int root) {
    /* A root batch may have changed what its paths reach: "/" and "/tmp" through "..". */
    chown("/", 0, 0);
    chmod("/", 0755);
    chown("/tmp", 0, 0);
    chmod("/tmp", 01777);
    /* ... and may have mounted over its own tree ("dir/link" reaches it) or left in it what
       cannot be removed: each batch gets a fresh one, the last is cleared as far as it goes. */
    static int serial;
    char dir[32];
    snprintf(dir, sizeof dir, "/tmp/fz%d", serial - 1);
    for (int i = 0; i < 16 && umount2(dir, 0) == 0; i++) continue;
    /* A device batch mounts its disks on "d". */
    char inner[40];
    snprintf(inner, sizeof inner, "%s/d", dir);
    for (int i = 0; i < 16 && umount2(inner, MNT_DETACH) == 0; i++) continue;
    remove_tree(dir);
    snprintf(dir, sizeof dir, "/tmp/fz%d", serial++);
    mkdir(dir, 0755);
    unsigned long before = shared->calls_total;
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir) < 0) {
            printf("fuzz: cannot enter %s: %s\n", dir, strerror(errno));
            _exit(3);
        }
        run_batch(seed, limit, root);
    }
    if (pid < 0) {
        printf("fuzz: fork: %s\n", strerror(errno));
        stuck_batches++;
        return 0;
    }
    watchdog_fired = 0;
    alarm(WATCHDOG_SECONDS);
    int status;
    for (;;) {
        pid_t w = waitpid(pid, &status, WUNTRACED);
        if (w == pid && WIFSTOPPED(status)) { kill(pid, SIGKILL); continue; }
        if (w == pid) break;
        if (watchdog_fired) { kill(pid, SIGKILL); watchdog_fired = 0; }
        else if (errno != EINTR) break;
    }
    alarm(0);
    chdir("/");
    if (shared->calls_total == before) {
        if (stuck_batches++ == 0) {
            printf("fuzz: a batch made no call (status %#x); the calls of the batch before:\n", status);
            print_calls(last_made);
        }
    } else {
        last_made = (int)shared->calls_made;
        stuck_batches = 0;
    }
    int now = kernel_faults();
    int fresh = now > seen_faults;
    seen_faults = now;
    return fresh;
}

static unsigned long long batch_seed(unsigned long long seed, int index) {
    rng = seed ^ ((unsigned long long)index * 0xd1b54a32d192ed03ULL);
    return next64();
}

/* The shortest prefix of a failing batch that still makes the kernel log a fault. */
static void minimise(unsigned long long seed, int index, int length, int root) {
    unsigned long long s = batch_seed(seed, index);
    int lo = 1, hi = length;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (batch(s, mid, root)) hi = mid; else lo = mid + 1;
    }
    batch(s, hi, root); /* the log of the shortest one */
    printf("fuzz: FAIL seed=%llu batch=%d %s shortest prefix %d calls:\n", seed, index,
           root ? "root" : "user", hi);
    print_calls(hi);
}

static int parse_number(const char* text, unsigned long long* out) {
    char* end;
    if (!text || !*text) return -1;
    errno = 0;
    *out = strtoull(text, &end, 0);
    while (*end == ' ' || *end == '\n') end++;
    return (*end || errno) ? -1 : 0;
}

static int read_seed_file(unsigned long long* seed) {
    int fd = open("/test/fuzz.seed", O_RDONLY);
    if (fd < 0) return 1;
    char text[64];
    long n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = 0;
    return parse_number(text, seed);
}

int main(void) {
    unsigned long long seed = 1, budget = 20000, length = 128;
    const char* env = getenv("fuzz_seed");
    int r = env ? parse_number(env, &seed) : read_seed_file(&seed);
    if (r < 0) {
        printf("fuzz: the seed %s does not parse as a number\n", env ? env : "in /test/fuzz.seed");
        return 2;
    }
    if ((env = getenv("fuzz_calls")) && parse_number(env, &budget) < 0) budget = 0;
    if (budget == 0) {
        printf("fuzz: a budget of %s calls is nothing to run\n", env ? env : "0");
        return 2;
    }
    if ((env = getenv("fuzz_batch")) && (parse_number(env, &length) < 0 || length == 0 ||
                                         length > MAX_BATCH)) {
        printf("fuzz: a batch of %s calls is out of range (1..%d)\n", env, MAX_BATCH);
        return 2;
    }
    if ((env = getenv("fuzz_devices")) && strcmp(env, "0") != 0) device_mode = 1;
    build_table();
    shared = mmap(0, sizeof *shared, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        printf("fuzz: no shared page: %s\n", strerror(errno));
        return 1;
    }
    struct sigaction wd;
    memset(&wd, 0, sizeof wd);
    wd.sa_handler = on_watchdog;
    sigaction(SIGALRM, &wd, 0);
    mkdir("/tmp", 01777);
    mount("none", "/tmp", "ramfs", 0, 0);
    seen_faults = kernel_faults();
    printf("fuzz: seed=%llu budget=%llu batch=%llu calls=%d%s\n", seed, budget, length, table_size,
           device_mode ? " devices" : "");
    int failures = 0, index = 0;
    while (shared->calls_total < budget) {
        int root = index % 2 == 0;
        if (batch(batch_seed(seed, index), (int)length, root)) {
            failures++;
            minimise(seed, index, (int)length, root);
        }
        if (index % 8 == 0)
            printf("fuzz: heartbeat batch=%d calls=%lu\n", index, shared->calls_total);
        index++;
    }
    int shapes = 0;
    for (unsigned i = 0; i < sizeof shared->shapes; i++)
        shapes += __builtin_popcount(shared->shapes[i]);
    if (device_mode)
        printf("fuzz: the last device batch opened %d of %d nodes\n", shared->devices_open, DEVICES);
    printf("fuzz: done seed=%llu calls=%lu shapes=%d batches=%d failures=%d\n", seed,
           shared->calls_total, shapes, index, failures);
    return failures ? 1 : 0;
}
