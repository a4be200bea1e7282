/* The workload of the allocation-failure sweep. The kernel's "failalloc=" option names the
   points; for each, /proc/failalloc is told "start N", one round of work runs in a child
   (fork, exec, pipes, files on tmpfs, ramfs and an ext2 disk at /dev/hda, mounts, mmap),
   counting stops, everything is cleaned up, and the free pages and each cache's objects are
   compared with the reading before the round. Every call that fails is reported with its
   error; the round's line ends in "ok" or names what leaked.

   failwork_steps (from the command line) picks the parts of a round by letter: p pipe, x exec,
   r a file on the ramfs /tmp, t tmpfs, e ext2, m anonymous memory, v what comes from vmalloc
   (a module record, a large descriptor table); all of them by default.

   With the point 0 the rounds only count: that is how the host learns how many allocations
   a round makes. "failwork child" is the program the round executes. */
#include <errno.h>
#include <fcntl.h>
#include <procfile.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/module.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define CTL "/proc/failalloc"
#define MAX_CACHES 96

/* What cached data may hold on after a round whose allocation failed: the reclaim that the
   failure sets off, or an error path run for the first time, can leave another page of the
   disk, a directory or this program in the page cache, with its buffer heads. Per point, two
   pages and three pages' worth of 1 KB-block buffer heads may stay (buffer heads also come
   for pages that were cached without them, and which pages the reclaim takes depends on how
   memory lies, so one more cache made at boot moves it); over the whole sweep, eight times
   that (a leak grows with every point that takes its path; a cache fills once). Every other
   cache must come back exactly. */
#define PAGE_SLACK 2
#define SWEEP_SLACK 8
static const char* const keeping[] = {"buffer_head", 0};
#define KEEP_SLACK 12

static char text[8192];
static char data[20480], back[20480];
static long round_errors;
static unsigned point;

static void fail(const char* what) {
    round_errors++;
    printf("failwork: point %u: %s: %s\n", point, what, strerror(errno));
}

static int control(const char* word) {
    int fd = open(CTL, O_WRONLY);
    if (fd < 0) return -1;
    int n = write(fd, word, strlen(word));
    close(fd);
    return n < 0 ? -1 : 0;
}

struct reading {
    long free_pages;
    int caches;
    char name[MAX_CACHES][20];
    long active[MAX_CACHES];
};

static int measure(struct reading* r) {
    sync();
    if (control("reclaim") < 0 || proc_read_file(CTL, text, sizeof text) < 0) return -1;
    r->free_pages = proc_field(text, "free_pages");
    if (proc_read_file("/proc/slabinfo", text, sizeof text) < 0) return -1;
    r->caches = 0;
    for (char* line = strchr(text, '\n'); line && *++line && r->caches < MAX_CACHES;
         line = strchr(line, '\n')) {
        char* sp = strchr(line, ' ');
        if (!sp || sp - line >= 20) continue;
        memcpy(r->name[r->caches], line, sp - line);
        r->name[r->caches][sp - line] = 0;
        r->active[r->caches++] = strtol(sp, 0, 10);
    }
    return 0;
}

static int kept(const char* name) {
    for (int i = 0; keeping[i]; i++)
        if (!strcmp(keeping[i], name)) return 1;
    return 0;
}

/* What leaked from before to after, on one line; 0 when nothing did. */
static long active_of(const struct reading* r, const char* name) {
    for (int j = 0; j < r->caches; j++)
        if (!strcmp(r->name[j], name)) return r->active[j];
    return 0;
}

/* What leaked from before to after (slack times the allowance), one line each; the count. */
static int compare(const struct reading* before, const struct reading* after, int slack,
                   const char* since) {
    int leaks = 0;
    if (after->free_pages < before->free_pages - PAGE_SLACK * slack) {
        printf("failwork: point %u: leak%s: free pages %ld -> %ld\n", point, since,
               before->free_pages, after->free_pages);
        leaks++;
    }
    for (int i = 0; i < after->caches; i++) {
        long was = active_of(before, after->name[i]);
        if (after->active[i] > was + (kept(after->name[i]) ? KEEP_SLACK * slack : 0)) {
            printf("failwork: point %u: leak%s: %s objects %ld -> %ld\n", point, since,
                   after->name[i], was, after->active[i]);
            leaks++;
        }
    }
    return leaks;
}

