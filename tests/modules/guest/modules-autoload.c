/* The module auto-loader: opening a character device of a major nobody serves starts the
   loader program named by the sysctl "modprobe" with "-s -k -- char-major-N", in a clean and
   fully privileged process; a loader that asks for modules itself is stopped. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/module.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>

#define LOG "/tmp/modprobe.log"

enum { KERN_MODPROBE = 28, KERN_MAX_THREADS = 39 };

static long kernel_sysctl(int id, void* old, size_t* oldlen, const void* new, size_t newlen) {
    int name[] = {CTL_KERN, id};
    return sysctl(name, 2, old, oldlen, (void*)new, newlen);
}

static void set_loader(const char* path) {
    CHECK_INT(path, kernel_sysctl(KERN_MODPROBE, NULL, NULL, path, strlen(path) + 1), 0);
}

static char log_text[65536];
static const char* read_log(void) {
    int fd = open(LOG, O_RDONLY);
    size_t n = 0;
    ssize_t got;
    while (fd >= 0 && n < sizeof log_text - 1 &&
           (got = read(fd, log_text + n, sizeof log_text - 1 - n)) > 0)
        n += (size_t)got;
    log_text[n] = 0;
    if (fd >= 0) close(fd);
    unlink(LOG);
    return log_text;
}

static int count_of(const char* text, const char* word) {
    int n = 0;
    for (const char* p = text; (p = strstr(p, word)); p += strlen(word)) n++;
    return n;
}

/* Opening the node fails: no driver for the major, whatever the loader did. */
static int open_fails(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd >= 0) close(fd);
    return fd < 0;
}

static unsigned long flags_of(const char* name) {
    struct module_info i;
    unsigned long n;
    return query_module(name, QM_INFO, &i, sizeof i, &n) < 0 ? 0xffffffff : i.flags;
}

int main(void) {
    for (int major = 240; major <= 242; major++) {
        char path[32];
        snprintf(path, sizeof path, "/tmp/c%d", major);
        CHECK_INT(path, mknod(path, S_IFCHR | 0666, (dev_t)(major << 8)), 0);
    }
    char path[256] = {0};
    size_t len = sizeof path;
    CHECK_INT("read the loader path", kernel_sysctl(KERN_MODPROBE, path, &len, NULL, 0), 0);
    CHECK_STR("loader path at boot", path, "/sbin/modprobe");

    /* The real loader: the alias names the user module, which needs the exporter first. */
    CHECK("no driver for major 240", open_fails("/tmp/c240"));
    CHECK_INT("exporter loaded first, for automatic cleaning",
              flags_of("modtest_export") & ~(MOD_VISITED | MOD_USED_ONCE),
              MOD_RUNNING | MOD_AUTOCLEAN);
    CHECK_INT("user module loaded by its alias", flags_of("modtest_use"),
              MOD_RUNNING | MOD_AUTOCLEAN);
    CHECK_INT("remove the user", delete_module("modtest_use"), 0);
    CHECK_INT("remove the exporter", delete_module("modtest_export"), 0);

    /* The sysctl path is the program started, with the kernel's arguments and environment. */
    set_loader("/test/modprobe-log");
    CHECK("no driver for major 241", open_fails("/tmp/c241"));
    CHECK_STR("loader started by root",
              read_log(),
              "args: /test/modprobe-log -s -k -- char-major-241 | env: HOME=/ TERM=tavek "
              "PATH=/sbin:/usr/sbin:/bin:/usr/bin | uid=0 euid=0 pgrp=1 fds=0\n");
    pid_t pid = fork();
    if (pid == 0) {
        setuid(1000);
        _exit(open_fails("/tmp/c241") ? 0 : 1);
    }
    int status;
    waitpid(pid, &status, 0);
    CHECK_INT("a user's open", status, 0);
    CHECK("loader of a user's request: real id kept, effective id root",
          strstr(read_log(), "| uid=1000 euid=0 pgrp=1 fds=0\n") != NULL);

    /* A loader that needs the module it loads: the kernel stops the loop. */
    int threads = 0;
    len = sizeof threads;
    CHECK_INT("threads-max", kernel_sysctl(KERN_MAX_THREADS, &threads, &len, NULL, 0), 0);
    int limit = threads / 2 > 50 ? 50 : threads / 2;
    CHECK("no driver for major 242", open_fails("/tmp/c242"));
    CHECK_INT("loaders started before the loop was stopped",
              count_of(read_log(), "char-major-242"), limit);

    /* More loops: each is stopped, but the message comes five times in the system's life. */
    for (int i = 0; i < 5; i++) CHECK("loop stopped again", open_fails("/tmp/c242"));
    CHECK_INT("every loop stopped at the limit", count_of(read_log(), "char-major-242"),
              5 * limit);
    static char klog[16384];
    long got = syscall(SYS_syslog, 3, klog, (long)sizeof klog - 1);
    klog[got > 0 ? got : 0] = 0;
    CHECK_INT("runaway message at most five times",
              count_of(klog, "kmod: runaway modprobe loop assumed and stopped"), 5);

    /* A loader that cannot be executed: the request still ends. */
    set_loader("/nonexistent");
    CHECK("missing loader", open_fails("/tmp/c241"));
    CHECK_STR("nothing ran", read_log(), "");

    set_loader("/sbin/modprobe");
    unsigned long n;
    char names[64];
    CHECK_INT("no module left", query_module(NULL, QM_MODULES, names, sizeof names, &n), 0);
    CHECK_INT("no module left: count", n, 0);
    return tt_done();
}
