/* The first process: runs the programs named on its command line one after the other and
   powers the machine off, or keeps a shell on the console, starting a new one whenever the
   last one ends; it reaps every orphan in between. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

static char* shell_env[] = {"HOME=/", "TERM=tavek", "PATH=/bin:/sbin", 0};

/* The serial line when there is one: unlike /dev/console it can be a controlling terminal,
   so the shell gets job control. */
static int open_terminal(void) {
    static const char* const names[] = {"/dev/ttyS0", "/dev/console"};
    for (unsigned i = 0; i < sizeof names / sizeof names[0]; i++) {
        int fd = open(names[i], O_RDWR);
        if (fd >= 0) return fd;
    }
    return -1;
}

static pid_t start(char** argv, char** envp, int on_terminal) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (on_terminal) {
        setsid();
        int fd = open_terminal();
        if (fd >= 0) {
            ioctl(fd, 0x540e, 0); /* make it the controlling terminal */
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            if (fd > 2) close(fd);
        }
    }
    execve(argv[0], argv, envp);
    fprintf(stderr, "init: %s: %s\n", argv[0], strerror(errno));
    _exit(127);
}

/* Waits for pid, reaping whatever else ends first; its status. */
static int wait_for(pid_t pid) {
    for (;;) {
        int status;
        pid_t got = waitpid(-1, &status, 0);
        if (got == pid) return status;
        if (got < 0 && errno != EINTR) return -1;
    }
}

static void power_off(void) {
    sync();
    tcdrain(1); /* the last lines reach the terminal before the machine stops */
    reboot(RB_POWER_OFF);
    fprintf(stderr, "init: power-off refused: %s\n", strerror(errno));
    for (;;) pause();
}

/* /tmp holds at most a quarter of memory: a big file there gets ENOSPC instead of the
   out-of-memory killer. */
static void mount_tmp(void) {
    struct sysinfo si;
    char options[32] = "";
    if (sysinfo(&si) == 0)
        snprintf(options, sizeof options, "size=%luk",
                 (unsigned long)((unsigned long long)si.totalram * (si.mem_unit ? si.mem_unit : 1) / 4 >> 10));
    if (mount("tmpfs", "/tmp", "tmpfs", 0, options) < 0)
        fprintf(stderr, "init: /tmp: %s\n", strerror(errno));
}

int main(int argc, char** argv) {
    signal(SIGINT, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    struct stat st;
    if (stat("/tmp", &st) == 0 && S_ISDIR(st.st_mode)) mount_tmp();
    if (stat("/proc", &st) == 0 && S_ISDIR(st.st_mode)) mount("proc", "/proc", "proc", 0, 0);
    if (stat("/dev/pts", &st) == 0 && S_ISDIR(st.st_mode)) mount("devpts", "/dev/pts", "devpts", 0, 0);
    if (argc > 1) {
        int failed = 0;
        for (int i = 1; i < argc; i++) {
            char* args[] = {argv[i], 0};
            char path[256];
            if (!strchr(argv[i], '/')) {
                /* Test programs first, then the tools. */
                snprintf(path, sizeof path, "/test/%s", argv[i]);
                if (access(path, X_OK) < 0) snprintf(path, sizeof path, "/bin/%s", argv[i]);
                args[0] = path;
            }
            /* They see the kernel's environment: HOME, TERM and the command line's words. */
            int status = wait_for(start(args, environ, 0));
            if (status != 0) {
                printf("init: %s ended with status %#x\n", args[0], status);
                failed = 1;
            }
        }
        printf("init: %s\n", failed ? "some programs failed" : "all programs passed");
        power_off();
    }
    for (;;) {
        char* args[] = {"/bin/sh", 0};
        pid_t pid = start(args, shell_env, 1);
        if (pid < 0) {
            fprintf(stderr, "init: fork: %s\n", strerror(errno));
            power_off();
        }
        wait_for(pid);
    }
}