static void pipe_step(void) {
    int fds[2];
    if (pipe(fds) < 0) return fail("pipe");
    pid_t pid = fork();
    if (pid < 0) {
        fail("fork for the pipe");
    } else if (pid == 0) {
        close(fds[0]);
        memset(data, 'p', sizeof data);
        long done = 0;
        while (done < (long)sizeof data) {
            int n = write(fds[1], data + done, sizeof data - done);
            if (n <= 0) _exit(1);
            done += n;
        }
        _exit(0);
    } else {
        close(fds[1]);
        fds[1] = -1;
        long got = 0;
        int n;
        while ((n = read(fds[0], back, sizeof back)) > 0) got += n;
        if (n < 0) fail("read from the pipe");
        /* A writer left with a full pipe and no reader ends instead of waiting for ever. */
        close(fds[0]);
        fds[0] = -1;
        int status;
        if (waitpid(pid, &status, 0) < 0) fail("wait for the pipe writer");
        else if (status != 0) {
            round_errors++;
            printf("failwork: point %u: pipe writer ended with status 0x%x, %ld bytes read\n", point,
                   status, got);
        }
    }
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
}

static void exec_step(void) {
    pid_t pid = fork();
    if (pid < 0) return fail("fork for exec");
    if (pid == 0) {
        char* argv[] = {"/test/failwork", "child", 0};
        char* envp[] = {0};
        execve(argv[0], argv, envp);
        printf("failwork: point %u: execve: %s\n", point, strerror(errno));
        _exit(3);
    }
    int status;
    if (waitpid(pid, &status, 0) < 0) return fail("wait for the executed child");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 42) {
        round_errors++;
        printf("failwork: point %u: the executed child ended with status 0x%x\n", point, status);
    }
}

/* Renames the file at path, links to it, makes a FIFO beside it and removes them all. */
static void names_step(const char* dir, const char* path) {
    char moved[64], link[64], fifo[64], target[64];
    snprintf(moved, sizeof moved, "%s/g", dir);
    snprintf(link, sizeof link, "%s/l", dir);
    snprintf(fifo, sizeof fifo, "%s/p", dir);
    if (rename(path, moved) < 0) {
        fail("rename");
        snprintf(moved, sizeof moved, "%s", path);
    }
    if (symlink(moved, link) < 0) {
        fail("symlink");
    } else {
        int n = readlink(link, target, sizeof target);
        if (n < 0) fail("readlink");
        else if (n != (int)strlen(moved) || memcmp(target, moved, n)) {
            round_errors++;
            printf("failwork: point %u: readlink %s gives another name\n", point, link);
        }
        if (unlink(link) < 0) fail("unlink of the link");
    }
    if (mknod(fifo, S_IFIFO | 0600, 0) < 0) {
        fail("mknod of a FIFO");
    } else {
        int fd = open(fifo, O_RDWR);
        char c = 'q';
        if (fd < 0) fail("open of the FIFO");
        else if (write(fd, &c, 1) != 1 || read(fd, &c, 1) != 1) fail("through the FIFO");
        if (fd >= 0) close(fd);
        if (unlink(fifo) < 0) fail("unlink of the FIFO");
    }
    if (unlink(moved) < 0) {
        char what[96];
        snprintf(what, sizeof what, "unlink %s", moved);
        fail(what);
    }
}

/* Writes, reads back, maps, truncates, renames and unlinks a file under dir. */
static void file_step(const char* dir) {
    char path[64], what[96];
    snprintf(path, sizeof path, "%s/f", dir);
    int fd = open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd < 0) {
        snprintf(what, sizeof what, "open %s", path);
        return fail(what);
    }
    memset(data, 'f', sizeof data);
    int n = write(fd, data, sizeof data);
    if (n < 0) {
        snprintf(what, sizeof what, "write %s", path);
        fail(what);
    } else if (n != (int)sizeof data) {
        round_errors++;
        printf("failwork: point %u: write %s: %d of %d bytes\n", point, path, n, (int)sizeof data);
    } else if (lseek(fd, 0, SEEK_SET) != 0 || read(fd, back, sizeof back) != (int)sizeof back) {
        snprintf(what, sizeof what, "read back %s", path);
        fail(what);
    } else if (memcmp(data, back, sizeof data)) {
        round_errors++;
        printf("failwork: point %u: %s reads back other bytes\n", point, path);
    } else {
        char* m = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) {
            snprintf(what, sizeof what, "mmap %s", path);
            fail(what);
        } else {
            if (m[4097] != 'f') {
                round_errors++;
                printf("failwork: point %u: the mapping of %s holds other bytes\n", point, path);
            }
            m[1] = 'm';
            if (munmap(m, 8192) < 0) fail("munmap");
        }
    }
    if (ftruncate(fd, 5000) < 0) fail("ftruncate");
    if (syscall(SYS_fsync, fd) < 0 && errno != EINVAL) fail("fsync");
    close(fd);
    names_step(dir, path);
}

static void mounted_step(const char* source, const char* dir, const char* type) {
    char what[96], sub[64];
    if (mount(source, dir, type, 0, 0) < 0) {
        snprintf(what, sizeof what, "mount %s on %s", type, dir);
        return fail(what);
    }
    file_step(dir);
    snprintf(sub, sizeof sub, "%s/d", dir);
    if (mkdir(sub, 0755) < 0) {
        fail("mkdir");
    } else if (rmdir(sub) < 0) {
        fail("rmdir");
    }
    if (umount2(dir, 0) < 0) {
        snprintf(what, sizeof what, "umount %s", dir);
        fail(what);
    }
}

static void memory_step(void) {
    char* m = mmap(0, 65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return fail("anonymous mmap");
    for (int i = 0; i < 65536; i += 4096) m[i] = (char)i;
    if (munmap(m, 65536) < 0) fail("munmap of the anonymous area");
}

/* What comes from vmalloc: a module record, and a descriptor table past one page. */
static void vmalloc_step(void) {
    if (create_module("failwork", 8192) == 0) {
        fail("create_module");
    } else if (delete_module("failwork") < 0) {
        fail("delete_module");
    }
    struct { unsigned long cur, max; } files = {2048, 2048};
    if (syscall(SYS_setrlimit, 7, &files) < 0) return fail("setrlimit");
    if (dup2(0, 1500) < 0) return fail("dup2 to 1500");
    if (close(1500) < 0) fail("close 1500");
}

/* One round of work in its own process: its exit status is the number of failed calls. */
static int work(void) {
    const char* steps = getenv("failwork_steps");
    if (!steps) steps = "pxrtemv";
    if (strchr(steps, 'p')) pipe_step();
    if (strchr(steps, 'x')) exec_step();
    if (strchr(steps, 'r')) file_step("/tmp");
    if (strchr(steps, 't')) mounted_step("none", "/mnt/t", "tmpfs");
    if (strchr(steps, 'e')) mounted_step("/dev/hda", "/mnt/e", "ext2");
    if (strchr(steps, 'm')) memory_step();
    if (strchr(steps, 'v')) vmalloc_step();
    return round_errors > 100 ? 100 : (int)round_errors;
}

/* Undoes what a round that was cut short left: its mounts and files. */
static void clean_up(void) {
    static const char* const names[] = {"f", "g", "l", "p"};
    char path[32];
    umount2("/mnt/t", 0);
    umount2("/mnt/e", 0);
    delete_module("failwork");
    /* What a cut-short round left on the disk would change the next round. */
    int disk = mount("/dev/hda", "/mnt/e", "ext2", 0, 0) == 0;
    for (unsigned i = 0; i < sizeof names / sizeof names[0]; i++) {
        snprintf(path, sizeof path, "/tmp/%s", names[i]);
        unlink(path);
        snprintf(path, sizeof path, "/mnt/e/%s", names[i]);
        if (disk) unlink(path);
    }
    if (disk) {
        rmdir("/mnt/e/d");
        umount2("/mnt/e", 0);
    }
}

static struct reading readings[2], baseline;

/* One point: the round under counting, then the check; 1 when the point is sound. */
static int run_point(unsigned n, struct reading* before, struct reading* after, int warm_up) {
    char word[32];
    point = n;
    round_errors = 0;
    snprintf(word, sizeof word, "start %u", n);
    /* The line of the last point is out before the kernel may print a failure. */
    tcdrain(1);
    /* The round starts the count itself: this process must not take a fault in the window,
       for a fault whose page cannot be had ends the process that took it. */
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (control(word) < 0) {
            printf("failwork: cannot start the count: %s\n", strerror(errno));
            _exit(100);
        }
        _exit(work());
    }
    int status = 0;
    if (pid < 0) fail("fork for the round");
    else if (waitpid(pid, &status, 0) < 0) fail("wait for the round");
    control("stop");
    /* A child the round left behind (its parent killed) ends, and init reaps it, before
       the reading: its memory is no leak. */
    kill(-pid, SIGKILL);
    for (int waited = 0; kill(-pid, 0) == 0; waited++) {
        if (waited == 200) {
            printf("failwork: point %u: a process of the round does not end\n", n);
            round_errors++;
            break;
        }
        struct timespec pause = {0, 10000000};
        nanosleep(&pause, 0);
    }
    clean_up();
    if (proc_read_file(CTL, text, sizeof text) < 0) return 0;
    long counted = proc_field(text, "counted"), failed_at = proc_field(text, "failed_at");
    long pages = proc_field(text, "seen_page"), slabs = proc_field(text, "seen_slab"),
         vmallocs = proc_field(text, "seen_vmalloc");
    if (measure(after) < 0) {
        printf("failwork: point %u: cannot read the counts: %s\n", n, strerror(errno));
        return 0;
    }
    if (warm_up) return 1;
    /* Reclaim that finds nothing to free after a failed allocation counts towards the
       out-of-memory killer's episode, which a quiet spell of more than 5 seconds ends: the
       next point must not inherit this one's. */
    if (failed_at) {
        struct timespec quiet = {5, 100000000};
        nanosleep(&quiet, 0);
    }
    int leaks = compare(before, after, 1, "");
    if (!leaks) leaks = compare(&baseline, after, SWEEP_SLACK, " since the first point");
    if (WIFEXITED(status)) round_errors += WEXITSTATUS(status);
    else printf("failwork: point %u: the round was killed by signal %d\n", n, WTERMSIG(status));
    printf("failwork: point %u: counted %ld failed_at %ld errors %ld %s\n", n, counted, failed_at,
           round_errors, leaks ? "LEAK" : "ok");
    if (!n)
        printf("failwork: count page %ld slab %ld vmalloc %ld counted %ld\n", pages, slabs,
               vmallocs, counted);
    return !leaks;
}

int main(int argc, char** argv) {
    if (argc > 1 && !strcmp(argv[1], "child")) {
        int fd = open("/dev/null", O_WRONLY);
        if (fd < 0 || write(fd, "x", 1) != 1) return 1;
        close(fd);
        return 42;
    }
    if (proc_read_file(CTL, text, sizeof text) < 0) {
        printf("failwork: %s: %s (not the test image?)\n", CTL, strerror(errno));
        return 2;
    }
    char* error = strstr(text, "error ");
    if (error) {
        printf("failwork: the kernel refused the option: %s", error + 6);
        return 2;
    }
    char* p = strstr(text, "sweep ");
    unsigned a = 0, b = 0, s = 1;
    if (p) {
        a = strtoul(p + 6, &p, 10);
        b = strtoul(p, &p, 10);
        s = strtoul(p, &p, 10);
    }
    if (!s) s = 1;
    /* This program's pages stay cached once read: all of them are read now, so that the
       first run of an error path does not pass for a leak. */
    int self = open(argv[0], O_RDONLY);
    if (self >= 0) {
        while (read(self, back, sizeof back) > 0) {
        }
        close(self);
    }
    /* A first round fills the caches that stay filled (the program's pages, the disk's
       super block); the readings compare from there. */
    int cur = 0, bad = 0;
    if (measure(&readings[cur]) < 0) {
        printf("failwork: cannot read the counts: %s\n", strerror(errno));
        return 1;
    }
    run_point(0, &readings[cur], &readings[!cur], 1);
    cur = !cur;
    baseline = readings[cur];
    if (a == 0) {
        bad += !run_point(0, &readings[cur], &readings[!cur], 0);
    } else {
        for (unsigned n = a; n <= b && n >= a; n += s) {
            bad += !run_point(n, &readings[cur], &readings[!cur], 0);
            cur = !cur;
        }
    }
    printf("failwork: done, %d points leaked\n", bad);
    return bad ? 1 : 0;
}
